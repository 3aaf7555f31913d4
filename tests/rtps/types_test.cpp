/*
 * Unit tests for the RTPS wire primitives: entity ids and GUIDs, sequence and fragment number
 * sets, locators, parameter lists and WireError messages. Each test builds wire bytes by hand with
 * the byte helpers, then decodes or encodes them. Results are compared against exact bytes or
 * exact WireError values, so a change in an error's needed length or offset shows up as a failure.
 * Tables of cases run under SCOPED_TRACE so that a failing row names itself.
 */
#include <gtest/gtest.h>

#include "rtps/parameter_list.hpp"
#include "rtps/submessages.hpp"
#include "rtps/types.hpp"
#include "wire_test_util.hpp"

namespace halvora::rtps {
namespace {

using common::Bytes;
using testing::bytes;

// Kind bytes outside the recognised set (here 0x01, 0x60, 0x3C and 0xC5) are held as 0x00, while
// the three key bytes are kept unchanged. Recognised kinds, 0x00 among them, pass through. Each
// case is checked twice: once through EntityId::from_wire and once through the last four bytes of
// a 16-byte GUID, so both entry points must normalise the same way.
TEST(EntityId, UnknownKindBytesNormaliseToZeroAndKeepTheKey) {
    struct Case {
        std::uint8_t wire_kind;
        std::uint8_t held_kind;
    };
    const Case cases[] = {{0x01, 0x00}, {0x60, 0x00}, {0x3C, 0x00}, {0xC5, 0x00}, {0x02, 0x02},
                          {0x03, 0x03}, {0x04, 0x04}, {0x07, 0x07}, {0xC1, 0xC1}, {0xC2, 0xC2},
                          {0xC3, 0xC3}, {0xC4, 0xC4}, {0xC7, 0xC7}, {0x00, 0x00}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.wire_kind));
        EntityId id = EntityId::from_wire({0x12, 0x34, 0x56, c.wire_kind});
        EXPECT_EQ(id.entity_key, (std::array<std::uint8_t, 3>{0x12, 0x34, 0x56}));
        EXPECT_EQ(id.entity_kind, c.held_kind);

        // Bytes 0–11 are the prefix and bytes 12–15 the entity id; checking prefix byte 11 against
        // 12 proves the split falls exactly there.
        std::array<std::uint8_t, 16> raw{1, 2,  3,  4,  5,    6,    7,    8,
                                         9, 10, 11, 12, 0x12, 0x34, 0x56, c.wire_kind};
        Guid g = Guid::from_bytes(raw);
        EXPECT_EQ(g.entity_id, id);
        EXPECT_EQ(g.prefix.bytes[11], 12);
    }
    EXPECT_EQ(ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER.to_wire(),
              (std::array<std::uint8_t, 4>{0x00, 0x01, 0x00, 0xC2}));
    // The prefix is given only eight bytes, so its remaining four are zero-filled. The hex is the
    // 12 prefix bytes followed by the entity id 00 00 01 c1: 32 digits with no separators.
    EXPECT_EQ(to_hex(Guid{GuidPrefix{{0x01, 0x0f, 0x7f, 0x01, 0xef, 0x28, 0x32, 0x49}},
                          ENTITYID_PARTICIPANT}),
              "010f7f01ef283249000000000000"
              "01c1");
}

