/*
 * Checks the project's RTPS encoding against tshark as an independent dissector. Each test encodes
 * records into submessages and wraps each list into a message from LOCAL, by default with INFO_DST
 * for PEER. It hands the messages to TsharkCapture as one frame each and expects no findings plus
 * exact field values per frame. Tests skip when tshark or text2pcap is missing. The last test
 * checks that the harness does flag a corrupted message.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "rtps/datagram.hpp"
#include "rtps/message_builder.hpp"
#include "rtps/submessages.hpp"
#include "tshark_helper.hpp"

namespace halvora::rtps {
namespace {

using common::Bytes;
using testing::TsharkCapture;

const GuidPrefix LOCAL{{0x01, 0xF0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA}};
const GuidPrefix PEER{{0x01, 0x10, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA}};
const EntityId USER_WRITER{{0x00, 0x00, 0x12}, 0x02};
const EntityId USER_READER{{0x00, 0x00, 0x12}, 0x07};

// Matches tshark's form: "0x" and the four wire bytes in hex, which is 10 characters plus the
// terminator in buf.
std::string hex_id(const EntityId& id) {
    char buf[11];
    auto w = id.to_wire();
    std::snprintf(buf, sizeof buf, "0x%02x%02x%02x%02x", w[0], w[1], w[2], w[3]);
    return buf;
}

// A message from us, with INFO_DST for the peer, holding the given submessages.
struct Sub {
    std::uint8_t id;
    std::uint8_t flags;
    Bytes body;
};

template <typename Record>
Sub sub(std::uint8_t id, const Record& record) {
    Sub s{id, 0, {}};
    // Some write_body overloads return a result to unwrap, others return the flags directly; the
    // requires expression picks the form at compile time.
    if constexpr (requires { record.write_body(s.body).has_value(); }) {
        s.flags = *record.write_body(s.body);
    } else {
        s.flags = record.write_body(s.body);
    }
    return s;
}

Bytes message(std::vector<Sub> subs, bool info_dst = true) {
    auto targets = std::make_shared<const TargetList>();
    // With info_dst false no destination prefix is given, and the expected rows then show no 0x0e
    // (INFO_DST) id.
    MessageBuilder b(LOCAL, VENDOR_ID_HALVORA, 65000, targets,
                     info_dst ? std::optional(PEER) : std::nullopt);
    for (const auto& s : subs) {
        auto r = b.try_add_submessage(s.id, s.flags, s.body);
        // Any result but Added fails here, so no submessage goes missing from a frame unnoticed.
        EXPECT_EQ(r.kind, MessageBuilder::AddResult::Kind::Added);
    }
    return std::move(b).finish()->bytes;
}

class Tshark : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testing::tshark_available()) GTEST_SKIP() << "tshark or text2pcap not installed";
    }
};

TEST_F(Tshark, ReliabilitySubmessagesDissectCleanlyWithOurFieldValues) {
    HeartbeatSubmessage hb;
    hb.reader_id = USER_READER;
    hb.writer_id = USER_WRITER;
    hb.first_sn = 3;
    // 0x100000007 is 2^32 + 7 = 4294967303, the second seqNumber in the first row.
    hb.last_sn = 0x100000007LL;  // beyond 32 bits: the high word must be read as such
    hb.count = 42;
    hb.final_flag = true;

    AckNackSubmessage an;
    an.reader_id = USER_READER;
    an.writer_id = USER_WRITER;
    // Base 5 with 5, 7 and 40 missing; the expected num_bits of 36 is 40 − 5 + 1.
    an.reader_sn_state = SequenceNumberSet::from_missing(5, {5, 7, 40});
    an.count = 9;

    GapSubmessage gap;
    gap.reader_id = USER_READER;
    gap.writer_id = USER_WRITER;
    gap.gap_start = 3;
    // Base 6 with 6 and 8 missing gives 3 bits (8 − 6 + 1); the row's seqNumber "3,6" is gap_start
    // followed by the base.
    gap.gap_list = SequenceNumberSet::from_missing(6, {6, 8});

    NackFragSubmessage nf;
    nf.reader_id = USER_READER;
    nf.writer_id = USER_WRITER;
    nf.writer_sn = 11;
    // The row expects base32 2 and num_bits 8, that is 9 − 2 + 1.
    nf.fragment_number_state = FragmentNumberSet::from_missing(2, {2, 3, 9});
    nf.count = 4;

    auto capture = TsharkCapture::create({
        message({sub(submessage_id::HEARTBEAT, hb)}),
        message({sub(submessage_id::ACKNACK, an)}),
        message({sub(submessage_id::GAP, gap)}),
        message({sub(submessage_id::NACK_FRAG, nf)}),
    });
    ASSERT_TRUE(capture.has_value()) << capture.error();
    auto findings = capture->findings();
    ASSERT_TRUE(findings.has_value()) << findings.error();
    EXPECT_EQ(*findings, "");

    auto rows = capture->fields({"rtps.sm.id", "rtps.sm.rdEntityId", "rtps.sm.wrEntityId",
                                 "rtps.sm.seqNumber", "rtps.heartbeat_count", "rtps.acknack.count",
                                 "rtps.bitmap.num_bits", "rtps.nack_frag.count",
                                 "rtps.fragment_number.base32", "rtps.fragment_number.num_bits",
                                 "rtps.flag.final", "rtps.guidPrefix.dst"});
    ASSERT_TRUE(rows.has_value()) << rows.error();
    ASSERT_EQ(rows->size(), 4u);
    const std::string reader = hex_id(USER_READER);
    const std::string writer = hex_id(USER_WRITER);
    const std::string peer = to_hex(PEER);
    using Row = std::vector<std::string>;
    // Each row starts with 0x0e, the INFO_DST added by message(); cells are empty where the field
    // is absent from the frame, e.g. the final flag outside HEARTBEAT and ACKNACK.
    EXPECT_EQ((*rows)[0], (Row{"0x0e,0x07", reader, writer, "3,4294967303", "42", "", "", "", "",
                               "", "1", peer}));
    EXPECT_EQ((*rows)[1],
              (Row{"0x0e,0x06", reader, writer, "5", "", "9", "36", "", "", "", "0", peer}));
    EXPECT_EQ((*rows)[2],
              (Row{"0x0e,0x08", reader, writer, "3,6", "", "", "3", "", "", "", "", peer}));
    EXPECT_EQ((*rows)[3],
              (Row{"0x0e,0x12", reader, writer, "11", "", "", "", "4", "2", "8", "", peer}));
}

TEST_F(Tshark, DataAndDataFragDissectCleanlyWithOurFieldValues) {
    DataSubmessage data;
    data.reader_id = ENTITYID_UNKNOWN;
    data.writer_id = USER_WRITER;
    data.writer_sn = 7;
    Bytes payload{0x00, 0x01, 0x00, 0x00};  // CDR_LE
    for (int i = 0; i < 60; ++i)
        payload.push_back(static_cast<std::uint8_t>(i));
    data.serialized_payload = common::SharedSlice(common::share_copy(payload));

    // Starts from data and changes only the sequence number, the key flag, the inline QoS and a
    // short key payload.
    DataSubmessage dispose = data;  // key-only dispose with KEY_HASH and STATUS_INFO
    dispose.writer_sn = 8;
    dispose.key_flag = true;
    dispose.inline_qos.emplace();
    dispose.inline_qos->push(0x0070, Bytes(16, 0xAB));
    dispose.inline_qos->push(0x0071, Bytes{0, 0, 0, 3});
    dispose.serialized_payload =
        common::SharedSlice(common::share_copy(Bytes{0x00, 0x01, 0x00, 0x00, 1, 2, 3, 4}));

    // A 2500-byte sample in fragments of 1024: 1..2 in one submessage, 3 in another.
    Bytes sample(2500);
    // The sample then begins 00 01 00 00, like the DATA payload above.
    sample[1] = 0x01;
    auto shared = common::share_copy(sample);
    DataFragSubmessage f1;
    f1.reader_id = USER_READER;
    f1.writer_id = USER_WRITER;
    f1.writer_sn = 9;
    f1.fragment_starting_num = 1;
    f1.fragments_in_submessage = 2;
    f1.fragment_size = 1024;
    f1.sample_size = 2500;
    // Fragments 1 and 2 are bytes 0 to 2047; fragment 3 holds the remaining 2500 − 2048 = 452
    // bytes.
    f1.fragments = common::SharedSlice(shared, 0, 2048);
    DataFragSubmessage f3 = f1;
    f3.fragment_starting_num = 3;
    f3.fragments_in_submessage = 1;
    f3.fragments = common::SharedSlice(shared, 2048, 452);

    InfoTimestamp ts{Time{1700000000, 0x40000000u}};
    auto capture = TsharkCapture::create({
        message({sub(submessage_id::INFO_TS, ts), sub(submessage_id::DATA, data)}, false),
        message({sub(submessage_id::INFO_TS, ts), sub(submessage_id::DATA, dispose)}),
        message({sub(submessage_id::INFO_TS, ts), sub(submessage_id::DATA_FRAG, f1)}, false),
        message({sub(submessage_id::DATA_FRAG, f3)}),
    });
    ASSERT_TRUE(capture.has_value()) << capture.error();
    auto findings = capture->findings();
    ASSERT_TRUE(findings.has_value()) << findings.error();
    EXPECT_EQ(*findings, "");

    auto rows = capture->fields({"rtps.sm.id", "rtps.sm.rdEntityId", "rtps.sm.wrEntityId",
                                 "rtps.sm.seqNumber", "rtps.data_frag.number",
                                 "rtps.data_frag.num_fragments", "rtps.data_frag.size",
                                 "rtps.data_frag.sample_size", "rtps.param.id",
                                 "rtps.flag.data.serialized_key", "rtps.flag.data_present"});
    ASSERT_TRUE(rows.has_value()) << rows.error();
    ASSERT_EQ(rows->size(), 4u);
    const std::string reader = hex_id(USER_READER);
    const std::string writer = hex_id(USER_WRITER);
    using Row = std::vector<std::string>;
    // There is no INFO_DST here (info_dst is false), so the ids are INFO_TS 0x09 then DATA 0x15;
    // ENTITYID_UNKNOWN shows as 0x00000000.
    EXPECT_EQ((*rows)[0],
              (Row{"0x09,0x15", "0x00000000", writer, "7", "", "", "", "", "", "0", "1"}));
    // The dispose: inline QoS with its sentinel, K without D.
    EXPECT_EQ((*rows)[1], (Row{"0x0e,0x09,0x15", "0x00000000", writer, "8", "", "", "", "",
                               "0x0070,0x0071,0x0001", "1", "0"}));
    // Both DATA_FRAG frames share sequence number 9 and the same fragment and sample sizes; only
    // the starting number and the count differ.
    EXPECT_EQ((*rows)[2],
              (Row{"0x09,0x16", reader, writer, "9", "1", "2", "1024", "2500", "", "", ""}));
    EXPECT_EQ((*rows)[3],
              (Row{"0x0e,0x16", reader, writer, "9", "3", "1", "1024", "2500", "", "", ""}));
}

TEST_F(Tshark, TheHarnessReportsABrokenMessage) {
    Bytes good = message({sub(submessage_id::INFO_TS, InfoTimestamp{Time{1, 2}})});
    Bytes bad = good;
    // The message ends with the 8-byte INFO_TS body, so size − 9 is the last header byte, which is
    // part of its length field.
    bad[bad.size() - 9] = 0x40;  // INFO_TS length 64 in an 8-byte body
    auto capture = TsharkCapture::create({good, bad});
    ASSERT_TRUE(capture.has_value()) << capture.error();
    auto findings = capture->findings();
    ASSERT_TRUE(findings.has_value());
    // Only non-emptiness is asserted, not tshark's wording.
    EXPECT_NE(*findings, "");
}

}  // namespace
}  // namespace halvora::rtps
