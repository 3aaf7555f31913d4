/*
 * Checks the RTPS submessage body codecs: each record's write_body must return the expected flag
 * byte and bytes, and read_body (decode_body for the header extension) must rebuild an equal
 * record from those bytes and flags. Golden layouts pin field order and byte order, and truncated
 * or corrupted bodies must fail with a specific WireError. full_records builds fully populated
 * records and read_any dispatches their decoding, driving a sweep where every proper prefix must
 * be refused and re-encoding must reproduce the body. The flags handed to a reader choose its byte
 * order and which optional parts it reads, so each call passes either the flags write_body
 * returned or flags set by hand.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "rtps/datagram.hpp"
#include "rtps/submessages.hpp"
#include "wire_test_util.hpp"

namespace halvora::rtps {
namespace {

using common::Bytes;
using testing::bytes;
using testing::concat;
using testing::slice;

// Shared reader and writer ids; on the wire they appear as the three key bytes then the kind byte,
// in that order whatever the endianness, as the golden bodies show.
const EntityId READER{{0x00, 0x00, 0x01}, 0x07};
const EntityId WRITER{{0x00, 0x00, 0x01}, 0x02};

TEST(AckNack, EmptySetIsTwentyFourBytes) {
    AckNackSubmessage a;
    a.reader_id = READER;
    a.writer_id = WRITER;
    a.reader_sn_state.base = 1;
    a.count = 3;
    a.final_flag = true;
    Bytes body;
    // 0x03 is E (little-endian) plus F from final_flag; with numBits 0 no bitmap words follow, so
    // the body is ids 8 + base 8 + numBits 4 + count 4 = 24 bytes.
    EXPECT_EQ(a.write_body(body), 0x03);
    EXPECT_EQ(body, bytes({0x00, 0x00, 0x01, 0x07,   // readerId
                           0x00, 0x00, 0x01, 0x02,   // writerId
                           0x00, 0x00, 0x00, 0x00,   // base high
                           0x01, 0x00, 0x00, 0x00,   // base low
                           0x00, 0x00, 0x00, 0x00,   // numBits
                           0x03, 0x00, 0x00, 0x00})  // count
    );
    auto back = AckNackSubmessage::read_body(body, 0x03);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, a);
    // Base 1 with numBits 0 covers no sequence numbers, so the decoded set has no members.
    EXPECT_TRUE(back->reader_sn_state.members().empty());
}

TEST(Heartbeat, GroupInfoWriterSetMustFitTheBody) {
    HeartbeatSubmessage h;
    h.reader_id = ENTITYID_UNKNOWN;
    h.writer_id = WRITER;
    h.first_sn = 1;
    h.last_sn = 0x100000000LL;
    h.count = 7;
    h.liveliness_flag = true;
    h.group_info = HeartbeatGroupInfo{5, 1, 5, {GuidPrefix{{1}}, GuidPrefix{{2}}}};
    Bytes body;
    // E, then L from liveliness_flag and G from group_info; F stays clear because final_flag is
    // unset.
    EXPECT_EQ(h.write_body(body), 0x01 | 0x04 | 0x08);
    // 28 bytes hold ids, firstSN, lastSN and count; 24 hold the three group sequence numbers; 4
    // hold the writerSet count; each GuidPrefix takes 12.
    ASSERT_EQ(body.size(), 80u);  // 28 + 24 + 4 + 2 x 12
    // 0x100000000 splits into a high half of 1 and a low half of 0, each a little-endian 32-bit
    // word, high first.
    EXPECT_EQ(Bytes(body.begin() + 16, body.begin() + 24),
              bytes({0x01, 0, 0, 0, 0, 0, 0, 0}));  // lastSN: high 1, low 0
    EXPECT_EQ(HeartbeatSubmessage::read_body(body, 0x0D), h);

    // Dropping one byte leaves 11 for the second prefix, so the declared count of 2 no longer
    // fits.
    Bytes short_by_one(body.begin(), body.end() - 1);
    EXPECT_EQ(HeartbeatSubmessage::read_body(short_by_one, 0x0D).error(),
              WireError::value_out_of_range("HEARTBEAT.groupInfo.writerSet length exceeds body"));
    // Bytes 52..55 (28 + 24) are the writerSet count; 0xFFFFFFFF must hit the same length error
    // rather than be read.
    Bytes huge_count = body;
    huge_count[52] = 0xFF;
    huge_count[53] = 0xFF;
    huge_count[54] = 0xFF;
    huge_count[55] = 0xFF;
    EXPECT_EQ(HeartbeatSubmessage::read_body(huge_count, 0x0D).error(),
              WireError::value_out_of_range("HEARTBEAT.groupInfo.writerSet length exceeds body"));
    // At 40 bytes only 12 remain after the 28-byte head, short of the 28 bytes of group info plus
    // writerSet count; unexpected_eof names the bytes needed and the offset where they start.
    EXPECT_EQ(HeartbeatSubmessage::read_body(Bytes(body.begin(), body.begin() + 40), 0x0D).error(),
              WireError::unexpected_eof(28, 28));
    // Without G the same 80 bytes read as a plain heartbeat.
    auto plain = HeartbeatSubmessage::read_body(body, 0x01);
    ASSERT_TRUE(plain.has_value());
    // The 52 trailing bytes are ignored rather than refused when G is clear.
    EXPECT_FALSE(plain->group_info.has_value());
}

TEST(Data, GoldenBodyWithInlineQosAndPayload) {
    DataSubmessage d;
    d.reader_id = ENTITYID_UNKNOWN;
    d.writer_id = ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER;
    d.writer_sn = 2;
    d.inline_qos.emplace();
    d.inline_qos->push(0x0071, bytes({0, 0, 0, 3}));  // STATUS_INFO
    d.serialized_payload = slice(bytes({0x00, 0x03, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}));
    Bytes body;
    auto flags = d.write_body(body);
    // DATA's write_body returns an optional flag byte, so it is checked before being dereferenced.
    ASSERT_TRUE(flags.has_value());
    // E, Q for the inline QoS list and D for the payload.
    EXPECT_EQ(*flags, 0x01 | 0x02 | 0x04);
    // octetsToInlineQos 16 counts readerId 4 + writerId 4 + writerSN 8, the bytes between that
    // field and the QoS list; each parameter id and length is a little-endian 16-bit value.
    EXPECT_EQ(body, bytes({
                        0x00, 0x00, 0x10, 0x00,  // extraFlags, octetsToInlineQos
                        0x00, 0x00, 0x00, 0x00,  // readerId
                        0x00, 0x01, 0x00, 0xC2,  // writerId
                        0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  // writerSN
                        0x71, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x03,  // STATUS_INFO
                        0x01, 0x00, 0x00, 0x00,                          // sentinel
                        0x00, 0x03, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // payload
                    }));
    auto shared = slice(body);
    auto back = DataSubmessage::read_body(shared, *flags);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, d);
    // The payload is a range of the body's buffer, not a copy.
    EXPECT_EQ(back->serialized_payload.buffer(), shared.buffer());
    // 4 bytes of extraFlags and octetsToInlineQos + 16 + 8 for STATUS_INFO + 4 for the sentinel =
    // 32.
    EXPECT_EQ(back->serialized_payload.offset(), 32u);

    // A key-only DATA carries K without D: the two together are invalid.
    d.key_flag = true;
    d.inline_qos.reset();
    d.non_standard_flag = true;
    Bytes key_body;
    // With key_flag the payload is flagged K (0x08) in place of D, Q disappears with the QoS list,
    // and non_standard_flag sets 0x10.
    EXPECT_EQ(d.write_body(key_body), std::uint8_t{0x01 | 0x08 | 0x10});
}

TEST(Data, PayloadStartsWhereTheInlineQosEndedOnTheWire) {
    // A skipped 0x3F03 parameter is not kept, yet its bytes are not payload.
    // clang-format off
    Bytes body = bytes({0x00, 0x00, 0x10, 0x00,                          // extraFlags, octetsToInlineQos
                        0x00, 0x00, 0x00, 0x00,                          // readerId
                        0x00, 0x01, 0x02, 0x60,                          // writerId, vendor kind
                        0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,  // writerSN 5
                        0x03, 0x3F, 0x04, 0x00, 0xEE, 0xEE, 0xEE, 0xEE,  // skipped
                        0x70, 0x00, 0x04, 0x00, 1,    2,    3,    4,     // kept
                        0x01, 0x00, 0x00, 0x00,                          // sentinel
                        0xAA, 0xBB});
    // clang-format on
    auto d = DataSubmessage::read_body(slice(body), 0x07);
    // 0x07 is E, Q and D.
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->inline_qos->size(), 1u);
    // Both parameters take 8 bytes each, so the payload begins at 4 + 16 + 8 + 8 + 4 = 40, just
    // past the sentinel.
    EXPECT_EQ(d->serialized_payload, slice(bytes({0xAA, 0xBB})));
    // The high word is 0 and the low word 5.
    EXPECT_EQ(d->writer_sn, 5);
    EXPECT_EQ(d->writer_id, (EntityId{{0, 1, 2}, 0x00}));  // kind 0x60 is held as 0x00
}

TEST(DataFrag, OctetsToInlineQosMustBeTwentyEightAndInlineQosIsRefused) {
    DataFragSubmessage f;
    f.reader_id = READER;
    f.writer_id = WRITER;
    f.writer_sn = 3;
    f.fragment_starting_num = 11;
    f.fragments_in_submessage = 2;
    f.fragment_size = 4;
    f.sample_size = 100;
    f.fragments = slice(bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    Bytes body;
    // E alone: no inline QoS, so Q stays clear.
    EXPECT_EQ(f.write_body(body), 0x01);
    // 28 covers ids 8, writerSN 8, fragmentStartingNum 4, fragmentsInSubmessage 2, fragmentSize 2
    // and sampleSize 4.
    EXPECT_EQ(Bytes(body.begin(), body.begin() + 4), bytes({0, 0, 28, 0}));
    // Bytes 20..31 hold those fragment fields: 11 as 32 bits, 2 and 4 as 16 bits, 100 as 32 bits.
    EXPECT_EQ(Bytes(body.begin() + 20, body.begin() + 32),
              bytes({11, 0, 0, 0, 2, 0, 4, 0, 100, 0, 0, 0}));
    EXPECT_EQ(DataFragSubmessage::read_body(slice(body), 0x01), f);

    Bytes off24 = body;
    // Any value but 28 is refused while Q is clear; 24 would point into the fragment header.
    off24[2] = 24;
    EXPECT_EQ(
        DataFragSubmessage::read_body(slice(off24), 0x01).error(),
        WireError::value_out_of_range("DATA_FRAG.octetsToInlineQos must equal 28 when Q=false"));
    // 0x03 adds Q, which this reader refuses outright instead of parsing a QoS list.
    EXPECT_EQ(DataFragSubmessage::read_body(slice(body), 0x03).error(),
              WireError::unsupported("DATA_FRAG with inline_qos"));
    // Key and the two unassigned bits are carried through.
    auto flagged = DataFragSubmessage::read_body(slice(body), 0x01 | 0x04 | 0x08 | 0x10);
    ASSERT_TRUE(flagged.has_value());
    EXPECT_TRUE(flagged->key_flag && flagged->non_standard_flag && flagged->flag_0x10);
    Bytes again;
    // 0x1D is E plus the three carried bits, so each survives a decode and re-encode.
    EXPECT_EQ(flagged->write_body(again), 0x1D);
}

TEST(Gap, OptionalPartsFollowTheirFlags) {
    GapSubmessage g;
    g.reader_id = READER;
    g.writer_id = WRITER;
    g.gap_start = 3;
    g.gap_list = SequenceNumberSet::from_missing(5, {5});
    g.group_info = GapGroupInfo{10, 12};
    g.filtered_count = 2;
    Bytes body;
    // E, then 0x04 for group_info and 0x08 for filtered_count.
    EXPECT_EQ(g.write_body(body), 0x01 | 0x04 | 0x08);
    // 16 for ids and gapStart, 16 for gapList (base 8, numBits 4, one bitmap word holding 5), 16
    // for the two group numbers, 4 for the filtered count.
    EXPECT_EQ(body.size(), 16u + 16u + 16u + 4u);
    EXPECT_EQ(GapSubmessage::read_body(body, 0x0D), g);

    Bytes no_count(body.begin(), body.end() - 4);
    // The 4-byte count is needed at offset 48; below, the 16-byte group pair is needed at offset
    // 32.
    EXPECT_EQ(GapSubmessage::read_body(no_count, 0x0D).error(), WireError::unexpected_eof(4, 48));
    Bytes no_pair(body.begin(), body.begin() + 40);
    EXPECT_EQ(GapSubmessage::read_body(no_pair, 0x0D).error(), WireError::unexpected_eof(16, 32));
    // With only E both optional parts are skipped although their bytes are present.
    auto bare = GapSubmessage::read_body(body, 0x01);
    ASSERT_TRUE(bare.has_value());
    EXPECT_FALSE(bare->group_info || bare->filtered_count);
    EXPECT_EQ(bare->gap_list.members(), (std::vector<SequenceNumber>{5}));
}

TEST(InfoReply, LocatorCountsAreCheckedAgainstTheBody) {
    InfoReplySubmessage r;
    r.unicast_locator_list = {Locator::udpv4({127, 0, 0, 1}, 7411)};
    r.multicast_locator_list = std::vector<Locator>{Locator::udpv4({239, 255, 0, 1}, 7401),
                                                    Locator::udpv4({239, 255, 0, 2}, 7401)};
    Bytes body;
    // E plus M, set because a multicast list is present.
    EXPECT_EQ(r.write_body(body), 0x03);
    EXPECT_EQ(InfoReplySubmessage::read_body(body, 0x03), r);

    const auto exceeds = WireError::value_out_of_range("InfoReply.locatorList length exceeds body");
    // A 4-byte body declaring 0x7FFFFFFF unicast locators must fail the length check; 0x01 leaves
    // the multicast list out.
    Bytes lying = bytes({0xFF, 0xFF, 0xFF, 0x7F});
    EXPECT_EQ(InfoReplySubmessage::read_body(lying, 0x01).error(), exceeds);
    Bytes bad_kind = body;
    // Byte 4, right after the 4-byte count, is the low byte of the first locator's kind; kind 3 is
    // rejected.
    bad_kind[4] = 3;
    EXPECT_EQ(InfoReplySubmessage::read_body(bad_kind, 0x03).error(),
              WireError::unsupported_locator_kind(3));
}

// Every record with all its optional parts, as (id, flags, body) written by write_body.
struct Encoded {
    const char* name;
    // Submessage id, which read_any uses to choose the reader.
    std::uint8_t id;
    // The flags write_body returned, handed back to the reader unchanged.
    std::uint8_t flags;
    Bytes body;
};

// One Encoded per submessage type with every optional part filled, so the sweep covers each type's
// longest layout.
std::vector<Encoded> full_records() {
    std::vector<Encoded> out;
    // The requires check dereferences writers whose result has has_value and takes the flag byte
    // directly from the others.
    auto add = [&](const char* name, std::uint8_t id, auto&& record) {
        Bytes body;
        std::uint8_t flags;
        if constexpr (requires { record.write_body(body).has_value(); }) {
            flags = *record.write_body(body);
        } else {
            flags = record.write_body(body);
        }
        out.push_back({name, id, flags, std::move(body)});
    };
    DataSubmessage data;
    data.writer_sn = 9;
    data.inline_qos.emplace();
    data.inline_qos->push(0x0070, Bytes(16, 7));
    add("DATA", submessage_id::DATA, data);  // no payload: every prefix cuts the head or QoS
    DataFragSubmessage frag;
    frag.fragment_starting_num = 1;
    add("DATA_FRAG", submessage_id::DATA_FRAG, frag);
    HeartbeatSubmessage hb;
    // Two writer prefixes make the writerSet count nonzero, so prefixes can end inside the set.
    hb.group_info = HeartbeatGroupInfo{1, 2, 3, {GuidPrefix{}, GuidPrefix{}}};
    add("HEARTBEAT", submessage_id::HEARTBEAT, hb);
    add("HEARTBEAT_FRAG", submessage_id::HEARTBEAT_FRAG, HeartbeatFragSubmessage{});
    AckNackSubmessage an;
    // From base 1, members 1, 40 and 70 are bits 0, 39 and 69, so the bitmap needs at least three
    // 32-bit words.
    an.reader_sn_state = SequenceNumberSet::from_missing(1, {1, 40, 70});
    add("ACKNACK", submessage_id::ACKNACK, an);
    NackFragSubmessage nf;
    // 36 from base 3 is bit 33, in the second bitmap word.
    nf.fragment_number_state = FragmentNumberSet::from_missing(3, {3, 36});
    add("NACK_FRAG", submessage_id::NACK_FRAG, nf);
    GapSubmessage gap;
    gap.gap_list = SequenceNumberSet::from_missing(4, {4, 5});
    gap.group_info = GapGroupInfo{1, 2};
    gap.filtered_count = 1;
    add("GAP", submessage_id::GAP, gap);
    add("INFO_SRC", submessage_id::INFO_SRC,
        InfoSource{{2, 5}, VENDOR_ID_HALVORA, GuidPrefix{{9}}});
    InfoReplySubmessage reply;
    reply.unicast_locator_list = {Locator::udpv4({127, 0, 0, 1}, 1)};
    reply.multicast_locator_list = std::vector<Locator>{Locator::udpv4({239, 0, 0, 1}, 2)};
    add("INFO_REPLY", submessage_id::INFO_REPLY, reply);
    add("INFO_TS", submessage_id::INFO_TS, InfoTimestamp{Time{1, 2}});
    // Every optional field is set, so each flag-controlled part appears in the body.
    HeaderExtension he;
    he.message_length = 100;
    he.timestamp = Time{3, 4};
    he.uextension4 = std::array<std::uint8_t, 4>{1, 2, 3, 4};
    he.wextension8 = std::array<std::uint8_t, 8>{};
    he.checksum = std::array<std::uint8_t, 16>{0xAB};
    he.parameters.emplace();
    he.parameters->push(0x0005, bytes({1, 2, 3, 4}));
    add("HEADER_EXTENSION", submessage_id::HEADER_EXTENSION, he);
    return out;
}

// Decodes a body the way decode_datagram dispatches it, for the sweep below.
WireResult<ParsedSubmessage> read_any(std::uint8_t id, std::uint8_t flags, const Bytes& body) {
    // Turns a typed result into the ParsedSubmessage variant, forwarding any error unchanged.
    auto wrap = [](auto r) -> WireResult<ParsedSubmessage> {
        if (!r) return unexpected(r.error());
        return ParsedSubmessage(std::move(*r));
    };
    switch (id) {
        case submessage_id::DATA:
            // DATA and DATA_FRAG take a shared slice so their payload can refer to the body's
            // buffer; the other readers take the bytes directly.
            return wrap(DataSubmessage::read_body(slice(body), flags));
        case submessage_id::DATA_FRAG:
            return wrap(DataFragSubmessage::read_body(slice(body), flags));
        case submessage_id::HEARTBEAT:
            return wrap(HeartbeatSubmessage::read_body(body, flags));
        case submessage_id::HEARTBEAT_FRAG:
            return wrap(HeartbeatFragSubmessage::read_body(body, flags));
        case submessage_id::ACKNACK:
            return wrap(AckNackSubmessage::read_body(body, flags));
        case submessage_id::NACK_FRAG:
            return wrap(NackFragSubmessage::read_body(body, flags));
        case submessage_id::GAP:
            return wrap(GapSubmessage::read_body(body, flags));
        case submessage_id::INFO_SRC:
            return wrap(InfoSource::read_body(body, flags));
        case submessage_id::INFO_REPLY:
            return wrap(InfoReplySubmessage::read_body(body, flags));
        case submessage_id::INFO_TS:
            return wrap(InfoTimestamp::read_body(body, flags));
        case submessage_id::HEADER_EXTENSION:
            return wrap(HeaderExtension::decode_body(body, flags));
        default:
            // An id with no case fails, so a type added to full_records without a case here fails
            // the whole-body assertion.
            return unexpected(WireError::unsupported("no reader"));
    }
}

// For each record: decode the whole body with its written flags, re-encode and compare, then
// decode every shorter prefix.
TEST(SubmessageBodies, EveryProperPrefixFailsAndTheWholeBodyRoundTrips) {
    for (const auto& e : full_records()) {
        SCOPED_TRACE(e.name);
        auto whole = read_any(e.id, e.flags, e.body);
        ASSERT_TRUE(whole.has_value()) << whole.error().message();
        // Re-encoding the decoded record gives the same bytes.
        Bytes again;
        // A type with no write_body writes nothing, leaving again empty, so the byte comparison
        // below fails for it.
        std::visit(
            [&](const auto& r) {
                if constexpr (requires { r.write_body(again).has_value(); }) {
                    EXPECT_EQ(*r.write_body(again), e.flags);
                } else if constexpr (requires { r.write_body(again); }) {
                    EXPECT_EQ(r.write_body(again), e.flags);
                }
            },
            *whole);
        EXPECT_EQ(again, e.body);
        // len runs from 0 to size - 1, so the empty body is tried and the full body is not.
        for (std::size_t len = 0; len < e.body.size(); ++len) {
            Bytes prefix(e.body.begin(), e.body.begin() + static_cast<std::ptrdiff_t>(len));
            auto r = read_any(e.id, e.flags, prefix);
            EXPECT_FALSE(r.has_value()) << "prefix of " << len << " bytes decoded";
        }
    }
}

TEST(SubmessageBodies, BigEndianBodiesReadLikeTheirLittleEndianTwins) {
    // HEARTBEAT writer 0x000003c2, 1..0x100000002, count 5, big-endian (E clear).
    Bytes hb_be = bytes({0x00, 0x00, 0x03, 0xC7, 0x00, 0x00, 0x03, 0xC2,  // ids are never swapped
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // firstSN
                         0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,  // lastSN
                         0x00, 0x00, 0x00, 0x05});
    // 0x02 is F with E clear, so multi-byte fields are read big-endian.
    auto hb = HeartbeatSubmessage::read_body(hb_be, 0x02);
    ASSERT_TRUE(hb.has_value());
    EXPECT_EQ(hb->writer_id, ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER);
    EXPECT_EQ(hb->reader_id, ENTITYID_SEDP_BUILTIN_PUBLICATIONS_READER);
    // lastSN is high word 1, low word 2.
    EXPECT_EQ(hb->last_sn, 0x100000002LL);
    EXPECT_EQ(hb->count, 5u);
    EXPECT_TRUE(hb->final_flag);
    Bytes hb_le;
    // write_body sets E and writes little-endian, so reading with E and F gives an equal record.
    hb->write_body(hb_le);
    EXPECT_EQ(HeartbeatSubmessage::read_body(hb_le, 0x03), hb);

    // DATA with big-endian inline QoS.
    Bytes data_be = bytes({0x00, 0x00, 0x00, 0x10, 0,    0,    0,    0,    0,    0, 1,
                           3,    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07,  // writerSN 7
                           0x00, 0x71, 0x00, 0x04, 0,    0,    0,    1,           // STATUS_INFO
                           0x00, 0x01, 0x00, 0x00,                                // sentinel
                           0x00, 0x00, 0x00, 0x00});                              // CDR_BE header
    // 0x06 is Q and D with E clear; octetsToInlineQos 00 10 reads as 16 big-endian and the
    // writerId is 00 00 01 03.
    auto d = DataSubmessage::read_body(slice(data_be), 0x06);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->writer_sn, 7);
    // The parameter id and length are read big-endian, but the value bytes stay as sent.
    EXPECT_EQ(d->inline_qos->find(0x0071)->value, bytes({0, 0, 0, 1}));
    // The 4 bytes after the sentinel form the payload.
    EXPECT_EQ(d->serialized_payload.size(), 4u);

    Bytes ts_be = bytes({0x00, 0x00, 0x00, 0x01, 0x80, 0x00, 0x00, 0x00});
    // With E clear, seconds 1 and fraction 0x80000000 are read big-endian.
    EXPECT_EQ(InfoTimestamp::read_body(ts_be, 0x00)->timestamp, (Time{1, 0x80000000u}));
    // With 0x02 an empty body is accepted and no timestamp is held.
    EXPECT_EQ(InfoTimestamp::read_body({}, 0x02)->timestamp, std::nullopt);
}

TEST(SubmessageBodies, ShortBodiesFailWithTheStatedMinimum) {
    // Pairs a reader with the byte count it must report when its body is too short.
    struct Case {
        const char* name;
        std::function<WireResult<void>(const Bytes&)> read;
        std::size_t needed;
    };
    // Keeps only success or the error, so every reader fits one std::function type.
    auto as_void = [](auto r) -> WireResult<void> {
        if (!r) return unexpected(r.error());
        return {};
    };
    // needed is each reader's first block at offset 0: DATA 20 = 4 + 8 ids + 8 writerSN, DATA_FRAG
    // 32 = 4 + 28, HEARTBEAT_FRAG 24 = ids, writerSN and two 4-byte fields, and ACKNACK only its 8
    // id bytes.
    const Case cases[] = {
        {"DATA", [&](const Bytes& b) { return as_void(DataSubmessage::read_body(slice(b), 1)); },
         20},
        {"DATA_FRAG",
         [&](const Bytes& b) { return as_void(DataFragSubmessage::read_body(slice(b), 1)); }, 32},
        {"HEARTBEAT", [&](const Bytes& b) { return as_void(HeartbeatSubmessage::read_body(b, 1)); },
         28},
        {"HEARTBEAT_FRAG",
         [&](const Bytes& b) { return as_void(HeartbeatFragSubmessage::read_body(b, 1)); }, 24},
        {"ACKNACK", [&](const Bytes& b) { return as_void(AckNackSubmessage::read_body(b, 1)); }, 8},
        {"NACK_FRAG", [&](const Bytes& b) { return as_void(NackFragSubmessage::read_body(b, 1)); },
         28},
        {"GAP", [&](const Bytes& b) { return as_void(GapSubmessage::read_body(b, 1)); }, 16},
        {"INFO_SRC", [&](const Bytes& b) { return as_void(InfoSource::read_body(b, 1)); }, 20},
        {"INFO_TS", [&](const Bytes& b) { return as_void(InfoTimestamp::read_body(b, 1)); }, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Zero-filled and one byte short; every needed is positive, so needed - 1 cannot wrap.
        Bytes one_short(c.needed - 1, 0);
        // Each error reports offset 0, so every reader checks its first block's length before
        // decoding any field.
        EXPECT_EQ(c.read(one_short).error(), WireError::unexpected_eof(c.needed, 0));
    }
}

}  // namespace
}  // namespace halvora::rtps