// num_bits is one past the highest offset of a missing number at or above base, capped at 256.
// Numbers whose offset is 256 or more are dropped but still force the cap. Bits fill each 32-bit
// word from its most significant end. For base 5 and {5, 7} the offsets are 0 and 2, which gives
// 0x80000000 | 0x20000000 = 0xA0000000 and num_bits 3.
TEST(SequenceNumberSet, FromMissingFollowsTheCoverageRule) {
    auto five_seven = FragmentNumberSet::from_missing(5, {5, 7});
    EXPECT_EQ(five_seven.num_bits, 3u);
    EXPECT_EQ(five_seven.bitmap[0], 0xA0000000u);
    EXPECT_EQ(five_seven.members(), (std::vector<FragmentNumber>{5, 7}));

    // 300 sits 299 past base 1, outside the 256-bit window, so the set has full width yet no
    // members.
    auto far = FragmentNumberSet::from_missing(1, {300});
    EXPECT_EQ(far.num_bits, 256u);
    EXPECT_TRUE(far.members().empty());

    EXPECT_EQ(FragmentNumberSet::from_missing(9, {}).num_bits, 0u);
    EXPECT_EQ(FragmentNumberSet::from_missing(9, {3, 8}).num_bits, 0u);  // all below base

    // 400 is dropped, yet num_bits is 256 rather than 1, because that number lay above the window.
    auto sns = SequenceNumberSet::from_missing(10, {10, 400});
    EXPECT_EQ(sns.num_bits, 256u);
    EXPECT_EQ(sns.members(), (std::vector<SequenceNumber>{10}));

    // Offsets 0, 32, 63 and 255 reach the last word, so all 256 / 32 = 8 words are written.
    auto wide = SequenceNumberSet::from_missing(1, {1, 33, 64, 256});
    EXPECT_EQ(wide.num_bits, 256u);
    EXPECT_EQ(wide.word_count(), 8u);
    EXPECT_EQ(wide.members(), (std::vector<SequenceNumber>{1, 33, 64, 256}));
    EXPECT_EQ(wide.bitmap[1], 0x80000001u);  // 33 -> bit 32, 64 -> bit 63
    EXPECT_EQ(wide.bitmap[7], 0x00000001u);  // 256 -> bit 255

    // A hostile base near the top: numbers past 2^63 - 1 do not exist and are left out.
    SequenceNumberSet top;
    top.base = INT64_MAX - 1;
    top.num_bits = 4;
    // All four bits are set, so any member list shorter than four comes from the range check
    // alone.
    top.bitmap[0] = 0xF0000000u;
    EXPECT_EQ(top.members(), (std::vector<SequenceNumber>{INT64_MAX - 1, INT64_MAX}));
}

// The 64-bit base is written as a signed high word, then an unsigned low word, each in the chosen
// byte order, followed by numBits and the words. Base 0x100000002 splits into high 1 and low 2.
// The second number is 33 past base, so numBits is 34, which needs two words, and offset 33 is the
// second-highest bit of word 1, 0x40000000.
TEST(SequenceNumberSet, WireFormInBothByteOrders) {
    SequenceNumberSet s =
        SequenceNumberSet::from_missing(0x100000002LL, {0x100000002LL, 0x100000023LL});
    Bytes le;
    s.write_to(le, true);
    EXPECT_EQ(le, bytes({0x01, 0x00, 0x00, 0x00,     // high
                         0x02, 0x00, 0x00, 0x00,     // low
                         0x22, 0x00, 0x00, 0x00,     // numBits 34
                         0x00, 0x00, 0x00, 0x80,     // word 0: bit 0
                         0x00, 0x00, 0x00, 0x40}));  // word 1: bit 33
    Bytes be;
    s.write_to(be, false);
    EXPECT_EQ(be, bytes({0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00,
                         0x00, 0x22, 0x80, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}));
    // read_from returns the set and the bytes consumed: 8 for the base, plus 4 for numBits, plus 2
    // × 4 for the words, which is 20.
    for (bool little : {true, false}) {
        auto r = SequenceNumberSet::read_from(little ? le : be, 0, little);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->first, s);
        EXPECT_EQ(r->second, 20u);
    }
    // Negative high words stay signed: -1:0xFFFFFFFF is -1.
    auto neg = SequenceNumberSet::read_from(
        bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}), 0, true);
    // High -1 and low 0xFFFFFFFF give -1 × 2^32 + 4294967295 = -1. numBits 0 means no words
    // follow, so 12 bytes suffice.
    ASSERT_TRUE(neg.has_value());
    EXPECT_EQ(neg->first.base, -1);
}

