/*
 * Checks the CDR buffer writer and reader against exact bytes and exact errors. The writer pads
 * each primitive to a multiple of its size, capped by max_align and measured from an origin
 * offset, and emits it in the chosen byte order. The reader, built with the same settings, must
 * undo this so a round trip consumes every byte. Malformed or truncated input must fail with a
 * DecodeError whose kind and offsets match. The appendable helpers frame a body with a length
 * header, and decoding skips past that body whatever the body itself reads.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cdr/buffer.hpp"
#include "support.hpp"

namespace halvora::cdr {
// gtest finds PrintTo by argument-dependent lookup, so it must sit in the DecodeError namespace;
// failure output then shows the error's message rather than the object's raw bytes.
void PrintTo(const DecodeError& e, std::ostream* os) {
    *os << e.message();
}
}  // namespace halvora::cdr

using namespace halvora::cdr;
using halvora::Result;
using Err = DecodeError;

namespace {

// Drops the value of a read, keeping its error.
template <typename T>
Result<void, DecodeError> status(const Result<T, DecodeError>& r) {
    // Only the error is passed on, so reads of different value types fit one Result<void,
    // DecodeError> signature in the case tables below.
    if (!r) return halvora::unexpected(r.error());
    return {};
}

using halvora::test_support::bytes_of;

}  // namespace

// Each case writes a u8 and then a u32. With max_align 8 the u32 wants offset 4, so offset 1 gets
// 3 zero bytes. Capping at 2 pads 1 byte to reach offset 2, and capping at 1 never pads. With
// origin 3 the u32 lands at 3 + 1 = 4, which is already aligned.
TEST(BufferWriter, AlignsFromTheOriginCappedByMaxAlign) {
    struct Case {
        const char* name;
        std::size_t max_align;
        std::size_t origin;
        Bytes expected;
    };
    const Case cases[] = {
        {"u32 after one byte pads 3", 8, 0, bytes_of({0xAA, 0, 0, 0, 0x04, 0x03, 0x02, 0x01})},
        {"max_align 2 pads 1", 2, 0, bytes_of({0xAA, 0, 0x04, 0x03, 0x02, 0x01})},
        {"max_align 1 never pads", 1, 0, bytes_of({0xAA, 0x04, 0x03, 0x02, 0x01})},
        {"origin 3 makes the u32 aligned", 8, 3, bytes_of({0xAA, 0x04, 0x03, 0x02, 0x01})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The arguments are max_align, the little-endian flag and the origin; the expected bytes
        // show that true puts the least significant byte first.
        BufferWriter w(c.max_align, true, c.origin);
        w.write_u8(0xAA);
        w.write_u32(0x01020304);
        EXPECT_EQ(w.bytes(), c.expected);
    }
}

TEST(BufferWriter, WritesEveryPrimitiveInEitherByteOrder) {
    // Trace: the u16 fills offsets 0-1, and the u64 needs offset 8, so 6 zeros follow. The f32
    // fills 16-19, the bool sits at 20, and the i64 pads up to 24. The value -2 is written in
    // two's complement, 0xFE followed by seven 0xFF.
    BufferWriter le(8, true);
    le.write_u16(0x0102);
    le.write_u64(0x0102030405060708ULL);
    le.write_f32(1.0f);
    le.write_bool(true);
    le.write_i64(-2);
    EXPECT_EQ(le.bytes(), bytes_of({0x02, 0x01, 0,    0,    0,    0,    0,    0,  // u16 + pad to 8
                                    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // u64
                                    0x00, 0x00, 0x80, 0x3F,                          // f32 1.0
                                    0x01, 0,    0,    0,  // bool + pad to 24
                                    0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // With max_align 4 the u16 is followed by 2 zeros instead of 6, and big-endian order puts the
    // most significant byte first.
    BufferWriter be(4, false);
    be.write_u16(0x0102);
    be.write_u64(0x0102030405060708ULL);  // aligned to 4 only
    EXPECT_EQ(be.bytes(),
              bytes_of({0x01, 0x02, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}));
}

TEST(BufferWriter, StringsCarryLengthPlusTerminator) {
    // A default writer pads the u32 length to 4 and writes it least significant byte first.
    BufferWriter w;
    // The length counts the terminator, so an empty string is length 1 followed by one zero byte.
    ASSERT_TRUE(w.write_string(""));
    EXPECT_EQ(w.bytes(), bytes_of({0x01, 0, 0, 0, 0x00}));
    ASSERT_TRUE(w.write_string("ab"));  // aligned to 4 again after the 5 bytes above
    // The second length, 3, is two characters plus the terminator, written at offset 8 because 5
    // rounds up to the next multiple of 4.
    EXPECT_EQ(w.bytes(), bytes_of({0x01, 0, 0, 0, 0x00, 0, 0, 0, 0x03, 0, 0, 0, 'a', 'b', 0}));
}

TEST(BufferReader, ReadsBackWhatTheWriterWrote) {
    // Each byte order and max_align is paired with a reader built the same way; a reader with
    // other settings would look for padding at other offsets.
    for (bool little : {true, false}) {
        for (std::size_t max_align : {1u, 2u, 4u, 8u}) {
            SCOPED_TRACE(std::to_string(max_align) + (little ? " LE" : " BE"));
            BufferWriter w(max_align, little);
            w.write_u8(7);
            w.write_i16(-300);
            w.write_u64(0x1122334455667788ULL);
            ASSERT_TRUE(w.write_string("h\xC3\xA9llo"));
            w.write_f64(-2.5);
            w.write_i32(-5);
            BufferReader r(w.bytes(), max_align, little);
            EXPECT_EQ(r.read_u8(), 7);
            EXPECT_EQ(r.read_i16(), -300);
            EXPECT_EQ(r.read_u64(), 0x1122334455667788ULL);
            EXPECT_EQ(r.read_string(), "h\xC3\xA9llo");
            EXPECT_EQ(r.read_f64(), -2.5);
            EXPECT_EQ(r.read_i32(), -5);
            // Zero remaining shows the reader skipped exactly the padding the writer inserted,
            // with nothing left over.
            EXPECT_EQ(r.remaining(), 0u);
        }
    }
}

// In unexpected_eof the first value is the byte count the failing step needed and the second is
// the offset where that step began. A u32 from 3 bytes needs 4 at offset 0. After one u8, padding
// to 4 needs 3 bytes at offset 1. A string length of 9 needs 9 bytes at offset 4, just past the
// length. String errors carry the string's start offset, and invalid_utf8 carries the offset of
// its content.
TEST(BufferReader, MalformedInputsGiveExactErrors) {
    struct Case {
        const char* name;
        Bytes input;
        // std::function lets lambdas of different closure types share one Case field.
        std::function<Result<void, DecodeError>(BufferReader&)> op;
        DecodeError expected;
    };
    auto read_u32 = [](BufferReader& r) -> Result<void, DecodeError> {
        return status(r.read_u32());
    };
    // Reading one byte first forces the u32 to need padding, so the missing-padding and
    // missing-value cases can both be reached.
    auto skip1_read_u32 = [](BufferReader& r) -> Result<void, DecodeError> {
        if (auto b = r.read_u8(); !b) return halvora::unexpected(b.error());
        return status(r.read_u32());
    };
    auto read_string = [](BufferReader& r) -> Result<void, DecodeError> {
        return status(r.read_string());
    };
    auto read_bytes5 = [](BufferReader& r) -> Result<void, DecodeError> {
        return status(r.read_bytes(5));
    };
    const Case cases[] = {
        {"u32 from 3 bytes", bytes_of({1, 2, 3}), read_u32, Err::unexpected_eof(4, 0)},
        {"padding itself missing", bytes_of({1, 0}), skip1_read_u32, Err::unexpected_eof(3, 1)},
        {"value missing after padding", bytes_of({1, 0, 0, 0, 9}), skip1_read_u32,
         Err::unexpected_eof(4, 4)},
        {"bytes beyond the end", bytes_of({1, 2, 3, 4}), read_bytes5, Err::unexpected_eof(5, 0)},
        {"string length 0", bytes_of({0, 0, 0, 0}), read_string,
         Err::invalid_string(0, "length must be > 0 (null terminator required)")},
        {"string without terminator", bytes_of({3, 0, 0, 0, 'a', 'b', 'c'}), read_string,
         Err::invalid_string(0, "missing null terminator")},
        {"string longer than input", bytes_of({9, 0, 0, 0, 'a', 0}), read_string,
         Err::unexpected_eof(9, 4)},
        {"string length cut", bytes_of({9, 0}), read_string, Err::unexpected_eof(4, 0)},
        {"string not UTF-8", bytes_of({3, 0, 0, 0, 0xC3, 0x28, 0}), read_string,
         Err::invalid_utf8(4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BufferReader r(c.input);
        auto result = c.op(r);
        ASSERT_FALSE(result.has_value());
        // The streamed message is only printed when the comparison fails.
        EXPECT_EQ(result.error(), c.expected) << result.error().message();
    }
}

// Only the last byte of the declared length must be zero; earlier zeros belong to the value. The
// expectation is therefore built with an explicit length of 3, which a plain literal would cut at
// the first zero.
TEST(BufferReader, InnerZeroBytesInAStringAreKept) {
    const Bytes input = bytes_of({4, 0, 0, 0, 'a', 0, 'b', 0});
    BufferReader r(input);
    EXPECT_EQ(r.read_string(), std::string("a\0b", 3));
}

// Cutting a valid stream at every length from 0 to one byte short must end in UnexpectedEof, never
// in success or another error kind. This includes cuts inside padding and inside the string's
// length field.
TEST(BufferReader, EveryProperPrefixOfAStreamFailsCleanly) {
    BufferWriter w;
    w.write_u8(1);
    w.write_u64(2);
    ASSERT_TRUE(w.write_string("topic"));
    w.write_u16(3);
    const Bytes full = w.bytes();
    for (std::size_t n = 0; n < full.size(); ++n) {
        SCOPED_TRACE(n);
        BufferReader r(halvora::common::ByteView(full).first(n));
        // Each read runs only while the earlier ones succeeded, so last ends up holding the first
        // error.
        Result<void, DecodeError> last = status(r.read_u8());
        if (last) last = status(r.read_u64());
        if (last) last = status(r.read_string());
        if (last) last = status(r.read_u16());
        ASSERT_FALSE(last.has_value());
        EXPECT_EQ(last.error().kind, DecodeError::Kind::UnexpectedEof);
    }
}

TEST(Appendable, DelimitedBodyIsConsumedWholeWhateverTheBodyReads) {
    // DHEADER 12, then 12 bytes; the body decoder reads only the first u32.
    const Bytes input = bytes_of({12, 0, 0, 0, 0x2A, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 0x63});
    // The header's 12 bytes run from offset 4 to 16. decode_appendable returns the body's value
    // and then moves the outer reader to 4 + 12 = 16, although the body read only 4 bytes. That
    // leaves the trailing 0x63 as the next byte.
    BufferReader r(input);
    auto v = decode_appendable(r, [](BufferReader& body) { return body.read_u32(); });
    EXPECT_EQ(v, 0x2Au);
    EXPECT_EQ(r.position(), 16u);
    EXPECT_EQ(r.read_u8(), 0x63);
}

// The header claims 12 bytes but only 8 follow it, so decoding fails before the body runs. The
// error carries 12, the 8 bytes left and offset 4, where the body would begin.
TEST(Appendable, DheaderBeyondTheInputIsLengthExceeded) {
    const Bytes input = bytes_of({12, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8});
    BufferReader r(input);
    auto v = decode_appendable(r, [](BufferReader& body) { return body.read_u32(); });
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), Err::length_exceeded(12, 8, 4));
}

TEST(Appendable, BodyAlignsFromItsOwnOriginAndErrorsPassThrough) {
    BufferWriter w;
    w.write_u8(0xEE);  // the DHEADER lands at offset 4, the body's u64 at body offset 0
    auto enc = encode_appendable(w, [](BufferWriter& body) -> Result<void, EncodeError> {
        body.write_u64(5);
        return body.write_string("x");
    });
    ASSERT_TRUE(enc);
    // Trace: 0xEE is at 0 followed by 3 zeros, and the header at 4-7 holds 14, the body size. That
    // is 8 bytes of u64, a 4-byte string length of 2, then 'x' and its terminator. The u64 sits at
    // body offset 0, so no padding is counted in the 14.
    EXPECT_EQ(w.bytes(),
              bytes_of({0xEE, 0, 0, 0, 14, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 'x', 0}));
    BufferReader r(w.bytes());
    ASSERT_EQ(r.read_u8(), 0xEE);
    // The body lambda returns its own marker errors, while decode_appendable passes a successful
    // value through unchanged.
    auto back = decode_appendable(r, [](BufferReader& body) -> Result<std::string, DecodeError> {
        if (auto n = body.read_u64(); !n || *n != 5)
            return halvora::unexpected(Err::invalid_value(0));
        if (auto extra = body.read_string(); extra) return *extra;
        return halvora::unexpected(Err::invalid_value(1));
    });
    EXPECT_EQ(back, "x");

    // An error returned by the body comes back unchanged from encode_appendable.
    auto failing = encode_appendable(w, [](BufferWriter&) -> Result<void, EncodeError> {
        return halvora::unexpected(EncodeError::value_out_of_range("inner"));
    });
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().message(), "inner");
}
