/*
 * Checks shared helpers against fixed expectations: strict decimal parsing with overflow
 * detection, and environment lookup that treats non-UTF-8 as absent. It also covers UTF-8
 * validation and lossy repair, JSON escaping, trimming of Unicode white space, FNV-1a and MD5
 * digests and hex output. The rest checks an explicit byte-order reader and writer, shared byte
 * slices, named threads and saturating Instant arithmetic. Most tests run a case table under
 * SCOPED_TRACE so a failure names its input. Compile-time asserts pin which Instant and Duration
 * operations exist at all.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <string>
#include <type_traits>
#include <string_view>
#include <vector>

#include <pthread.h>

#include "common/byte_order.hpp"
#include "common/utf8.hpp"
#include "platform/env.hpp"
#include "common/fnv.hpp"
#include "common/hex.hpp"
#include "common/instant.hpp"
#include "common/json.hpp"
#include "common/md5.hpp"
#include "common/parse.hpp"
#include "common/text.hpp"
#include "platform/thread.hpp"

using namespace halvora::common;
using namespace halvora::platform;

// The table pins these rules. One optional leading '+' is allowed, and '-' is allowed only for
// signed types. Only decimal digits are accepted, leading zeros included, with no surrounding
// spaces. A value outside the type's range gives nullopt rather than wrapping or clamping, so
// "256" fails u8 while "255" parses.
TEST(Parse, SignedAndUnsignedWidthsFollowTheStrictRules) {
    struct Case {
        const char* text;
        std::optional<std::int32_t> i32;
        std::optional<std::uint16_t> u16;
        std::optional<std::uint8_t> u8;
    };
    const Case cases[] = {
        {"0", 0, 0, 0},
        {"+7", 7, 7, 7},
        {"-3", -3, std::nullopt, std::nullopt},           // unsigned never takes '-'
        {"255", 255, 255, 255},
        {"256", 256, 256, std::nullopt},                  // u8 overflow
        {"65535", 65535, 65535, std::nullopt},
        {"65536", 65536, std::nullopt, std::nullopt},     // u16 overflow
        {"2147483647", 2147483647, std::nullopt, std::nullopt},
        {"2147483648", std::nullopt, std::nullopt, std::nullopt},
        {"-2147483648", std::numeric_limits<std::int32_t>::min(), std::nullopt, std::nullopt},
        {"-2147483649", std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt, std::nullopt},
        {"++1", std::nullopt, std::nullopt, std::nullopt},
        {"1x", std::nullopt, std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt, std::nullopt},
        {"1 ", std::nullopt, std::nullopt, std::nullopt},
        {"1.5", std::nullopt, std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt, std::nullopt},
        {"007", 7, 7, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_i32(c.text), c.i32);
        EXPECT_EQ(parse_u16(c.text), c.u16);
        EXPECT_EQ(parse_u8(c.text), c.u8);
    }
    // The edges are exact: the largest u64 and the most negative i64 parse, and one step past each
    // fails. The negative limit parses although its magnitude exceeds the positive maximum.
    EXPECT_EQ(parse_u64("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(parse_u64("18446744073709551616"), std::nullopt);
    EXPECT_EQ(parse_i64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(parse_i64("9223372036854775808"), std::nullopt);
    EXPECT_EQ(parse_u32("4294967296"), std::nullopt);
}

// The overwrite flag 1 replaces values left by earlier runs. An unset variable and one whose bytes
// are not valid UTF-8 both read as nullopt. A variable that is set but empty reads as an empty
// string.
TEST(Env, UnsetAndNonUtf8ReadAsAbsent) {
    ::setenv("HALVORA_TEST_ENV_OK", "wert\xC3\xA4", 1);
    ::setenv("HALVORA_TEST_ENV_BAD", "a\xFF" "b", 1);
    ::setenv("HALVORA_TEST_ENV_EMPTY", "", 1);
    ::unsetenv("HALVORA_TEST_ENV_UNSET");
    EXPECT_EQ(env_var("HALVORA_TEST_ENV_OK"), "wert\xC3\xA4");
    EXPECT_EQ(env_var("HALVORA_TEST_ENV_BAD"), std::nullopt);
    EXPECT_EQ(env_var("HALVORA_TEST_ENV_EMPTY"), "");
    EXPECT_EQ(env_var("HALVORA_TEST_ENV_UNSET"), std::nullopt);
}

TEST(Utf8, ValidationRejectsOverlongsSurrogatesAndTruncation) {
    EXPECT_TRUE(is_valid_utf8("plain"));
    EXPECT_TRUE(is_valid_utf8("\xE2\x80\x94\xE2\x86\x94"));  // U+2014 U+2194
    EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));          // U+10FFFF
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));                 // overlong '/'
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));             // surrogate
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));         // above U+10FFFF
    EXPECT_FALSE(is_valid_utf8("\xE2\x80"));                 // truncated
    // The stray byte gives one replacement sequence and the truncated two-byte tail gives one per
    // byte, so three replacements surround the kept ASCII letters.
    EXPECT_EQ(utf8_lossy("a\xFF" "b\xE2\x80"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Json, EscapesControlCharactersQuotesAndBackslashes) {
    std::string out;
    json_escape_into(out, "a\"b\\c\td\ne\rf\x01g\x1fh\x7f\xC3\xA4");
    EXPECT_EQ(out, "a\\\"b\\\\c\\td\\ne\\rf\\u0001g\\u001fh\x7f\xC3\xA4");
}

// Trimming removes white space only at the ends, never inside, and recognises multi-byte white
// space; bytes that do not form a valid character are left as they are.
TEST(Text, TrimRemovesUnicodeWhiteSpaceOnlyAtTheEnds) {
    struct Case {
        const char* text;
        const char* trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"  a b  ", "a b"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},             // no-break space, ideographic space
        {"\xE2\x80\xA8x\xE2\x80\x8A\xC2\x85", "x"},  // line separator, hair space, NEL
        {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},          // zero-width space is not white space
        {"\xA0x\xC2", "\xA0x\xC2"},                  // stray bytes are not white space
        {"\xC3\xA9 ", "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(trim(c.text), c.trimmed);
    }
    EXPECT_EQ(trim_start(" a "), "a ");
    EXPECT_EQ(trim_end(" a "), " a");
    // Case mapping changes ASCII letters only; the bytes of a multi-byte character are not
    // altered.
    EXPECT_EQ(ascii_lower("YeS\xC3\x89"), "yes\xC3\x89");
    EXPECT_EQ(ascii_upper("xcdr2\xC3\xA9"), "XCDR2\xC3\xA9");
}

TEST(Fnv, MatchesPublishedVectors) {
    EXPECT_EQ(fnv1a64(std::string_view("")), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a64(std::string_view("a")), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(fnv1a64(std::string_view("foobar")), 0x85944171f73967e8ULL);
    // Hashing a byte view and the same text as a string view must agree, so both overloads walk
    // the same bytes.
    EXPECT_EQ(fnv1a64(as_bytes("foobar")), fnv1a64(std::string_view("foobar")));
}

// Each byte gives two lower-case digits with any leading zero kept, and empty input gives an empty
// string. append_hex adds to the existing text instead of replacing it.
TEST(Hex, LowerCaseTwoDigitsPerByteInOrder) {
    EXPECT_EQ(to_hex(Bytes{0x00, 0xAB, 0x7F, 0x10}), "00ab7f10");
    EXPECT_EQ(to_hex(Bytes{}), "");
    std::string out = "x=";
    append_hex(out, Bytes{0xFF});
    EXPECT_EQ(out, "x=ff");
}

TEST(ByteOrder, ReadsAndWritesBothOrdersAndStopsAtTheEnd) {
    Bytes buf;
    // Both writers append to the same buffer, so the little-endian u16 lands after the six
    // big-endian bytes.
    ByteWriter be(buf, std::endian::big);
    be.u16(0x0102);
    be.u32(0x03040506);
    ByteWriter le(buf, std::endian::little);
    le.u16(0x0102);
    EXPECT_EQ(buf, (Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x02, 0x01}));

    ByteReader r(buf, std::endian::big);
    EXPECT_EQ(r.u16(), 0x0102);
    EXPECT_EQ(r.u32(), 0x03040506u);
    // set_order switches the byte order mid-stream without moving the position.
    r.set_order(std::endian::little);
    EXPECT_EQ(r.u16(), 0x0102);
    // At the end, both a single-byte read and take fail rather than returning partial data.
    EXPECT_EQ(r.u8(), std::nullopt);
    EXPECT_FALSE(r.take(1).has_value());

    ByteReader short_read(ByteView(buf).first(3), std::endian::big);
    EXPECT_EQ(short_read.u32(), std::nullopt);
    EXPECT_EQ(short_read.position(), 0u);  // a failed read consumes nothing
}

// SharedSlice(buf, offset, length) views bytes 2 to 4 of the shared buffer. Subslice offsets are
// relative to the slice, so mid.subslice(1, 2) is {4, 5}. Equality compares bytes, not storage,
// which makes all empty slices equal. The use count of 3 is buf plus the two named slices, since
// the temporaries are gone by then.
TEST(SharedSlice, ViewsARangeWithoutCopyingAndComparesByContent) {
    SharedBytes buf = share_bytes(Bytes{1, 2, 3, 4, 5, 6});
    SharedSlice whole(buf);
    SharedSlice mid(buf, 2, 3);
    EXPECT_EQ(whole.size(), 6u);
    EXPECT_EQ(mid.view().data(), buf->data() + 2);  // same storage, no copy
    EXPECT_EQ(Bytes(mid.view().begin(), mid.view().end()), (Bytes{3, 4, 5}));
    EXPECT_EQ(mid.subslice(1, 2), SharedSlice(share_bytes(Bytes{4, 5})));
    EXPECT_FALSE(mid == whole);
    EXPECT_EQ(SharedSlice(), SharedSlice(buf, 6, 0));  // empty ranges are equal
    EXPECT_EQ(buf.use_count(), 3);
}

// spawn can fail, hence the has_value check. join() finishes before seen is read, which orders the
// body's writes before the checks, and afterwards the thread is no longer joinable.
TEST(NamedThread, RunsBodyUnderItsNameAndJoins) {
    std::atomic<bool> ran{false};
    std::string seen;
    auto t = NamedThread::spawn("halvora-mqtt-signals", [&] {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen = name;
        ran = true;
    });
    ASSERT_TRUE(t.has_value());
    t->join();
    EXPECT_TRUE(ran);
    EXPECT_EQ(seen, "halvora-mqtt-si");  // cut to the 15 bytes Linux keeps
    EXPECT_FALSE(t->joinable());
}

// Mixing instants and durations up does not compile.
template <typename A, typename B>
concept Addable = requires(A a, B b) {
    a + b;
};
// Addable holds only when a + b is a valid expression, so these asserts pin the operator set. Two
// instants cannot be added, instant plus or minus duration gives an instant, and instant minus
// instant gives a duration. Neither type converts to the other.
static_assert(!Addable<Instant, Instant>);
static_assert(std::is_same_v<decltype(Instant{} + Duration{}), Instant>);
static_assert(std::is_same_v<decltype(Duration{} + Instant{}), Instant>);
static_assert(std::is_same_v<decltype(Instant{} - Duration{}), Instant>);
static_assert(std::is_same_v<decltype(Instant{} - Instant{}), Duration>);
static_assert(!std::is_convertible_v<Duration, Instant>);
static_assert(!std::is_convertible_v<Instant, Duration>);

// Each operation clamps to Duration's range instead of overflowing. MAX - 1ns plus 2ns would pass
// MAX, so the sum is MAX. -1s plus MAX fits and gives exactly MAX - 1s. 1s - MIN overflows and
// gives MAX.
TEST(Instant, ArithmeticSaturatesInsteadOfWrapping) {
    using namespace std::chrono_literals;
    constexpr Duration MAX = Duration::max();
    constexpr Duration MIN = Duration::min();
    const auto from = [](Duration d) { return Instant::from_start(d); };
    EXPECT_EQ((Instant{} + 5ms).since_start(), 5ms);
    EXPECT_EQ((from(5ms) - 7ms).since_start(), -2ms);
    EXPECT_EQ(from(5ms) - from(7ms), -2ms);
    EXPECT_EQ(from(1h) + 10ms, 10ms + from(1h));
    struct Case {
        Instant at;
        Duration add;
        Duration expected;
    };
    const Case sums[] = {
        {from(MAX - 1ns), 1ns, MAX}, {from(MAX - 1ns), 2ns, MAX},  {from(1s), MAX, MAX},
        {from(-1s), MIN, MIN},       {from(MIN + 1ns), -5ns, MIN}, {from(-1s), MAX, MAX - 1s},
    };
    for (const Case& c : sums) {
        EXPECT_EQ((c.at + c.add).since_start(), c.expected);
    }
    EXPECT_EQ((from(1s) - MIN).since_start(), MAX);
    EXPECT_EQ((from(-1s) - MAX).since_start(), MIN);
    // MIN is one below -MAX, so -1ns - MIN is exactly MAX and -2ns - MIN is MAX - 1ns, with no
    // clamping. Instant::min() - MIN giving 0 shows that Instant::min() lies at MIN since start.
    EXPECT_EQ((from(-1ns) - MIN).since_start(), MAX);
    EXPECT_EQ((Instant::min() - MIN).since_start(), 0ns);
    EXPECT_EQ(Instant::max() - Instant::min(), MAX);
    EXPECT_EQ(Instant::min() - Instant::max(), MIN);
    EXPECT_EQ(from(-1ns) - Instant::min(), MAX);
    EXPECT_EQ(from(-2ns) - Instant::min(), MAX - 1ns);

    Instant t;
    t += 3s;
    t -= 1s;
    EXPECT_EQ(t, from(2s));
    EXPECT_LT(t, from(3s));
    // saturating_since returns the gap from the argument to this instant, and 0 when the argument
    // is later.
    EXPECT_EQ(from(3s).saturating_since(t), 1s);
    EXPECT_EQ(t.saturating_since(from(3s)), 0s);  // out of order counts as no time
    EXPECT_EQ(Instant::max().saturating_since(Instant::min()), MAX);
}

// Digests are compared as the lower-case hex that to_hex produces.
TEST(Md5, MatchesTheRfc1321TestSuite) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const std::vector<Case> cases = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto d = halvora::common::md5(c.input);
        EXPECT_EQ(halvora::common::to_hex(d), c.digest);
    }
}

TEST(Md5, FeedingInPiecesGivesTheSameDigest) {
    std::string text(200, 'x');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + i % 26);
    // The splits straddle MD5's 64-byte block and the 56-byte point past which the length field no
    // longer fits in the current block. This exercises buffering across update calls at each
    // boundary; split 0 feeds an empty piece first.
    for (std::size_t split : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 128u, 199u}) {
        halvora::common::Md5 h;
        h.update(halvora::common::as_bytes(std::string_view(text).substr(0, split)));
        h.update(halvora::common::as_bytes(std::string_view(text).substr(split)));
        EXPECT_EQ(h.finish(), halvora::common::md5(text)) << split;
    }
}