// Errors carry the size of the read that failed and its absolute offset in the buffer, not an
// offset relative to where reading began. In the last case reading starts at 4: the base occupies
// bytes 4–11, and numBits 33 at bytes 12–15 asks for two words. Only four bytes remain at 16, so
// the error is eight bytes needed at offset 16.
TEST(SequenceNumberSet, MalformedSetsFailWithTheirErrors) {
    struct Case {
        const char* name;
        Bytes body;
        std::size_t offset;
        WireError error;
    };
    const auto eof = WireError::unexpected_eof;
    const Case cases[] = {
        {"empty", {}, 0, eof(8, 0)},
        {"base cut", bytes({1, 0, 0, 0, 0, 0, 0}), 0, eof(8, 0)},
        {"numBits missing", bytes({1, 0, 0, 0, 0, 0, 0, 0, 0}), 0, eof(4, 8)},
        {"numBits 257", bytes({1, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01, 0, 0}), 0,
         WireError::value_out_of_range(
             "SequenceNumberSet.numBits exceeds RTPS_BITMAP_MAX_BITS (256)")},
        {"bitmap short at offset 4",
         bytes({9, 9, 9, 9, 1, 0, 0, 0, 0, 0, 0, 0, 33, 0, 0, 0, 0, 0, 0, 0}), 4, eof(8, 16)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sn = SequenceNumberSet::read_from(c.body, c.offset, true);
        ASSERT_FALSE(sn.has_value());
        EXPECT_EQ(sn.error(), c.error);
    }
    // A FragmentNumberSet has a 4-byte base, so its numBits sits at offset 4. Bytes 0x01 0x01 read
    // little-endian are 257, one over the limit, and the message names the fragment type.
    auto frag257 = FragmentNumberSet::read_from(bytes({1, 0, 0, 0, 0x01, 0x01, 0, 0}), 0, true);
    ASSERT_FALSE(frag257.has_value());
    EXPECT_EQ(frag257.error(), WireError::value_out_of_range(
                                   "FragmentNumberSet.numBits exceeds RTPS_BITMAP_MAX_BITS (256)"));
    // Base 1, numBits 256 and 32 bytes of 0xFF make the largest legal set, with every bit a
    // member.
    Bytes full256 = bytes({1, 0, 0, 0, 0x00, 0x01, 0, 0});
    full256.resize(full256.size() + 32, 0xFF);
    auto ok256 = FragmentNumberSet::read_from(full256, 0, true);
    ASSERT_TRUE(ok256.has_value());
    EXPECT_EQ(ok256->first.members().size(), 256u);
    // One byte short: the error reports the whole 32-byte bitmap as needed at offset 8, right
    // after the base and numBits, not just the one missing byte.
    full256.pop_back();
    EXPECT_EQ(FragmentNumberSet::read_from(full256, 0, true).error(),
              WireError::unexpected_eof(32, 8));
}

// A locator is 24 bytes: a 4-byte kind, a 4-byte port and a 16-byte address, with an IPv4 address
// in its last four bytes. Bytes 0xE9, 0x1C read little-endian are 0x1CE9 = 7401. Writing the
// decoded locator back must reproduce the input exactly.
TEST(Locator, ReadsKnownKindsAndRefusesOthers) {
    Bytes udp = bytes({0x01, 0, 0, 0, 0xE9, 0x1C, 0, 0,  // kind 1, port 7401
                       0,    0, 0, 0, 0,    0,    0, 0, 0, 0, 0, 0, 239, 255, 0, 1});
    auto l = read_locator(udp, 0, true);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(*l, Locator::udpv4({239, 255, 0, 1}, 7401));
    Bytes again;
    write_locator(again, *l, true);
    EXPECT_EQ(again, udp);

    // Read big-endian, the port bytes 0, 0, 0, 7 give 7. The 16 address bytes are 0xAB filler that
    // the test does not inspect.
    Bytes shm_be = bytes({0x81, 0, 0, 0, 0, 0, 0, 7});
    shm_be.resize(24, 0xAB);
    auto shm = read_locator(shm_be, 0, false);
    ASSERT_TRUE(shm.has_value());
    EXPECT_EQ(shm->kind, LocatorKind::Shm);
    EXPECT_EQ(shm->port, 7u);

    Bytes fastdds_shm = udp;
    fastdds_shm[0] = 16;  // another vendor's shared-memory kind
    // An unsupported kind is refused with the kind's value in the error. From offset 1 only 23 of
    // the 24 needed bytes remain.
    EXPECT_EQ(read_locator(fastdds_shm, 0, true).error(), WireError::unsupported_locator_kind(16));
    EXPECT_EQ(read_locator(udp, 1, true).error(), WireError::unexpected_eof(24, 1));
}

// Each parameter is a 2-byte PID, a 2-byte length and a value padded with zeros to a multiple of
// 4, and the length field holds the padded size: 'abcde' is written with length 8 and three zero
// bytes. The list ends with the sentinel PID 0x0001 of length 0, which is all that an empty list
// encodes to. encoded_size must agree with the bytes that to_bytes produces.
TEST(ParameterList, EncodesPaddedValuesAndTheSentinel) {
    EXPECT_EQ(ParameterList{}.to_bytes(true), bytes({0x01, 0x00, 0x00, 0x00}));

    ParameterList pl;
    pl.push(0x0005, bytes({'a', 'b', 'c', 'd', 'e'}));
    pl.push(0x0070, Bytes(16, 0x11));
    pl.push(0x0005, bytes({'z'}));  // duplicates are kept, find() returns the first
    auto le = pl.to_bytes(true);
    ASSERT_TRUE(le.has_value());
    EXPECT_EQ(*le,
              testing::concat({bytes({0x05, 0x00, 0x08, 0x00, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}),
                               bytes({0x70, 0x00, 0x10, 0x00}), Bytes(16, 0x11),
                               bytes({0x05, 0x00, 0x04, 0x00, 'z', 0, 0, 0}),
                               bytes({0x01, 0x00, 0x00, 0x00})}));
    EXPECT_EQ(le->size(), pl.encoded_size());
    auto be = pl.to_bytes(false);
    ASSERT_TRUE(be.has_value());
    // Big-endian swaps the header fields, so the first parameter's PID 0x0005 and length 8 read 00
    // 05 00 08.
    EXPECT_EQ((Bytes{(*be)[0], (*be)[1], (*be)[2], (*be)[3]}), bytes({0x00, 0x05, 0x00, 0x08}));

    // Values come back padded: the wire does not keep the unpadded length.
    auto back = ParameterList::from_bytes(*be, false);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->size(), 3u);
    EXPECT_EQ(back->find(0x0005)->value, bytes({'a', 'b', 'c', 'd', 'e', 0, 0, 0}));
    EXPECT_EQ(back->find(0x0070)->value, Bytes(16, 0x11));
    EXPECT_EQ(back->find(0x0099), nullptr);

    // The length field is 16 bits, so the largest padded value is 65532, the highest multiple of 4
    // below 65536. A 65533-byte value would pad to 65536 and is refused.
    ParameterList huge;
    huge.push(0x0059, Bytes(65533, 0));
    EXPECT_EQ(huge.to_bytes(true).error(),
              WireError::value_out_of_range("ParameterList value exceeds 65532 bytes"));
    huge = ParameterList{};
    huge.push(0x0059, Bytes(65532, 0));
    EXPECT_TRUE(huge.to_bytes(true).has_value());
}

