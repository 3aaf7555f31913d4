/*
 * Exercises ReliableReader directly, with no link in between: the helpers build DATA, HEARTBEAT,
 * GAP and DATA_FRAG submessages carrying the harness's fixed entity ids, and each test feeds them
 * to a reader matched with the single writer from reader_config. The tests then check the
 * delivered samples, the reader's counters and writer state, and what tick_outbound sends (ACKNACK
 * and NACK_FRAG). The table-driven tests build a fresh reader for each case, so no case sees
 * another's state. Because data() puts the sequence number in the payload, a check on payload
 * bytes proves which stored change was handed over.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/assert.hpp"
#include "reliable_harness.hpp"

using namespace halvora;
using namespace halvora::rtps;
using namespace halvora::rtps::testing;
using namespace std::chrono_literals;

namespace {

// HV_ENFORCE stops the test run on a config that create refuses, so a test that expects a refusal
// calls create itself (see RefusesAConfigurationThatCannotAssemble).
ReliableReader make_reader(ReliableReaderConfig c = reader_config(1)) {
    auto r = ReliableReader::create(std::move(c));
    HV_ENFORCE(r.has_value(), "test reader config");
    return std::move(*r);
}

DataSubmessage data(SequenceNumber sn, std::uint8_t fill = 0) {
    DataSubmessage d;
    d.reader_id = READER_ENTITY;
    d.writer_id = WRITER_ENTITY;
    d.writer_sn = sn;
    // Eight bytes of fill, or of the low byte of sn when fill is 0: data(3) carries eight 0x03
    // bytes, which DeliversInSequenceOrderExactlyOnce compares against the delivered sequence
    // number.
    d.serialized_payload = common::SharedSlice(
        common::share_bytes(common::Bytes(8, fill ? fill : static_cast<std::uint8_t>(sn))));
    return d;
}

HeartbeatSubmessage heartbeat(SequenceNumber first, SequenceNumber last, bool final_flag = false) {
    HeartbeatSubmessage hb;
    hb.reader_id = READER_ENTITY;
    hb.writer_id = WRITER_ENTITY;
    hb.first_sn = first;
    hb.last_sn = last;
    hb.final_flag = final_flag;
    return hb;
}

GapSubmessage gap(SequenceNumber start, SequenceNumber base,
                  std::vector<SequenceNumber> bits = {}) {
    GapSubmessage g;
    g.reader_id = READER_ENTITY;
    g.writer_id = WRITER_ENTITY;
    g.gap_start = start;
    // The list runs from base with the given numbers set, so gap(3, 5, {5}) covers 3..4 as a range
    // plus 5 as a bit, and gap(1, 4) covers 1..3 with an empty bitmap.
    g.gap_list = SequenceNumberSet::from_missing(base, bits);
    return g;
}

DataFragSubmessage frag(SequenceNumber sn, FragmentNumber start, std::uint16_t fragment_size,
                        std::uint32_t sample_size, std::size_t data_len) {
    DataFragSubmessage f;
    f.reader_id = READER_ENTITY;
    f.writer_id = WRITER_ENTITY;
    f.writer_sn = sn;
    f.fragment_starting_num = start;
    // One fragment per submessage, numbered from 1, filled with 0x5A; frag(1, 1, 100, 250, 100) is
    // the first of three fragments (100 + 100 + 50 bytes) of a 250-byte sample.
    f.fragments_in_submessage = 1;
    f.fragment_size = fragment_size;
    f.sample_size = sample_size;
    f.fragments = common::SharedSlice(common::share_bytes(common::Bytes(data_len, 0x5A)));
    return f;
}

std::vector<SequenceNumber> sns(const std::vector<DeliveredSample>& d) {
    std::vector<SequenceNumber> out;
    for (const DeliveredSample& s : d)
        out.push_back(s.sequence_number);
    return out;
}

// The ACKNACKs among a tick's messages, decoded.
std::vector<AckNackSubmessage> acknacks(ReliableReader& r, common::Instant now) {
    // A failed tick counts as a test failure and yields no ACKNACKs, so the caller's size checks
    // still run.
    auto out = r.tick_outbound(now);
    EXPECT_TRUE(out.has_value());
    return out ? all_of<AckNackSubmessage>(*out) : std::vector<AckNackSubmessage>{};
}

using Sns = std::vector<SequenceNumber>;

}  // namespace

TEST(ReliableReader, RefusesAConfigurationThatCannotAssemble) {
    ReliableReaderConfig c = reader_config(1);
    // A reader that may hold no partial sample could never deliver a fragmented one, so create
    // must refuse the config rather than build it.
    c.assembler_limits.max_pending_sns = 0;
    auto r = ReliableReader::create(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().what,
              "assembler_caps.max_pending_sns must be > 0; use a Best-Effort reader or increase "
              "the cap to actually accept fragmented samples");
}

TEST(ReliableReader, NextDeadlineIsWhenTheOwedResponseGoesOut) {
    // Each state is reached on a reader matched with one writer and a 50 ms response delay,
    // whose preemptive ACKNACK has gone out at 1 s. Before the deadline tick_outbound sends
    // nothing; at it, exactly what was owed; after it the deadline has moved on.
    const Guid second_writer{prefix_of(2), WRITER_ENTITY};
    // reach drives a fresh reader into the state under test; deadline is the expected
    // next_deadline as an offset from the start; sends lists the submessage kinds expected at that
    // deadline, without INFO_TS and INFO_DST.
    struct Case {
        const char* name;
        std::function<void(ReliableReader&)> reach;
        std::optional<common::Duration> deadline;  // none: nothing owed
        std::vector<std::string> sends;
    };
    // Worked deadlines: a HEARTBEAT handled at 2 s plus the 50 ms delay gives 2050 ms. A final
    // HEARTBEAT 1..0 announces nothing, so nothing is owed. A partial sample at 3 s owes a
    // NACK_FRAG and an ACKNACK at 3050 ms. With two writers, heartbeats at 3 s and 2 s give 3050
    // and 2050 ms: the earlier is reported and only its ACKNACK goes out.
    const Case cases[] = {
        {"nothing owed", [](ReliableReader&) {}, std::nullopt, {}},
        {"a HEARTBEAT at 2 s",
         [](ReliableReader& r) {
             (void)r.handle_heartbeat(writer_guid(), heartbeat(1, 2), at(2s));
         },
         2050ms,
         {"AckNack"}},
        {"a final HEARTBEAT, nothing missing",
         [](ReliableReader& r) {
             (void)r.handle_heartbeat(writer_guid(), heartbeat(1, 0, true), at(2s));
         },
         std::nullopt,
         {}},
        {"a final HEARTBEAT announcing missing changes",
         [](ReliableReader& r) {
             (void)r.handle_heartbeat(writer_guid(), heartbeat(1, 3, true), at(2s));
         },
         2050ms,
         {"AckNack"}},
        {"a sample partly reassembled at 3 s",
         [](ReliableReader& r) {
             (void)r.handle_data_frag(writer_guid(), frag(1, 1, 100, 250, 100), std::nullopt,
                                      at(3s));
         },
         3050ms,
         {"NackFrag", "AckNack"}},
        {"a new writer matched",
         [&](ReliableReader& r) {
             // Same locator as the first writer but a different prefix, so the reader matches a
             // second, distinct writer.
             WriterProxy p = proxy_for_writer();
             p.remote_writer_guid = second_writer;
             r.add_writer_proxy(p);
         },
         50ms,
         {"AckNack"}},
        {"two writers owed, the earlier first",
         [&](ReliableReader& r) {
             WriterProxy p = proxy_for_writer();
             p.remote_writer_guid = second_writer;
             r.add_writer_proxy(p);
             (void)r.tick_outbound(at(1s));
             (void)r.handle_heartbeat(writer_guid(), heartbeat(1, 2), at(3s));
             (void)r.handle_heartbeat(second_writer, heartbeat(1, 2), at(2s));
         },
         2050ms,
         {"AckNack"}},
        {"the owing writer removed",
         [](ReliableReader& r) {
             (void)r.handle_heartbeat(writer_guid(), heartbeat(1, 2), at(2s));
             r.remove_writer_proxy(writer_guid());
         },
         std::nullopt,
         {}},
    };
    // Each case gets its own reader with a 50 ms response delay and a 1000-byte sample cap, which
    // the 250-byte fragmented sample fits.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReliableReaderConfig config = reader_config(1);
        config.heartbeat_response_delay = 50ms;
        config.assembler_limits.max_sample_size = 1000;
        ReliableReader r = make_reader(config);
        // Sending the preemptive ACKNACK first leaves only what the case itself made owed.
        ASSERT_EQ(acknacks(r, at(1s)).size(), 1u);  // the preemptive one
        c.reach(r);
        const std::optional<common::Instant> deadline = r.next_deadline();
        ASSERT_EQ(deadline.has_value(), c.deadline.has_value());
        if (!deadline) {
            // With nothing owed, even a tick an hour later must send nothing.
            EXPECT_TRUE(r.tick_outbound(at(1h))->empty());
            continue;
        }
        EXPECT_EQ(*deadline, at(*c.deadline));
        // One nanosecond early sends nothing and, per the next check, leaves the deadline
        // unchanged.
        EXPECT_TRUE(r.tick_outbound(*deadline - 1ns)->empty());
        EXPECT_EQ(r.next_deadline(), deadline);
        auto out = r.tick_outbound(*deadline);
        ASSERT_TRUE(out);
        EXPECT_EQ(submessage_kinds(*out), c.sends);
        const std::optional<common::Instant> next = r.next_deadline();
        // After the owed message goes out the deadline must disappear or move later, or a
        // scheduler that wakes at it would send again at the same instant.
        EXPECT_TRUE(!next || *next > *deadline);
    }
}

TEST(ReliableReader, DeliversInSequenceOrderExactlyOnce) {
    struct Step {
        // For 'h', a and b are firstSN and lastSN; for 'g', a is gap_start and b the bitmap base.
        // delivered is what that one call must return.
        char kind;  // 'd' DATA, 'h' HEARTBEAT first..last, 'g' GAP start..base (+ bit)
        SequenceNumber a;
        SequenceNumber b;
        Sns delivered;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Traces: in "heartbeat firstSN 5", 1 and 2 are delivered and 6 is held; HEARTBEAT 5..6 gives
    // up 3 and 4, so DATA 5 releases 5 and 6 and a late 3 is dropped. In "releases held changes",
    // 3 and 5 are held; HEARTBEAT 4..5 gives up 1..3, which hands over the received 3. In "GAP
    // over a held change", GAP 1..3 still delivers the 2 that was received.
    const Case cases[] = {
        {"1, 3, 2", {{'d', 1, 0, {1}}, {'d', 3, 0, {}}, {'d', 2, 0, {2, 3}}}},
        {"duplicates",
         {{'d', 1, 0, {1}},
          {'d', 1, 0, {}},
          {'d', 3, 0, {}},
          {'d', 3, 0, {}},
          {'d', 2, 0, {2, 3}},
          {'d', 2, 0, {}}}},
        {"heartbeat firstSN 5 skips 3 and 4",
         {{'d', 1, 0, {1}},
          {'d', 2, 0, {2}},
          {'d', 6, 0, {}},
          {'h', 5, 6, {}},
          {'d', 5, 0, {5, 6}},
          {'d', 3, 0, {}}}},
        {"heartbeat releases held changes below firstSN",
         {{'d', 3, 0, {}}, {'d', 5, 0, {}}, {'h', 4, 5, {3}}, {'d', 4, 0, {4, 5}}}},
        {"GAP 3..4 plus bit 5",
         {{'d', 1, 0, {1}},
          {'d', 2, 0, {2}},
          {'h', 1, 6, {}},
          {'g', 3, 5, {}},
          {'d', 6, 0, {6}},
          {'d', 5, 0, {}}}},
        {"GAP waits for the heartbeat to announce the range",
         {{'g', 1, 3, {}}, {'d', 3, 0, {}}, {'h', 1, 3, {3}}}},
        {"GAP over a held change still delivers it",
         {{'h', 1, 4, {}}, {'d', 2, 0, {}}, {'g', 1, 4, {2}}, {'d', 4, 0, {4}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReliableReader r = make_reader();
        for (const Step& s : c.steps) {
            std::vector<DeliveredSample> got;
            if (s.kind == 'd') got = r.handle_data(writer_guid(), data(s.a), std::nullopt);
            if (s.kind == 'h') got = r.handle_heartbeat(writer_guid(), heartbeat(s.a, s.b), at(0s));
            if (s.kind == 'g') {
                // Only the "GAP 3..4 plus bit 5" case uses base 5, so only it adds the bit.
                got = r.handle_gap(writer_guid(), s.b == 5 ? gap(s.a, s.b, {5}) : gap(s.a, s.b));
            }
            EXPECT_EQ(sns(got), s.delivered) << s.kind << " " << s.a;
            for (const DeliveredSample& d : got) {
                EXPECT_EQ(d.writer_guid, writer_guid());
                // The first payload byte equals the sequence number, so each delivered sample is
                // shown to carry its own payload.
                EXPECT_EQ(d.payload.view()[0], static_cast<std::uint8_t>(d.sequence_number));
            }
        }
    }
}

TEST(ReliableReader, AnswersHeartbeatsOnlyWhenSomethingIsOwed) {
    struct Case {
        const char* name;
        Sns received;
        SequenceNumber first;
        SequenceNumber last;
        bool final_flag;
        bool answered;
        SequenceNumber base;
        Sns requested;
        bool ack_final;
    };
    // Worked cases: receiving 1 and 3 under a final HEARTBEAT 1..4 requests 2 and 4 from base 2. A
    // non-final HEARTBEAT with nothing missing is still answered, with base 4, an empty set and
    // the final flag. In the last case 11..399 are received, so 10 and 400 are missing; the set
    // from base 10 holds 256 bits, 400 lies beyond them, and only 10 is requested.
    const Case cases[] = {
        {"final, nothing missing", {1, 2, 3}, 1, 3, true, false, 0, {}, false},
        {"not final, nothing missing", {1, 2, 3}, 1, 3, false, true, 4, {}, true},
        {"final, something missing", {1, 3}, 1, 4, true, true, 2, {2, 4}, false},
        {"writer with nothing to offer", {}, 1, 0, false, true, 1, {}, false},
        {"delivered beyond the announced lastSN", {1, 2, 3}, 1, 2, false, true, 4, {}, true},
        {"missing 10 and 400 give 256 bits and only 10", {}, 10, 400, false, true, 10, {10}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReliableReaderConfig config = reader_config(1);
        // Room for the 389 changes 11..399 that stay held while 10 is missing.
        config.max_samples_per_writer = 1024;
        ReliableReader r = make_reader(config);
        (void)acknacks(r, at(0s));  // the preemptive one
        for (SequenceNumber sn : c.received)
            (void)r.handle_data(writer_guid(), data(sn), std::nullopt);
        // The last case is the only one with lastSN 400; this loop fills 11..399 so that just 10
        // and 400 are missing.
        if (c.last == 400) {
            for (SequenceNumber sn = 11; sn < 400; ++sn) {
                (void)r.handle_data(writer_guid(), data(sn), std::nullopt);
            }
        }
        (void)r.handle_heartbeat(writer_guid(), heartbeat(c.first, c.last, c.final_flag), at(1s));
        auto acks = acknacks(r, at(1s));
        ASSERT_EQ(acks.size(), c.answered ? 1u : 0u);
        if (!c.answered) continue;
        EXPECT_EQ(acks[0].reader_sn_state.base, c.base);
        EXPECT_EQ(acks[0].reader_sn_state.members(), c.requested);
        EXPECT_EQ(acks[0].final_flag, c.ack_final);
        if (c.last == 400) {
            EXPECT_EQ(acks[0].reader_sn_state.num_bits, 256u);
        }
    }
}

TEST(ReliableReader, NewWriterGetsAPreemptiveAckNackAddressedToIt) {
    ReliableReader r = make_reader();
    auto out = r.tick_outbound(at(0s));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 1u);
    // The preemptive ACKNACK goes only to the writer's unicast locator, port 7000 on the in-memory
    // link.
    EXPECT_EQ(*(*out)[0].targets, std::vector<Locator>{locator_for(7000)});
    auto decoded = decode_all(*out);
    // INFO_DST comes before the ACKNACK and names the writer's prefix, so the ACKNACK is for that
    // writer alone.
    ASSERT_EQ(decoded[0].submessages.size(), 2u);
    EXPECT_EQ(decoded[0].source, reader_guid(1).prefix);
    EXPECT_TRUE(std::holds_alternative<InfoDestination>(decoded[0].submessages[0]));
    const auto& ack = std::get<AckNackSubmessage>(decoded[0].submessages[1]);
    // Base 1 with no bits: nothing received yet and nothing requested, only a request for a
    // heartbeat.
    EXPECT_EQ(ack.reader_sn_state.base, 1);
    EXPECT_EQ(ack.reader_sn_state.num_bits, 0u);
    EXPECT_FALSE(ack.final_flag);
    EXPECT_EQ(ack.count, 1u);
    EXPECT_EQ(ack.reader_id, READER_ENTITY);
    EXPECT_EQ(ack.writer_id, WRITER_ENTITY);
    EXPECT_TRUE(r.tick_outbound(at(1s))->empty());  // owed once, answered once

    // Re-adding an already matched writer owes a new ACKNACK, and its count continues from 1 to 2.
    r.add_writer_proxy(proxy_for_writer());  // rematching asks again, keeping the state
    auto again = acknacks(r, at(2s));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].count, 2u);
}

TEST(ReliableReader, ResponseDelayHoldsTheAnswer) {
    ReliableReaderConfig c = reader_config(1);
    c.heartbeat_response_delay = 50ms;
    ReliableReader r = make_reader(c);
    // The preemptive ACKNACK goes out at the first tick, 100 ms.
    EXPECT_EQ(acknacks(r, at(100ms)).size(), 1u);
    (void)r.handle_heartbeat(writer_guid(), heartbeat(1, 2), at(200ms));
    // The HEARTBEAT handled at 200 ms with a 50 ms delay is due at 250 ms, so 249 ms is too early.
    EXPECT_TRUE(acknacks(r, at(249ms)).empty());
    EXPECT_TRUE(acknacks(r, at(100ms)).empty());  // a clock going backwards counts as no time
    EXPECT_EQ(acknacks(r, at(250ms)).size(), 1u);
}

TEST(ReliableReader, FragmentsAssembleAndIncompleteOnesAreNacked) {
    ReliableReader r = make_reader();
    (void)r.tick_outbound(at(0s));
    // Fragments 1 and 3 of sn 1 (250 bytes in 100-byte fragments) arrive; fragment 2 is still
    // missing.
    EXPECT_TRUE(
        r.handle_data_frag(writer_guid(), frag(1, 1, 100, 250, 100), Time{7, 0}, at(1s)).empty());
    EXPECT_TRUE(
        r.handle_data_frag(writer_guid(), frag(1, 3, 100, 250, 50), Time{7, 0}, at(1s)).empty());
    auto out = r.tick_outbound(at(1s));
    ASSERT_TRUE(out);
    auto nacks = all_of<NackFragSubmessage>(*out);
    ASSERT_EQ(nacks.size(), 1u);
    EXPECT_EQ(nacks[0].writer_sn, 1);
    // The NACK_FRAG asks exactly for the missing fragment 2.
    EXPECT_EQ(nacks[0].fragment_number_state.members(), (std::vector<FragmentNumber>{2}));
    EXPECT_EQ(nacks[0].count, 1u);
    EXPECT_EQ(all_of<AckNackSubmessage>(*out).size(), 1u);  // the ACKNACK goes with it

    auto got = r.handle_data_frag(writer_guid(), frag(1, 2, 100, 250, 100), Time{8, 0}, at(2s));
    ASSERT_EQ(sns(got), (Sns{1}));
    EXPECT_EQ(got[0].payload.size(), 250u);
    // The source timestamp comes from the fragment that completed the sample (Time{8, 0}), not
    // from the first one (Time{7, 0}).
    EXPECT_EQ(got[0].source_timestamp, (Time{8, 0}));
    // A fragment of a sample already delivered is a duplicate.
    EXPECT_TRUE(
        r.handle_data_frag(writer_guid(), frag(1, 2, 100, 250, 100), std::nullopt, at(2s)).empty());

    // A whole DATA overtaking the fragments of its sample ends the partial one: no NACK_FRAG.
    EXPECT_TRUE(
        r.handle_data_frag(writer_guid(), frag(3, 1, 100, 250, 100), std::nullopt, at(3s)).empty());
    // The whole DATA for sn 3 replaces its partial assembly, but it is held because 2 has not
    // arrived.
    EXPECT_TRUE(r.handle_data(writer_guid(), data(3), std::nullopt).empty());  // 2 is missing
    // Completing sn 3 by DATA leaves no partial sample, so the next tick has no NACK_FRAG to send.
    EXPECT_FALSE(r.writer_state(writer_guid())->assembler.has_pending());
    auto after = r.tick_outbound(at(3s));
    ASSERT_TRUE(after);
    EXPECT_TRUE(all_of<NackFragSubmessage>(*after).empty());
    EXPECT_EQ(sns(r.handle_data(writer_guid(), data(2), std::nullopt)), (Sns{2, 3}));
}

TEST(ReliableReader, KeyOnlyDataIsIrrelevantAndDisposeIsDelivered) {
    ReliableReader r = make_reader();
    DataSubmessage key_only = data(1);
    key_only.key_flag = true;
    // A key-only DATA without inline QoS carries no sample: nothing is handed over, yet delivered
    // advances to 1 as if sn 1 were irrelevant.
    EXPECT_TRUE(r.handle_data(writer_guid(), key_only, std::nullopt).empty());
    EXPECT_EQ(r.writer_state(writer_guid())->delivered, 1);

    DataSubmessage dispose = data(2);
    dispose.key_flag = true;
    ParameterList qos;
    // Inline QoS parameter 0x0071 carries the status value 3, which the test expects to come out
    // as DisposedUnregistered.
    qos.push(0x0071, common::Bytes{0, 0, 0, 3});
    common::Bytes hash(16);
    for (std::size_t i = 0; i < hash.size(); ++i)
        hash[i] = static_cast<std::uint8_t>(i);
    // Parameter 0x0070 carries a 16-byte key hash with bytes 0..15; checking byte 15 shows the
    // whole hash was passed through.
    qos.push(0x0070, hash);
    dispose.inline_qos = qos;
    auto got = r.handle_data(writer_guid(), dispose, Time{1, 0});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, ChangeKind::DisposedUnregistered);
    ASSERT_TRUE(got[0].key_hash);
    EXPECT_EQ((*got[0].key_hash)[15], 15);
}

TEST(ReliableReader, FullCacheNeverLosesASample) {
    ReliableReaderConfig c = reader_config(1);
    c.max_samples_per_writer = 2;
    ReliableReader r = make_reader(c);
    (void)r.handle_heartbeat(writer_guid(), heartbeat(1, 4), at(0s));
    for (SequenceNumber sn : {2, 3, 4}) {
        // With 1 missing and room for 2 changes, 2 and 3 are held and 4 is refused, which counts
        // once as cache_full.
        EXPECT_TRUE(r.handle_data(writer_guid(), data(sn), std::nullopt).empty());
    }
    EXPECT_EQ(r.counters().cache_full, 1u);
    // 4 did not fit: it is still missing, and asked for again.
    auto acks = acknacks(r, at(1s));
    ASSERT_EQ(acks.size(), 1u);
    // The refused 4 is still treated as missing, so the ACKNACK requests it together with 1.
    EXPECT_EQ(acks[0].reader_sn_state.members(), (Sns{1, 4}));
    // Receiving 1 releases 1, 2 and 3, which frees room for 4 to be accepted and delivered on
    // arrival.
    EXPECT_EQ(sns(r.handle_data(writer_guid(), data(1), std::nullopt)), (Sns{1, 2, 3}));
    EXPECT_EQ(sns(r.handle_data(writer_guid(), data(4), std::nullopt)), (Sns{4}));
}

TEST(ReliableReader, HostileInputIsCountedAndBounded) {
    ReliableReaderConfig c = reader_config(1);
    c.max_samples_per_writer = 8;
    // The checks below depend on at most 4 pending partial samples and a 4096-byte sample cap.
    c.assembler_limits = {4, 4096, 1024};
    ReliableReader r = make_reader(c);
    const Guid w = writer_guid();

    // Invalid heartbeats change nothing.
    for (auto [first, last] : std::vector<std::pair<SequenceNumber, SequenceNumber>>{
             {10, 5}, {0, 5}, {-3, 5}, {1, -1}, {std::numeric_limits<SequenceNumber>::max(), 0}}) {
        // Each pair breaks a HEARTBEAT rule: firstSN above lastSN + 1, firstSN not positive,
        // lastSN negative, or firstSN at the maximum with lastSN 0. 1..0 is not in the list: it is
        // the valid "nothing to offer".
        EXPECT_TRUE(r.handle_heartbeat(w, heartbeat(first, last), at(0s)).empty());
    }
    EXPECT_EQ(r.counters().invalid_heartbeats, 5u);
    // The initial state, firstSN 1 and lastSN 0, survives all five invalid heartbeats.
    EXPECT_EQ(r.writer_state(w)->first_available, 1);
    EXPECT_EQ(r.writer_state(w)->last_available, 0);

    // Invalid GAPs likewise; a GAP over billions of numbers is one range, not a loop.
    EXPECT_TRUE(r.handle_gap(w, gap(0, 5)).empty());
    EXPECT_TRUE(r.handle_gap(w, gap(3, -1)).empty());
    EXPECT_EQ(r.counters().invalid_gaps, 2u);
    // 2^62: far too many numbers to visit one by one.
    const SequenceNumber huge = SequenceNumber{1} << 62;
    (void)r.handle_gap(w, gap(2, huge, {huge, huge + 255}));
    EXPECT_LE(r.writer_state(w)->irrelevant.range_count(), 3u);
    // A heartbeat announcing them all: delivery jumps to the end of the range at once.
    (void)r.handle_heartbeat(w, heartbeat(1, huge + 10), at(0s));
    EXPECT_EQ(sns(r.handle_data(w, data(1), std::nullopt)), (Sns{1}));
    // After 1 is received, everything through huge is either irrelevant or delivered, so delivered
    // jumps there in one step.
    EXPECT_EQ(r.writer_state(w)->delivered, huge);
    // lastSN is huge + 10, so huge + 1..huge + 10 are missing; huge + 255 lies beyond what was
    // announced.
    EXPECT_EQ(r.writer_state(w)->missing_changes(256).size(), 10u);  // huge + 1 .. huge + 10

    // A heartbeat whose firstSN is near the top skips forward in one step.
    (void)r.handle_heartbeat(w,
                             heartbeat(std::numeric_limits<SequenceNumber>::max(),
                                       std::numeric_limits<SequenceNumber>::max()),
                             at(0s));
    // firstSN at the maximum gives up everything below it, so delivered becomes max - 1 without a
    // loop.
    EXPECT_EQ(r.writer_state(w)->delivered, std::numeric_limits<SequenceNumber>::max() - 1);

    // Fragments: refused ones are counted; partial samples never exceed the pending cap.
    ReliableReader f = make_reader(c);
    (void)f.handle_data_frag(w, frag(1, 1, 0, 100, 0), std::nullopt, at(0s));       // size 0
    (void)f.handle_data_frag(w, frag(1, 1, 100, 5000, 100), std::nullopt, at(0s));  // above cap
    (void)f.handle_data_frag(w, frag(1, 9, 100, 500, 100), std::nullopt, at(0s));   // beyond
    EXPECT_EQ(f.fragment_rejections(), 3u);
    // 100 distinct samples, each left unfinished after its first fragment: the pending count must
    // stay at or below the cap of 4 throughout.
    for (SequenceNumber sn = 1; sn <= 100; ++sn) {
        (void)f.handle_data_frag(w, frag(sn, 1, 100, 4096, 100), std::nullopt, at(0s));
        ASSERT_LE(f.writer_state(w)->assembler.pending().size(), 4u);
    }

    // Data from a writer that is not matched.
    Guid stranger = w;
    // Changing one prefix byte makes a GUID the reader has not matched; both the DATA and the
    // HEARTBEAT from it count as unknown_writer.
    stranger.prefix.bytes[5] = 0x77;
    EXPECT_TRUE(f.handle_data(stranger, data(1), std::nullopt).empty());
    EXPECT_TRUE(f.handle_heartbeat(stranger, heartbeat(1, 1), at(0s)).empty());
    EXPECT_EQ(f.counters().unknown_writer, 2u);
}

TEST(ReliableReader, ReadersShareTheRuntimesReassemblyBudget) {
    // One budget shared by two readers: each partial sample below takes 1000 bytes of the 2000.
    auto budget = std::make_shared<ReassemblyBudget>(2000);
    ReliableReaderConfig c = reader_config(1);
    c.reassembly_budget = budget;
    ReliableReader first = make_reader(c);
    c.reader_guid = reader_guid(2);
    ReliableReader second = make_reader(c);
    const Guid w = writer_guid();

    (void)first.handle_data_frag(w, frag(1, 1, 1000, 3000, 1000), std::nullopt, at(0s));
    (void)second.handle_data_frag(w, frag(1, 1, 1000, 3000, 1000), std::nullopt, at(0s));
    EXPECT_EQ(budget->in_use(), 2000u);
    (void)second.handle_data_frag(w, frag(2, 1, 1000, 3000, 1000), std::nullopt, at(0s));
    // The third partial sample finds the budget used up; the refusal is counted by both the reader
    // and the budget.
    EXPECT_EQ(second.fragment_rejections(), 1u);
    EXPECT_EQ(budget->refusals(), 1u);

    // Unmatching a writer gives back what its partial samples held.
    EXPECT_TRUE(first.remove_writer_proxy(w));
    // Removing the writer from the first reader returns that reader's 1000 bytes.
    EXPECT_EQ(budget->in_use(), 1000u);
    (void)second.handle_data_frag(w, frag(2, 1, 1000, 3000, 1000), std::nullopt, at(0s));
    // The retry of sn 2 now fits, so the rejection count stays at 1.
    EXPECT_EQ(second.fragment_rejections(), 1u);
    EXPECT_TRUE(second.writer_state(w)->assembler.is_pending(2));
    EXPECT_EQ(budget->in_use(), 2000u);
}

TEST(ReliableReader, SkipMissingPassesOverHolesAndDropsLateSamples) {
    ReliableReader r = make_reader();
    // With skip-missing, each newer sample is handed over at once and older late ones are dropped.
    r.set_skip_missing(true);
    EXPECT_EQ(sns(r.handle_data(writer_guid(), data(3), std::nullopt)), (Sns{3}));
    EXPECT_EQ(sns(r.handle_data(writer_guid(), data(7), std::nullopt)), (Sns{7}));
    // 5 is below the 7 already delivered, so it is dropped.
    EXPECT_TRUE(r.handle_data(writer_guid(), data(5), std::nullopt).empty());
    EXPECT_EQ(sns(r.handle_data(writer_guid(), data(8), std::nullopt)), (Sns{8}));
    // The numbers passed over are never asked for.
    (void)r.handle_heartbeat(writer_guid(), heartbeat(1, 8), at(0s));
    auto acks = acknacks(r, at(0s));
    ASSERT_EQ(acks.size(), 1u);
    // The holes 1, 2, 4, 5 and 6 were passed over, so the ACKNACK starts at 9 and requests
    // nothing.
    EXPECT_EQ(acks[0].reader_sn_state.base, 9);
    EXPECT_EQ(acks[0].reader_sn_state.num_bits, 0u);
}