// Each case names the exact read that fails. Without a sentinel the decoder wants another 4-byte
// header at offset 8. A length of 8 at offset 4 with only four bytes left fails as eight bytes
// needed at offset 4.
TEST(ParameterList, MalformedListsFailWithTheirErrors) {
    struct Case {
        const char* name;
        Bytes wire;
        WireError error;
    };
    const Case cases[] = {
        {"empty input", {}, WireError::unexpected_eof(4, 0)},
        {"no sentinel after the last parameter", bytes({0x05, 0, 4, 0, 'a', 'b', 'c', 0}),
         WireError::unexpected_eof(4, 8)},
        {"header cut", bytes({0x05, 0, 4}), WireError::unexpected_eof(4, 0)},
        {"length not aligned", bytes({0x05, 0, 5, 0, 1, 2, 3, 4, 5, 0, 0, 0, 1, 0, 0, 0}),
         WireError::value_out_of_range("ParameterList length not 4-byte aligned")},
        {"value overruns", bytes({0x05, 0, 8, 0, 1, 2, 3, 4}), WireError::unexpected_eof(8, 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = ParameterList::from_bytes(c.wire, true);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(ParameterList, SkipsVendorPaddingStopsAtSentinelAndCapsTheCount) {
    // 0x3F03 is skipped; the sentinel's length is not examined; bytes after it are ignored.
    Bytes wire =
        bytes({0x03, 0x3F, 4, 0, 9, 9, 9, 9, 0x2F, 0, 4, 0, 1, 2, 3, 4, 0x01, 0, 0xFF, 0xFF, 0xEE});
    auto decoded = ParameterList::decode_prefix(wire, true);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->list.size(), 1u);
    EXPECT_EQ(decoded->list.parameters()[0].pid, 0x002F);
    // consumed counts 8 bytes for each of the two parameters plus the 4-byte sentinel, 8 + 8 + 4 =
    // 20, so the trailing 0xEE is not consumed.
    EXPECT_EQ(decoded->consumed, 20u);

    // Builds n zero-length parameters of one PID, four header bytes each, followed by the
    // sentinel.
    auto many = [](std::size_t n, std::uint16_t pid) {
        Bytes w;
        for (std::size_t i = 0; i < n; ++i) {
            w.insert(w.end(),
                     {static_cast<std::uint8_t>(pid), static_cast<std::uint8_t>(pid >> 8), 0, 0});
        }
        w.insert(w.end(), {1, 0, 0, 0});
        return w;
    };
    // 4096 parameters is the most accepted, and one more is refused. 5000 skipped 0x3F03 entries
    // decode to an empty list, so skipped PIDs do not count against the cap.
    EXPECT_EQ(ParameterList::from_bytes(many(4096, 0x0050), true)->size(), 4096u);
    EXPECT_EQ(ParameterList::from_bytes(many(4097, 0x0050), true).error(),
              WireError::value_out_of_range("ParameterList exceeds MAX_PARAMETERS cap"));
    EXPECT_TRUE(ParameterList::from_bytes(many(5000, 0x3F03), true)->empty());
}

// The pairs show that the 0x4000 bit decides whether a PID is checked. 0x0010 passes while 0x4010
// is refused, and 0xC010, which also has 0x8000 set, passes. Of the PIDs with the bit, only some
// pass, such as 0x4005 but not 0x4000 or 0x7FFF. 0x0070 is pushed first, so the tested PID is
// never the only entry.
TEST(ParameterList, MustUnderstandPidsOutsideTheKnownSetAreRefused) {
    struct Case {
        std::uint16_t pid;
        bool accepted;
    };
    const Case cases[] = {{0x4005, true}, {0x4010, false}, {0xC010, true},  {0x0010, true},
                          {0x4070, true}, {0x4071, true},  {0x4072, false}, {0x402B, true},
                          {0x4033, true}, {0x4034, false}, {0x5001, true},  {0x5003, false},
                          {0x7F03, true}, {0x7FFF, false}, {0x4000, false}, {0x8000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pid);
        ParameterList pl;
        pl.push(0x0070, Bytes(16, 0));
        pl.push(c.pid, bytes({1, 2, 3, 4}));
        auto r = ParameterList::validate_must_understand_in_data_pipeline(pl);
        EXPECT_EQ(r.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(r.error(), WireError::value_out_of_range(
                                     "ParameterList contains unknown must-understand PID"));
        }
    }
}

// Each message is built from the error's fields: the four magic bytes as spaced two-digit hex ('R'
// 'T' 'P' 'X' gives 52 54 50 58), the two encapsulation bytes likewise, and counts, offsets and
// kinds in decimal.
TEST(WireError, MessagesNameTheProblem) {
    EXPECT_EQ(WireError::unexpected_eof(20, 0).message(),
              "unexpected end of data: needed 20 bytes at offset 0");
    EXPECT_EQ(WireError::invalid_magic({'R', 'T', 'P', 'X'}).message(),
              "invalid magic 52 54 50 58");
    EXPECT_EQ(WireError::unsupported_locator_kind(16).message(), "unsupported locator kind 16");
    EXPECT_EQ(WireError::value_out_of_range("HE body exceeds MAX_HE_LENGTH").message(),
              "value out of range: HE body exceeds MAX_HE_LENGTH");
    EXPECT_EQ(WireError::unsupported_encapsulation({0x00, 0x09}).message(),
              "unsupported encapsulation 00 09");
    EXPECT_EQ(WireError::unsupported("DATA_FRAG with inline_qos").message(),
              "unsupported: DATA_FRAG with inline_qos");
}

}  // namespace
}  // namespace halvora::rtps
