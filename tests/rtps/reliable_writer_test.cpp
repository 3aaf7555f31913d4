/*
 * Tests drive a reliable RTPS writer through its public calls and check the datagrams it emits:
 * configuration limits, heartbeat scheduling and flags, repairs driven by ACKNACK and NACK_FRAG,
 * per-reader fragmentation, batching into MTU-bounded messages, inline QoS and per-instance
 * retention. Each test builds a writer from the harness, feeds it writes, acknowledgements and
 * clock instants, and inspects the output with all_of, data_sns and submessage_kinds. Time only
 * advances through the instants passed to tick, so each test controls when a heartbeat or repair
 * falls due. Telemetry counters are read before and after an action and compared as deltas, not as
 * absolute values.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/assert.hpp"
#include "reliable_harness.hpp"
#include "telemetry/protocol_metrics.hpp"

using namespace halvora;
using namespace halvora::rtps;
using namespace halvora::rtps::testing;
using namespace std::chrono_literals;

namespace {

// Unwraps ReliableWriter::create so a test gets a writer by value. HV_ENFORCE halts on a
// configuration the writer rejects, so helpers and tests never continue with an empty result.
ReliableWriter make_writer(ReliableWriterConfig c) {
    auto w = ReliableWriter::create(std::move(c));
    HV_ENFORCE(w.has_value(), "test writer config");
    return std::move(*w);
}

// Deterministic bytes: each byte is seed + 13 * i, wrapped to 8 bits. For example, payload(3, 2)
// is {2, 15, 28}. Different seeds give different contents, which lets a test match a delivered
// payload to the sample that carried it.
common::Bytes payload(std::size_t n, std::uint8_t seed = 1) {
    common::Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(seed + i * 13);
    return b;
}

// ASSERT_TRUE inside a void helper returns only from the helper. The calling test goes on, but
// gtest has already recorded the failure.
void write_n(ReliableWriter& w, int n, std::size_t size = 8) {
    for (int i = 0; i < n; ++i)
        ASSERT_TRUE(w.write_stamped(payload(size), std::nullopt));
}

// A GAP marks gap_start up to gap_list.base - 1 as irrelevant, plus any numbers set in the bitmap.
// Requiring base = start + 1 and no bits pins each GAP to exactly one number: start 1 with base 2
// covers only 1.
std::vector<SequenceNumber> gap_starts(const std::vector<OutboundDatagram>& d) {
    std::vector<SequenceNumber> out;
    for (const GapSubmessage& g : all_of<GapSubmessage>(d)) {
        EXPECT_EQ(g.gap_list.base, g.gap_start + 1);
        EXPECT_EQ(g.gap_list.num_bits, 0u);
        out.push_back(g.gap_start);
    }
    return out;
}

}  // namespace

// Each case is applied twice: once through create and once through set_fragmentation on a
// separate, valid writer. Both paths must accept or reject the same limits with the same message.
TEST(ReliableWriter, ConfigurationChecks) {
    struct Case {
        std::size_t fragment_size;
        std::size_t mtu;
        const char* error;  // nullptr: accepted
    };
    // An MTU of 19 fails and 20 passes, which pins the lower bound at the 20-byte RTPS header. A
    // fragment size of 1 shows that any positive size is accepted.
    const Case cases[] = {
        {0, 1472, "fragment_size must be > 0"},
        {1344, 19, "mtu must accommodate RTPS header"},
        {1344, 20, nullptr},
        {1, 1472, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.fragment_size << "/" << c.mtu);
        ReliableWriterConfig config = writer_config(0);
        config.fragment_size = c.fragment_size;
        config.mtu = c.mtu;
        auto w = ReliableWriter::create(config);
        // This writer always starts valid, so a rejected set_fragmentation can be checked for
        // leaving the earlier fragment size of 1344 in place.
        ReliableWriter ok = make_writer(writer_config(0));
        auto set = ok.set_fragmentation(c.fragment_size, c.mtu);
        if (c.error == nullptr) {
            EXPECT_TRUE(w.has_value());
            EXPECT_TRUE(set.has_value());
            EXPECT_EQ(ok.fragment_size(), c.fragment_size);
        } else {
            ASSERT_FALSE(w.has_value());
            EXPECT_EQ(w.error().what, c.error);
            ASSERT_FALSE(set.has_value());
            EXPECT_EQ(set.error().what, c.error);
            EXPECT_EQ(ok.fragment_size(), 1344u);  // unchanged
        }
    }
}

// With no proxy, a tick has nobody to address and returns nothing.
TEST(ReliableWriter, NoProxiesNoMessagesAndAnEmptyHistoryIsAnnounced) {
    ReliableWriter w = make_writer(writer_config(0));
    EXPECT_TRUE(w.tick(at(0s))->empty());
    w.add_reader_proxy(proxy_for_reader(1));
    // An empty history still heartbeats, first = last + 1, so that the reader stops asking.
    auto empty = all_of<HeartbeatSubmessage>(*w.tick(at(1s)));
    // One proxy yields one HEARTBEAT, and first_sn = 1 with last_sn = 0 describes an empty range.
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].first_sn, 1);
    EXPECT_EQ(empty[0].last_sn, 0);

    // A write with no proxy produces no datagram but still stores the sample, so a proxy added
    // later can be told about it.
    ReliableWriter lonely = make_writer(writer_config(0));
    auto out = lonely.write_stamped(payload(8), std::nullopt);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
    EXPECT_TRUE(lonely.tick(at(1s))->empty());
    EXPECT_EQ(lonely.history().count(), 1u);
    // The heartbeat announcing 1..1 comes in the same instant as the previous empty tick, so
    // adding a proxy does not wait for the period.
    lonely.add_reader_proxy(proxy_for_reader(1));
    auto hbs = all_of<HeartbeatSubmessage>(*lonely.tick(at(1s)));
    ASSERT_EQ(hbs.size(), 1u);
    EXPECT_EQ(hbs[0].first_sn, 1);
    EXPECT_EQ(hbs[0].last_sn, 1);
}

// writer_config(2) gives two proxies, and each gets its own HEARTBEAT. The tick at 1050 ms falls
// before the next period, so nothing is sent.
TEST(ReliableWriter, WithInfoDstATickWithNothingDueSendsNothing) {
    ReliableWriter w = make_writer(writer_config(2));
    w.set_info_dst(true);
    // The empty history is announced, then nothing is due until the next period.
    EXPECT_EQ(submessage_kinds(*w.tick(at(1s))),
              (std::vector<std::string>{"Heartbeat", "Heartbeat"}));
    EXPECT_TRUE(w.tick(at(1050ms))->empty());
    // A new sample does not shorten the period: it is announced only at the next heartbeat time, 2
    // s.
    write_n(w, 1);
    EXPECT_EQ(submessage_kinds(*w.tick(at(2s))),
              (std::vector<std::string>{"Heartbeat", "Heartbeat"}));
    EXPECT_TRUE(w.tick(at(2050ms))->empty());
}

TEST(ReliableWriter, HeartbeatsFollowThePeriodAndProxyChanges) {
    ReliableWriter w = make_writer(writer_config(1));
    write_n(w, 1);
    // Counters are shared telemetry, so the test remembers the value now and checks the increase
    // at the end.
    const auto sent = telemetry::rtps_metrics().heartbeats_sent->get();
    EXPECT_EQ(all_of<HeartbeatSubmessage>(*w.tick(at(1000ms))).size(), 1u);
    EXPECT_TRUE(w.tick(at(1050ms))->empty());
    EXPECT_TRUE(w.tick(at(900ms))->empty());  // a clock going backwards counts as no time
    auto hb = all_of<HeartbeatSubmessage>(*w.tick(at(1100ms)));
    ASSERT_EQ(hb.size(), 1u);
    // count is 2 because the HEARTBEAT at 1000 ms was the first from this writer to this proxy.
    EXPECT_EQ(hb[0].count, 2u);
    EXPECT_FALSE(hb[0].final_flag);
    EXPECT_FALSE(hb[0].liveliness_flag);
    w.add_reader_proxy(proxy_for_reader(2));  // a new proxy heartbeats at once
    EXPECT_EQ(all_of<HeartbeatSubmessage>(*w.tick(at(1101ms))).size(), 2u);
    // Four heartbeats in all: one at 1000 ms, one at 1100 ms and two at 1101 ms, one for each
    // proxy.
    EXPECT_EQ(telemetry::rtps_metrics().heartbeats_sent->get(), sent + 4);
}

TEST(ReliableWriter, NextDeadlineIsWhenTheTickFirstSendsSomething) {
    // Each state is reached on a writer with one proxy, a 100 ms heartbeat period and 100-byte
    // fragments. Before the deadline a tick sends nothing; at it, exactly what was due; after it
    // the deadline has moved on, so a scheduler never spins. "At once" is the runtime's start.
    struct Case {
        const char* name;
        std::function<void(ReliableWriter&)> reach;
        std::optional<common::Duration> deadline;  // none: never due
        std::vector<std::string> sends;
    };
    // Builds a reach step: write samples 1 and 2, announce them at 1 s, then feed the reader's
    // ACKNACK. For example, acked(3, {}) acknowledges both samples, and acked(1, {1}) asks for
    // sample 1 again.
    const auto acked = [](SequenceNumber base, std::vector<SequenceNumber> missing) {
        return [=](ReliableWriter& w) {
            write_n(w, 2);
            ASSERT_TRUE(w.tick(at(1s)));
            w.handle_acknack(reader_guid(1), base, missing);
        };
    };
    const Case cases[] = {
        {"empty history: announced all the same", [](ReliableWriter&) {}, 0s, {"Heartbeat"}},
        {"no proxy",
         [](ReliableWriter& w) {
             w.remove_reader_proxy(reader_guid(1));
             write_n(w, 1);
         },
         std::nullopt,
         {}},
        {"a sample not yet announced", [](ReliableWriter& w) { write_n(w, 1); }, 0s, {"Heartbeat"}},
        {"announced at 1 s",
         [](ReliableWriter& w) {
             write_n(w, 1);
             ASSERT_TRUE(w.tick(at(1s)));
         },
         1100ms,
         {"Heartbeat"}},
        {"everything acknowledged", acked(3, {}), 1100ms, {"Heartbeat"}},
        // A repair asks at once what the reader still misses.
        {"a change requested", acked(1, {1}), 0s, {"Data", "Heartbeat"}},
        {"a change requested that was evicted",
         [](ReliableWriter& w) {
             // With KeepLast of depth 1, writing 2 evicts 1, so the request for 1 can only be
             // answered with a GAP.
             w.set_history_limits(HistoryKind::KeepLast, 1, 1);
             write_n(w, 2);
             ASSERT_TRUE(w.tick(at(1s)));
             w.handle_acknack(reader_guid(1), 1, std::vector<SequenceNumber>{1});
         },
         0s,
         {"Gap", "Heartbeat"}},
        {"a fragment requested",
         [](ReliableWriter& w) {
             // 250 bytes with 100-byte fragments make 3 fragments. The request names fragment 2
             // alone, and the expected output is that DATA_FRAG with no heartbeat.
             write_n(w, 1, 250);
             ASSERT_TRUE(w.tick(at(1s)));
             NackFragSubmessage nack;
             nack.writer_id = WRITER_ENTITY;
             nack.writer_sn = 1;
             nack.fragment_number_state = FragmentNumberSet::from_missing(2, {2});
             w.handle_nackfrag(reader_guid(1), nack);
         },
         0s,
         {"DataFrag"}},
        {"a proxy added after the last heartbeat",
         [](ReliableWriter& w) {
             write_n(w, 1);
             ASSERT_TRUE(w.tick(at(1s)));
             w.add_reader_proxy(proxy_for_reader(2));
         },
         0s,
         {"Heartbeat", "Heartbeat"}},
        {"the last proxy removed",
         [](ReliableWriter& w) {
             write_n(w, 1);
             ASSERT_TRUE(w.tick(at(1s)));
             w.remove_reader_proxy(reader_guid(1));
         },
         std::nullopt,
         {}},
    };
    // Every case starts from the same writer: one proxy, a 100 ms heartbeat period, and 100-byte
    // fragments inside a 300-byte MTU.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReliableWriterConfig config = writer_config(1);
        config.heartbeat_period = 100ms;
        config.fragment_size = 100;
        config.mtu = 300;
        ReliableWriter w = make_writer(config);
        c.reach(w);
        const std::optional<common::Instant> deadline = w.next_deadline();
        ASSERT_EQ(deadline.has_value(), c.deadline.has_value());
        // No deadline means nothing is ever due, so even a tick an hour later must send nothing.
        if (!deadline) {
            EXPECT_TRUE(w.tick(at(1h))->empty());
            continue;
        }
        EXPECT_EQ(*deadline, at(*c.deadline));
        // A deadline at the runtime's start cannot be approached from before, so the early-tick
        // check runs only for later deadlines. A tick 1 ns early must send nothing and leave the
        // deadline where it was.
        if (*deadline > common::Instant{}) {
            EXPECT_TRUE(w.tick(*deadline - 1ns)->empty());
            EXPECT_EQ(w.next_deadline(), deadline);
        }
        auto out = w.tick(*deadline);
        ASSERT_TRUE(out);
        EXPECT_EQ(submessage_kinds(*out), c.sends);
        const std::optional<common::Instant> next = w.next_deadline();
        // After the due tick, the next deadline is absent or strictly later. A scheduler that
        // sleeps until next_deadline therefore never finds the same instant due twice.
        EXPECT_TRUE(!next || *next > *deadline);
    }
}

TEST(ReliableWriter, AckNackDecidesWhatTheNextTickResends) {
    struct Case {
        const char* name;
        SequenceNumber base;
        std::vector<SequenceNumber> requested;
        std::vector<SequenceNumber> resent;
        SequenceNumber highest_acked;
        std::uint64_t rejected;
    };
    // Cases with rejected requests check the counter: with 5 samples written, 9 and 300 are
    // refused (2), and base 1000 counts once while highest_acked is capped at the last written
    // number, 5.
    const Case cases[] = {
        {"base 1, empty set pulls everything", 1, {}, {1, 2, 3, 4, 5}, 0, 0},
        {"base 6, empty set acknowledges all", 6, {}, {}, 5, 0},
        // Samples 3..5 may still be on their way: pulling them on every acknowledgement turned
        // a fast stream into a flood of duplicates.
        {"base 3, empty set acknowledges 1..2 and pulls nothing", 3, {}, {}, 2, 0},
        {"base 3 with two requested", 3, {3, 5}, {3, 5}, 2, 0},
        {"base 0 (a preemptive form) pulls everything", 0, {}, {1, 2, 3, 4, 5}, 0, 0},
        {"requests for never-written numbers", 4, {4, 9, 300}, {4}, 3, 2},
        {"acknowledging beyond what was written", 1000, {}, {}, 5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReliableWriter w = make_writer(writer_config(1));
        write_n(w, 5);
        // Clears the initial announcement so the tick at 10 ms shows only what the ACKNACK caused.
        ASSERT_TRUE(w.tick(at(0s)));  // first heartbeat round out of the way
        const auto acks = telemetry::rtps_metrics().acknacks_received->get();
        w.handle_acknack(reader_guid(1), c.base, c.requested);
        EXPECT_EQ(telemetry::rtps_metrics().acknacks_received->get(), acks + 1);
        auto out = w.tick(at(10ms));
        ASSERT_TRUE(out);
        EXPECT_EQ(data_sns(*out), c.resent);
        // The default history still holds all 5 samples, so no request should turn into a GAP.
        EXPECT_TRUE(gap_starts(*out).empty());
        EXPECT_EQ(w.reader_proxy(reader_guid(1))->highest_acked, c.highest_acked);
        EXPECT_EQ(w.counters().acknack_rejected, c.rejected);
        // Heartbeat after the acknowledgement: firstSN never passes lastSN + 1.
        auto hb = all_of<HeartbeatSubmessage>(*w.tick(at(1s)));
        ASSERT_EQ(hb.size(), 1u);
        // firstSN is highest_acked + 1, but never below 1. For example, base 6 gives highest_acked
        // 5 and firstSN 6 against lastSN 5, while base 0 gives highest_acked 0 and firstSN 1.
        EXPECT_EQ(hb[0].first_sn, std::max<SequenceNumber>(1, c.highest_acked + 1));
        EXPECT_EQ(hb[0].last_sn, 5);
    }
}

TEST(ReliableWriter, AckNackFromAnUnknownReaderIsCountedOnly) {
    ReliableWriter w = make_writer(writer_config(1));
    write_n(w, 3);
    ASSERT_TRUE(w.tick(at(0s)));
    // reader_guid(9) matches no proxy, so both messages only increase the unknown-reader counters
    // and schedule nothing for the tick at 10 ms.
    w.handle_acknack(reader_guid(9), 1, {});
    NackFragSubmessage nack;
    nack.writer_id = WRITER_ENTITY;
    nack.writer_sn = 1;
    w.handle_nackfrag(reader_guid(9), nack);
    EXPECT_EQ(w.counters().acknack_unknown_reader, 1u);
    EXPECT_EQ(w.counters().nackfrag_unknown_reader, 1u);
    EXPECT_TRUE(w.tick(at(10ms))->empty());
}

TEST(ReliableWriter, KeepLastAnswersEvictedRequestsWithGap) {
    ReliableWriterConfig c = writer_config(1);
    c.history_depth = 2;
    ReliableWriter w = make_writer(c);
    write_n(w, 3);
    // A history depth of 2 with three writes has already dropped sample 1.
    EXPECT_FALSE(w.history().contains(1));
    ASSERT_TRUE(w.tick(at(0s)));
    w.handle_acknack(reader_guid(1), 1, std::vector<SequenceNumber>{1, 2});
    auto out = w.tick(at(10ms));
    ASSERT_TRUE(out);
    // Sample 1 is answered with a GAP and sample 2 with its DATA, both in the same tick.
    EXPECT_EQ(gap_starts(*out), (std::vector<SequenceNumber>{1}));
    EXPECT_EQ(data_sns(*out), (std::vector<SequenceNumber>{2}));
}

TEST(ReliableWriter, FragmentsOnlyAboveTheFragmentSize) {
    struct Case {
        std::size_t length;
        std::size_t data;
        std::size_t frags;
    };
    // 100 bytes equals the fragment size and goes as one DATA. 101 needs 2 fragments, and 1000
    // needs exactly 10.
    for (const Case& c : {Case{100, 1, 0}, Case{101, 0, 2}, Case{1000, 0, 10}}) {
        SCOPED_TRACE(c.length);
        ReliableWriterConfig config = writer_config(1);
        config.fragment_size = 100;
        // A 200-byte MTU leaves room for only one 100-byte fragment with its headers, so each
        // fragment travels in its own datagram.
        config.mtu = 200;
        ReliableWriter w = make_writer(config);
        const common::Bytes p = payload(c.length);
        auto out = w.write_stamped(p, Time{5, 6});
        ASSERT_TRUE(out);
        EXPECT_EQ(all_of<DataSubmessage>(*out).size(), c.data);
        auto frags = all_of<DataFragSubmessage>(*out);
        ASSERT_EQ(frags.size(), c.frags);
        // One fragment per message, each with its INFO_TS, reassembling to the payload.
        EXPECT_EQ(all_of<InfoTimestamp>(*out).size(), out->size());
        common::Bytes joined;
        for (std::size_t i = 0; i < frags.size(); ++i) {
            // Fragment numbers start at 1, so fragment i of the vector carries number i + 1.
            EXPECT_EQ(frags[i].fragment_starting_num, i + 1);
            EXPECT_EQ(frags[i].fragments_in_submessage, 1);
            EXPECT_EQ(frags[i].fragment_size, 100);
            EXPECT_EQ(frags[i].sample_size, c.length);
            joined.insert(joined.end(), frags[i].fragments.view().begin(),
                          frags[i].fragments.view().end());
        }
        // Unfragmented cases carry their bytes in the DATA, so there is nothing to join.
        if (c.frags > 0) {
            EXPECT_EQ(joined, p);
        }
    }
}

TEST(ReliableWriter, EncodingLimitsAreErrors) {
    ReliableWriterConfig c = writer_config(1);
    c.fragment_size = 1000;
    c.mtu = 100;
    ReliableWriter small_mtu = make_writer(c);
    // 500 bytes is under the 1000-byte fragment size, so it goes as one DATA, which cannot fit a
    // 100-byte MTU.
    auto r = small_mtu.write_stamped(payload(500), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what, "DATA submessage does not fit into MTU");
    // 1500 bytes is fragmented, but a single 1000-byte fragment still exceeds the MTU.
    r = small_mtu.write_stamped(payload(1500), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what, "DATA_FRAG submessage does not fit into MTU");

    // A large MTU moves the failure from the MTU to the 16-bit length fields of the submessages.
    c.fragment_size = 70000;
    c.mtu = 200000;
    ReliableWriter wide = make_writer(c);
    // 66000 bytes stays under the fragment size, so it goes as one DATA whose body is larger than
    // 65535.
    r = wide.write_stamped(payload(66000), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what, "DATA body exceeds u16::MAX");
    // 70001 bytes is fragmented, and the 70000-byte fragment size itself does not fit in 16 bits.
    r = wide.write_stamped(payload(70001), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what, "fragment_size exceeds u16::MAX");

    // KeepAll with max_samples 1 must refuse a second sample rather than evict the first.
    ReliableWriterConfig full = writer_config(1);
    full.history_kind = HistoryKind::KeepAll;
    full.max_samples = 1;
    ReliableWriter w = make_writer(full);
    ASSERT_TRUE(w.write_stamped(payload(4), std::nullopt));
    r = w.write_stamped(payload(4), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what, "history cache full or duplicate");
    EXPECT_EQ(w.last_sequence_number(), 1);  // the refused write took no number
}

TEST(ReliableWriter, ReaderLimitsOfItsOwnFragmentForThatReaderOnly) {
    ReliableWriterConfig c = writer_config(2);
    c.fragment_size = 100;
    c.mtu = 300;
    ReliableWriter w = make_writer(c);
    // Reader 2 is reached without a network in between: wide messages.
    auto set = w.set_reader_fragmentation(reader_guid(2), 1000, 1200);
    ASSERT_TRUE(set);
    EXPECT_TRUE(*set);
    // Setting limits is reported three ways: true for a matched reader, false for an unknown
    // reader, and an error for invalid limits.
    auto unknown = w.set_reader_fragmentation(reader_guid(9), 1000, 1200);
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown);
    auto bad = w.set_reader_fragmentation(reader_guid(2), 0, 1200);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().what, "fragment_size must be > 0");
    EXPECT_EQ(w.reader_fragmentation(reader_guid(1))->fragment_size, 100u);
    EXPECT_EQ(w.reader_fragmentation(reader_guid(2))->fragment_size, 1000u);
    EXPECT_EQ(w.reader_fragmentation(reader_guid(2))->mtu, 1200u);
    EXPECT_FALSE(w.reader_fragmentation(reader_guid(9)));

    // Selects one reader's datagrams by their first target. The test relies on proxy n being at
    // locator_for(7000 + n).
    auto to_reader = [](const std::vector<OutboundDatagram>& all, std::uint8_t n) {
        std::vector<OutboundDatagram> out;
        for (const OutboundDatagram& d : all) {
            if (d.targets->front() == locator_for(7000u + n)) out.push_back(d);
        }
        return out;
    };
    struct Case {
        const char* path;
        std::size_t length;
        std::size_t frags1, frags2;  // DATA_FRAGs per reader; 0 means one DATA
    };
    // A 450-byte sample is 5 fragments of 100 for reader 1 and one DATA for reader 2. A 2500-byte
    // sample is 25 fragments for reader 1 and 3 fragments (1000, 1000, 500) for reader 2. Both
    // write paths must cut the sample the same way.
    const Case cases[] = {
        {"write_stamped", 450, 5, 0},
        {"write_batched", 450, 5, 0},
        {"write_stamped", 2500, 25, 3},
        {"write_batched", 2500, 25, 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.path << " " << k.length);
        const common::Bytes big = payload(k.length);
        std::vector<OutboundDatagram> out;
        if (std::string(k.path) == "write_stamped") {
            ASSERT_TRUE(w.write_stamped(big, std::nullopt, out));
        } else {
            ASSERT_TRUE(w.write_batched(big, std::nullopt, false, out));
            ASSERT_TRUE(w.flush(out));
        }
        for (std::uint8_t n : {1, 2}) {
            const std::vector<OutboundDatagram> mine = to_reader(out, n);
            const std::size_t want = n == 1 ? k.frags1 : k.frags2;
            // Reader 1 keeps the writer's limits of 100 and 300, while reader 2 uses its own
            // limits of 1000 and 1200.
            const std::size_t fragment = n == 1 ? 100 : 1000, mtu = n == 1 ? 300 : 1200;
            auto frags = all_of<DataFragSubmessage>(mine);
            ASSERT_EQ(frags.size(), want) << "reader " << int{n};
            common::Bytes joined;
            for (const DataFragSubmessage& f : frags) {
                EXPECT_EQ(f.fragment_size, fragment);
                EXPECT_EQ(f.sample_size, k.length);
                joined.insert(joined.end(), f.fragments.view().begin(), f.fragments.view().end());
            }
            if (want == 0) {
                auto data = all_of<DataSubmessage>(mine);
                ASSERT_EQ(data.size(), 1u);
                EXPECT_EQ(data[0].serialized_payload.view().size(), k.length);
            } else {
                // Compares only the first k.length bytes of the joined fragments with the sample.
                joined.resize(k.length);
                EXPECT_EQ(joined, big);
            }
            // No datagram may exceed the MTU of the reader it is sent to.
            for (const OutboundDatagram& d : mine)
                EXPECT_LE(d.bytes.size(), mtu);
        }
    }

    // Repairs are cut by the reader's own fragment size: sample 3 has 3 fragments for reader
    // 2 and 25 for reader 1.
    NackFragSubmessage nack;
    // Sample 3 is the third write of the loop, the 2500-byte one sent by write_stamped.
    nack.writer_id = WRITER_ENTITY;
    nack.writer_sn = 3;
    nack.fragment_number_state = FragmentNumberSet::from_missing(3, {3, 4});
    w.handle_nackfrag(reader_guid(2), nack);
    // Reader 2 has only 3 fragments of sample 3, so fragment 4 is refused. Reader 1 has 25, so
    // both fragment numbers are valid for it.
    EXPECT_EQ(w.counters().nackfrag_rejected, 1u);  // 4 is beyond the sample for reader 2
    w.handle_nackfrag(reader_guid(1), nack);
    EXPECT_EQ(w.counters().nackfrag_rejected, 1u);
    auto repaired = w.tick(at(10ms));
    ASSERT_TRUE(repaired);
    // Reader 2's repair is one 1000-byte fragment starting at number 3. Reader 1 gets its
    // fragments 3 and 4, at 100 bytes each.
    auto frags2 = all_of<DataFragSubmessage>(to_reader(*repaired, 2));
    ASSERT_EQ(frags2.size(), 1u);
    EXPECT_EQ(frags2[0].fragment_starting_num, 3u);
    EXPECT_EQ(frags2[0].fragment_size, 1000);
    EXPECT_EQ(all_of<DataFragSubmessage>(to_reader(*repaired, 1)).size(), 2u);

    // The writer's own limits move the readers without limits of their own; a reader matched
    // anew starts from the writer's.
    ASSERT_TRUE(w.set_fragmentation(200, 400));
    EXPECT_EQ(w.reader_fragmentation(reader_guid(1))->fragment_size, 200u);
    EXPECT_EQ(w.reader_fragmentation(reader_guid(2))->fragment_size, 1000u);
    w.add_reader_proxy(proxy_for_reader(2));
    EXPECT_EQ(w.reader_fragmentation(reader_guid(2))->fragment_size, 200u);
}

TEST(ReliableWriter, NackFragResendsNamedFragmentsAndGapsEvictedSamples) {
    ReliableWriterConfig c = writer_config(1);
    c.fragment_size = 100;
    c.mtu = 300;
    c.history_depth = 2;
    ReliableWriter w = make_writer(c);
    // 450 bytes at 100 per fragment is fragments 1 to 5, with 50 bytes in the last one.
    const common::Bytes big = payload(450);                  // fragments 1..5
    ASSERT_TRUE(w.write_stamped(payload(8), std::nullopt));  // sn 1, evicted below
    ASSERT_TRUE(w.write_stamped(big, std::nullopt));         // sn 2
    ASSERT_TRUE(w.write_stamped(big, std::nullopt));         // sn 3
    ASSERT_TRUE(w.tick(at(0s)));

    // Builds a NACK_FRAG for sample sn that names the given missing fragments from base onward.
    auto nack = [](SequenceNumber sn, FragmentNumber base, std::vector<FragmentNumber> missing) {
        NackFragSubmessage n;
        n.writer_id = WRITER_ENTITY;
        n.writer_sn = sn;
        n.fragment_number_state = FragmentNumberSet::from_missing(base, missing);
        return n;
    };
    const auto retransmits = telemetry::rtps_metrics().retransmits->get();
    w.handle_nackfrag(reader_guid(1), nack(2, 2, {2, 5}));
    w.handle_nackfrag(reader_guid(1), nack(1, 1, {1}));         // evicted: GAP
    w.handle_nackfrag(reader_guid(1), nack(3, 5, {5, 6, 40}));  // 6 and 40 do not exist
    w.handle_nackfrag(reader_guid(1), nack(3, 0, {0}));         // fragment 0 does not exist
    w.handle_nackfrag(reader_guid(1), nack(99, 1, {1}));        // never written
    NackFragSubmessage other = nack(2, 1, {1});
    other.writer_id = READER_ENTITY;  // meant for another writer: ignored
    w.handle_nackfrag(reader_guid(1), other);
    // The accepted and rejected counters are checked as totals over all six messages above. The
    // message addressed to READER_ENTITY is expected to change neither the output nor the resend.
    EXPECT_EQ(w.counters().nackfrag_accepted, 5u);
    EXPECT_EQ(w.counters().nackfrag_rejected, 4u);

    auto out = w.tick(at(10ms));
    ASSERT_TRUE(out);
    std::vector<std::pair<SequenceNumber, FragmentNumber>> resent;
    for (const DataFragSubmessage& f : all_of<DataFragSubmessage>(*out)) {
        resent.emplace_back(f.writer_sn, f.fragment_starting_num);
        // Fragment n starts at byte (n - 1) * 100. For fragment 5 that is byte 400, and min(100,
        // 450 - 400) gives its 50 bytes.
        const auto from = std::size_t{f.fragment_starting_num - 1} * 100;
        const auto view =
            common::ByteView(big).subspan(from, std::min<std::size_t>(100, 450 - from));
        EXPECT_TRUE(std::equal(view.begin(), view.end(), f.fragments.view().begin(),
                               f.fragments.view().end()));
    }
    // Resends follow the order of the requests, and the unknown fragments (0, 6, 40) and the
    // never-written sample 99 produce nothing.
    EXPECT_EQ(resent,
              (std::vector<std::pair<SequenceNumber, FragmentNumber>>{{2, 2}, {2, 5}, {3, 5}}));
    EXPECT_EQ(gap_starts(*out), (std::vector<SequenceNumber>{1}));
    // Three fragments were resent. The GAP for sample 1 is not counted as a retransmit.
    EXPECT_EQ(telemetry::rtps_metrics().retransmits->get(), retransmits + 3);
}

TEST(ReliableWriter, HeartbeatToAFullyAcknowledgedProxyHasFirstAboveLast) {
    ReliableWriter w = make_writer(writer_config(1));
    write_n(w, 4);
    ASSERT_TRUE(w.tick(at(0s)));
    // Base 5 acknowledges samples 1 to 4. The next HEARTBEAT then reports the range 5..4, which is
    // empty because nothing is left to ask for.
    w.handle_acknack(reader_guid(1), 5, {});
    auto hb = all_of<HeartbeatSubmessage>(*w.tick(at(1s)));
    ASSERT_EQ(hb.size(), 1u);
    EXPECT_EQ(hb[0].first_sn, 5);
    EXPECT_EQ(hb[0].last_sn, 4);
}

TEST(ReliableWriter, WriteWithHeartbeatSharesAMessageOnlyWhenAligned) {
    struct Case {
        std::size_t length;
        std::size_t messages;  // for the one proxy
    };
    // Header 20 + INFO_DST 16 + INFO_TS 12 + DATA 4 + 20 + payload: aligned when the payload is.
    for (const Case& c : {Case{8, 1}, Case{9, 2}, Case{250, 4}}) {
        // Case lengths: 72 + 8 = 80 bytes is aligned, so the HEARTBEAT fits in the same message. 9
        // bytes leaves it unaligned, so the HEARTBEAT needs a second message. 250 bytes with
        // 100-byte fragments gives 4 messages in all.
        SCOPED_TRACE(c.length);
        ReliableWriterConfig config = writer_config(1);
        config.fragment_size = 100;
        ReliableWriter w = make_writer(config);
        w.set_info_dst(true);
        auto out = w.write_with_heartbeat_stamped(payload(c.length), Time{1, 2});
        ASSERT_TRUE(out);
        // The number of messages counts only what goes to the single proxy.
        ASSERT_EQ(out->size(), c.messages);
        auto decoded = decode_all(*out);
        // The message with the HEARTBEAT is opened for the proxy: INFO_DST first.
        const auto& last = decoded.back().submessages;
        ASSERT_GE(last.size(), 2u);
        EXPECT_TRUE(std::holds_alternative<InfoDestination>(last.front()));
        EXPECT_TRUE(std::holds_alternative<HeartbeatSubmessage>(last.back()));
        EXPECT_EQ(all_of<HeartbeatSubmessage>(*out).size(), 1u);
    }
}

TEST(ReliableWriter, LateProxyIsRepairedThenFollowsLiveWrites) {
    ReliableWriter w = make_writer(writer_config(0));
    write_n(w, 3);
    // The proxy joins after samples 1 to 3 already exist, so it starts behind.
    w.add_reader_proxy(proxy_for_reader(1));
    // Sample 4 is not sent live to a proxy that has not caught up, so the write returns no
    // datagram.
    EXPECT_TRUE(w.write_stamped(payload(8), std::nullopt)->empty());  // behind: marker moves
    ASSERT_TRUE(w.tick(at(0s)));
    // Base 1 with an empty set pulls everything still held, so samples 1 to 4 go out together.
    w.handle_acknack(reader_guid(1), 1, {});
    // Once the repair has brought the proxy up to date, the next live write of sample 5 is sent
    // straight away.
    EXPECT_EQ(data_sns(*w.tick(at(1ms))), (std::vector<SequenceNumber>{1, 2, 3, 4}));
    EXPECT_EQ(data_sns(*w.write_stamped(payload(8), std::nullopt)),
              (std::vector<SequenceNumber>{5}));
}

TEST(ReliableWriter, PayloadsHandedOutAreNeverWrittenOver) {
    // A staged payload travels to other threads (the send path, a local reader); the writer must
    // not write into it again, whether or not the change is still in its history.
    ReliableWriterConfig c = writer_config(0);
    // A history depth of 1 makes each new sample evict the previous one. This is the case where a
    // buffer could be reused.
    c.history_depth = 1;
    ReliableWriter w = make_writer(c);
    auto first = w.stage_sample(payload(64, 1), std::nullopt);
    ASSERT_TRUE(first);
    // `held` keeps a share of the first payload, standing in for a copy that has passed to another
    // thread.
    const common::SharedSlice held = first->payload;
    const void* held_buffer = held.buffer().get();
    first.value().payload = {};  // only `held` and the history keep it
    for (std::uint8_t seed = 2; seed < 12; ++seed) {
        auto next = w.stage_sample(payload(64, seed), std::nullopt);  // evicts the one before
        ASSERT_TRUE(next);
        // No later sample may get the buffer that `held` still points at, even after the sample
        // that owned it has left the history.
        EXPECT_NE(next->payload.buffer().get(), held_buffer);
        EXPECT_EQ(next->payload, common::SharedSlice(common::share_bytes(payload(64, seed))));
    }
    // The bytes behind `held` still equal the first payload, so the ten later writes did not
    // change them.
    EXPECT_EQ(held, common::SharedSlice(common::share_bytes(payload(64, 1))));
    EXPECT_EQ(w.history().count(), 1u);
}

TEST(ReliableWriter, RepairsRollOverKeepingEachInfoTsWithItsData) {
    ReliableWriterConfig c = writer_config(1);
    // Each INFO_TS is written with Time{i, 0} for i from 0, so sample n must carry the timestamp n
    // - 1.
    c.mtu = 200;  // room for two INFO_TS + DATA of 40 bytes after the header
    ReliableWriter w = make_writer(c);
    w.set_info_dst(true);
    for (int i = 0; i < 7; ++i)
        ASSERT_TRUE(w.write_stamped(payload(40), Time{i, 0}));
    ASSERT_TRUE(w.tick(at(0s)));
    // Base 1 with an empty set pulls all seven samples in a single repair tick.
    w.handle_acknack(reader_guid(1), 1, {});
    auto out = w.tick(at(1ms));
    ASSERT_TRUE(out);
    EXPECT_EQ(data_sns(*out), (std::vector<SequenceNumber>{1, 2, 3, 4, 5, 6, 7}));
    // Seven 40-byte samples need more than three 200-byte datagrams, so the repair must carry over
    // into new messages.
    EXPECT_GT(out->size(), 3u);
    for (const Decoded& d : decode_all(*out)) {
        std::optional<Time> ts;
        for (const ParsedSubmessage& s : d.submessages) {
            if (const auto* info = std::get_if<InfoTimestamp>(&s)) ts = info->timestamp;
            if (const auto* data = std::get_if<DataSubmessage>(&s)) {
                ASSERT_TRUE(ts) << "DATA " << data->writer_sn << " without its INFO_TS";
                // The INFO_TS must sit in the same message as its DATA. It is cleared after use so
                // that one INFO_TS cannot cover two samples.
                EXPECT_EQ(ts->seconds, data->writer_sn - 1);
                ts.reset();
            }
        }
    }
    for (const OutboundDatagram& d : *out)
        EXPECT_LE(d.bytes.size(), 200u);
}

namespace halvora::rtps {
namespace {

TEST(ReliableWriter, HeartbeatsAreFinalOnceTheReaderAcknowledgedEverything) {
    ReliableWriter w = make_writer(writer_config(1));
    // Ticks at `now` and collects the final flag of each HEARTBEAT sent. With one proxy, the
    // result has at most one entry.
    auto final_flags = [&](common::Instant now) {
        std::vector<bool> out;
        for (const HeartbeatSubmessage& hb : all_of<HeartbeatSubmessage>(*w.tick(now)))
            out.push_back(hb.final_flag);
        return out;
    };
    // Not heard from yet: asked to answer, even with nothing written.
    EXPECT_EQ(final_flags(at(1s)), std::vector<bool>{false});
    write_n(w, 2);
    // Base 2 with 2 missing means the reader has 1 but lacks 2, so the next HEARTBEAT still asks
    // it to answer.
    w.handle_acknack(reader_guid(1), 2, std::vector<SequenceNumber>{2});  // has 1, misses 2
    EXPECT_EQ(final_flags(at(2s)), std::vector<bool>{false});
    // Base 3 with nothing missing acknowledges both samples, so the next HEARTBEAT is final.
    w.handle_acknack(reader_guid(1), 3, std::vector<SequenceNumber>{});  // has everything
    EXPECT_EQ(final_flags(at(3s)), std::vector<bool>{true});
    // A new sample puts the reader behind again, which clears the final flag.
    write_n(w, 1);
    EXPECT_EQ(final_flags(at(4s)), std::vector<bool>{false});
}

}  // namespace
}  // namespace halvora::rtps

// Batched writes: samples share messages up to the MTU, every reader gets each sample once and in
// order, INFO_TS stays with its DATA, and an owed HEARTBEAT closes the next message that closes.
TEST(ReliableWriter, BatchedSamplesShareMessagesAndKeepTheirOrder) {
    struct Case {
        std::size_t length;
        std::size_t mtu;
        std::size_t heartbeat_every;
    };
    // 40 B: several per message; 43 B: unaligned, so one per message; 300 B: fragmented.
    for (const Case& c : {Case{40, 300, 4}, Case{40, 1472, 16}, Case{43, 300, 5}, Case{300, 300, 3}}) {
        // Cases: at 40 bytes several samples share a message, 43 bytes is unaligned, and 300 bytes
        // exceeds the 200-byte fragment size and is fragmented. heartbeat_every sets which writes
        // ask for a HEARTBEAT.
        SCOPED_TRACE(::testing::Message() << c.length << " B, mtu " << c.mtu);
        ReliableWriterConfig config = writer_config(2);
        config.mtu = c.mtu;
        config.fragment_size = 200;
        ReliableWriter w = make_writer(config);
        w.set_info_dst(true);
        std::vector<OutboundDatagram> out;
        // 23 is not a multiple of any heartbeat_every value, so the last writes leave a HEARTBEAT
        // request that is still owed when the loop ends.
        constexpr int N = 23;
        for (int i = 1; i <= N; ++i) {
            const std::size_t before = out.size();
            // write_batched returns the sequence number it assigned, which starts at 1 and goes up
            // by one per write.
            auto sn = w.write_batched(payload(c.length, static_cast<std::uint8_t>(i)), Time{i, 0},
                                      i % static_cast<int>(c.heartbeat_every) == 0, out);
            ASSERT_TRUE(sn);
            EXPECT_EQ(*sn, i);
            // A sample that fits waits in its open message: nothing leaves before one is full.
            if (c.length <= 200 && i == 1) {
                EXPECT_EQ(out.size(), before);
            }
        }
        // Samples small enough to share a message leave at least one message open until the flush.
        if (c.length <= 200) {
            EXPECT_TRUE(w.has_open_messages());
        }
        ASSERT_TRUE(w.flush(out));
        EXPECT_FALSE(w.has_open_messages());
        // A second flush must succeed with nothing left open. The MTU check below runs over
        // everything emitted by both flushes.
        ASSERT_TRUE(w.flush(out));  // nothing open: nothing more
        for (const OutboundDatagram& d : out)
            EXPECT_LE(d.bytes.size(), c.mtu);

        for (std::uint8_t reader = 1; reader <= 2; ++reader) {
            std::vector<OutboundDatagram> mine;
            for (const OutboundDatagram& d : out)
                if (d.targets->front() == locator_for(7000u + reader)) mine.push_back(d);
            std::vector<SequenceNumber> sns;
            std::size_t heartbeats = 0;
            // Each DATA must follow its own INFO_TS, whose seconds equal the sample number because
            // write i was stamped Time{i, 0}.
            for (const Decoded& d : decode_all(mine)) {
                std::optional<Time> ts;
                for (std::size_t k = 0; k < d.submessages.size(); ++k) {
                    const ParsedSubmessage& s = d.submessages[k];
                    if (const auto* info = std::get_if<InfoTimestamp>(&s)) ts = info->timestamp;
                    if (const auto* data = std::get_if<DataSubmessage>(&s)) {
                        ASSERT_TRUE(ts);
                        EXPECT_EQ(ts->seconds, data->writer_sn);
                        EXPECT_EQ(data->serialized_payload,
                                  common::SharedSlice(common::share_bytes(
                                      payload(c.length, static_cast<std::uint8_t>(data->writer_sn)))));
                        sns.push_back(data->writer_sn);
                        ts.reset();
                    }
                    if (const auto* frag = std::get_if<DataFragSubmessage>(&s)) {
                        // A fragmented sample is counted once, at its first fragment, so the
                        // sequence of numbers is the same as for DATA.
                        if (frag->fragment_starting_num == 1) sns.push_back(frag->writer_sn);
                    }
                    if (std::holds_alternative<HeartbeatSubmessage>(s)) {
                        ++heartbeats;
                        EXPECT_EQ(k, d.submessages.size() - 1) << "a HEARTBEAT ends its message";
                    }
                }
            }
            std::vector<SequenceNumber> expected;
            for (int i = 1; i <= N; ++i) expected.push_back(i);
            EXPECT_EQ(sns, expected);
            // Owed heartbeats coalesce until a message closes, so there are at most as many as
            // were asked for, and at least one.
            EXPECT_GE(heartbeats, 1u);
            // Integer division: for example, with heartbeat_every 4 and 23 writes, 5 HEARTBEATs
            // were asked for, and at most that many may appear.
            EXPECT_LE(heartbeats, N / c.heartbeat_every);
        }
        if (c.length == 40 && c.mtu == 1472) {
            // 76 bytes per sample (INFO_TS, DATA head, body) after 36 of header and INFO_DST:
            // 18 fit beside the owed HEARTBEAT, so two messages per reader.
            EXPECT_EQ(out.size(), 4u);
        }
    }
}

TEST(ReliableWriter, TickSendsOpenMessagesBeforeItsHeartbeatAndOutstandingFollowsAcks) {
    ReliableWriter w = make_writer(writer_config(1));
    std::vector<OutboundDatagram> out;
    // Batched writes with no HEARTBEAT request leave the three samples in an open message and
    // return no datagram.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(w.write_batched(payload(8), std::nullopt, false, out));
    EXPECT_TRUE(out.empty());
    // Open messages make the writer due at once, so a scheduler ticks right away instead of
    // waiting for the period.
    EXPECT_EQ(w.next_deadline(), std::optional<common::Instant>(common::Instant{}));
    auto ticked = w.tick(at(0s));
    ASSERT_TRUE(ticked);
    EXPECT_EQ(submessage_kinds(*ticked),
              (std::vector<std::string>{"Data", "Data", "Data", "Heartbeat"}));
    // Three samples have been sent and none is acknowledged yet.
    EXPECT_EQ(w.outstanding(), 3);
    w.handle_acknack(reader_guid(1), 3, {});
    // Base 3 acknowledges 1 and 2 and leaves 3 outstanding.
    EXPECT_EQ(w.outstanding(), 1);
    // Asked for, a HEARTBEAT goes to the reader that is behind even with nothing open.
    std::vector<OutboundDatagram> asked;
    ASSERT_TRUE(w.flush(asked, true));
    EXPECT_EQ(submessage_kinds(asked), (std::vector<std::string>{"Heartbeat"}));
    // Base 4 acknowledges sample 3, so nothing is outstanding and the forced flush finds no reader
    // to remind.
    w.handle_acknack(reader_guid(1), 4, {});
    EXPECT_EQ(w.outstanding(), 0);
    asked.clear();
    ASSERT_TRUE(w.flush(asked, true));
    EXPECT_TRUE(asked.empty());
}

// A reader asks again on every HEARTBEAT that overtakes a repair; resending each time turned a
// lossy fast stream into a flood of duplicates. A repeated request waits for the hold-off.
TEST(ReliableWriter, RepeatedRequestsForWhatWasJustResentWaitForTheHoldOff) {
    // Repeated requests for a sample resent less than 5 ms ago are held back.
    ReliableWriterConfig c = writer_config(1);
    c.repair_holdoff = 5ms;
    ReliableWriter w = make_writer(c);
    write_n(w, 6);
    ASSERT_TRUE(w.tick(at(0s)));
    w.handle_acknack(reader_guid(1), 2, std::vector<SequenceNumber>{2, 3});
    // The first request for 2 and 3 is answered at once.
    EXPECT_EQ(data_sns(*w.tick(at(1s))), (std::vector<SequenceNumber>{2, 3}));
    // The same request again, and a new one for 5, 1 ms later: only 5 goes now.
    w.handle_acknack(reader_guid(1), 2, std::vector<SequenceNumber>{2, 3, 5});
    // 2 and 3 were resent 1 ms ago and are held back. 5 has not been resent yet, so it goes now.
    EXPECT_EQ(data_sns(*w.tick(at(1s + 1ms))), (std::vector<SequenceNumber>{5}));
    w.handle_acknack(reader_guid(1), 2, std::vector<SequenceNumber>{2, 3});
    // The deadline is the tick at 1 s + 1 ms plus the 5 ms hold-off, the instant when the held
    // request becomes due.
    EXPECT_EQ(w.next_deadline(), std::optional<common::Instant>(at(1s + 1ms + 5ms)));
    // This tick falls inside the hold-off, so the repeated request for 2 and 3 sends nothing.
    EXPECT_TRUE(data_sns(*w.tick(at(1s + 2ms))).empty());
    // Past the hold-off the repair is repeated; what the reader acknowledged meanwhile is not.
    w.handle_acknack(reader_guid(1), 3, std::vector<SequenceNumber>{3});
    // Base 3 now acknowledges 2, so once the hold-off has passed only 3 is resent.
    EXPECT_EQ(data_sns(*w.tick(at(1s + 7ms))), (std::vector<SequenceNumber>{3}));
}

// What a change says besides its payload goes inline: KEY_HASH for a key hash, STATUS_INFO for
// a dispose or unregister, whose payload is its serialized key (K flag) or nothing (neither D
// nor K). A repair carries the same; the reader delivers the kind and the key hash.
TEST(ReliableWriter, KeyHashAndLifeCycleTravelInlineAndReachTheReader) {
    const KeyHash key{0, 0, 0, 7};
    const common::Bytes key_bytes(key.begin(), key.end());
    const common::Bytes serialized_key{0x00, 0x01, 0x00, 0x00, 7, 0, 0, 0};
    struct Case {
        const char* name;
        ChangeInfo info;
        common::Bytes payload;
        // The expected flags follow the RTPS DATA bits: 0x01 little-endian, 0x02 inline QoS, 0x04
        // data payload, 0x08 serialized key. For example, 0x0B is a key payload with inline QoS.
        std::uint8_t flags;                // of the DATA submessage
        std::vector<Parameter> inline_qos;  // none: no inline QoS at all
    };
    // Builds a STATUS_INFO parameter (0x0071) whose last byte carries the dispose bit (1) and the
    // unregister bit (2). For example, status(3) is both.
    auto status = [](std::uint8_t bits) { return Parameter{0x0071, {0, 0, 0, bits}}; };
    // KEY_HASH parameter (0x0070), carrying the key bytes unchanged.
    const Parameter key_hash{0x0070, key_bytes};
    // The last case keeps the key hash out of the message, so the DATA has no inline QoS and the
    // reader is expected to deliver no key hash.
    const Case cases[] = {
        {"a sample", {}, payload(8), 0x05, {}},
        {"a sample with its key hash", {ChangeKind::Alive, key}, payload(8), 0x07, {key_hash}},
        {"a dispose named by its key hash", {ChangeKind::Disposed, key}, {}, 0x03,
         {key_hash, status(1)}},
        {"an unregister with its serialized key", {ChangeKind::Unregistered, key}, serialized_key,
         0x0B, {key_hash, status(2)}},
        {"both, without a key hash", {ChangeKind::DisposedUnregistered, std::nullopt}, {}, 0x03,
         {status(3)}},
        {"a sample whose key hash only names its instance in the history",
         {ChangeKind::Alive, key, false}, payload(8), 0x05, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReliableWriter w = make_writer(writer_config(1));
        // A reader built from reader_config(1) decodes the writer's first datagram directly, with
        // no network in between.
        ReliableReader r = *ReliableReader::create(reader_config(1));
        auto out = w.write_stamped(c.payload, std::nullopt, c.info);
        ASSERT_TRUE(out);
        ASSERT_EQ(out->size(), 1u);
        // RTPS header (20 bytes), then the DATA: id 0x15 and its flags.
        ASSERT_GT(out->front().bytes.size(), 22u);
        EXPECT_EQ(out->front().bytes[20], 0x15);
        EXPECT_EQ(out->front().bytes[21], c.flags);
        const auto data = all_of<DataSubmessage>(*out);
        ASSERT_EQ(data.size(), 1u);
        // An empty expected list means the whole inline-QoS block must be absent, not present and
        // empty.
        if (c.inline_qos.empty()) {
            EXPECT_FALSE(data[0].inline_qos.has_value());
        } else {
            ASSERT_TRUE(data[0].inline_qos.has_value());
            EXPECT_EQ(data[0].inline_qos->parameters(), c.inline_qos);
        }
        // The payload must match byte for byte, including an empty payload for a dispose.
        EXPECT_EQ(data[0].serialized_payload, common::SharedSlice(common::share_copy(c.payload)));

        std::vector<DeliveredSample> delivered;
        std::vector<OutboundDatagram> replies;
        feed_reader(r, out->front().bytes, at(0s), delivered, replies);
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0].kind, c.info.kind);
        // The reader receives a key hash only when the change put it inline.
        EXPECT_EQ(delivered[0].key_hash,
                  c.info.key_hash_inline ? c.info.key_hash : std::optional<KeyHash>());

        // A repair is the same DATA.
        w.handle_acknack(reader_guid(1), 1, std::vector<SequenceNumber>{1});
        // The repaired DATA is compared field by field with the first one, so kind, key hash and
        // flags survive the repair.
        auto repair = w.tick(at(1ms));
        ASSERT_TRUE(repair);
        const auto repaired = all_of<DataSubmessage>(*repair);
        ASSERT_EQ(repaired.size(), 1u);
        EXPECT_EQ(repaired[0], data[0]);
    }
}

// Per instance, a change that unregisters its instance stays in the history until every matched
// reliable reader has acknowledged it (a best-effort one holds nothing back, nor does a reader
// that leaves); HEARTBEATs still announce it as written, and its readers get a GAP for it.
TEST(ReliableWriter, PerInstanceUnregistrationsLeaveOnceEveryReliableReaderAcknowledged) {
    ReliableWriterConfig c = writer_config(2);
    // With depth 1, a new change for an instance replaces the older change for that instance.
    // InstanceRetention{8} is what turns on the per-instance tracking checked here.
    c.history_depth = 1;
    c.per_instance = InstanceRetention{8};
    ReliableWriter w = make_writer(c);
    // Reader 3 is best-effort, so its acknowledgements are never waited for before a change leaves
    // the history.
    ReaderProxy best_effort = proxy_for_reader(3);
    best_effort.reliable = false;
    w.add_reader_proxy(best_effort);
    const KeyHash a{1}, b{2};
    auto write = [&](const KeyHash& key, ChangeKind kind) {
        ASSERT_TRUE(w.write_stamped(payload(8), std::nullopt, ChangeInfo{kind, key}));
    };
    auto stored = [&] {
        std::vector<SequenceNumber> out;
        for (SequenceNumber sn = 1; sn <= w.last_sequence_number(); ++sn)
            if (w.history().contains(sn)) out.push_back(sn);
        return out;
    };
    write(a, ChangeKind::Alive);                 // 1
    write(b, ChangeKind::Alive);                 // 2
    // Sample 3 unregisters b and replaces 2, but it stays in the history while any reliable reader
    // lacks it.
    write(b, ChangeKind::DisposedUnregistered);  // 3 replaces 2
    EXPECT_EQ(stored(), (std::vector<SequenceNumber>{1, 3}));
    // Reader 1 acknowledges 1 to 3, but reader 2 acknowledges only 1 and 2, so 3 must stay.
    w.handle_acknack(reader_guid(1), 4, std::vector<SequenceNumber>{});
    w.handle_acknack(reader_guid(2), 3, std::vector<SequenceNumber>{});
    EXPECT_EQ(stored(), (std::vector<SequenceNumber>{1, 3}));  // reader 2 lacks 3
    // Once reader 2 also has 3, every reliable reader has acknowledged it, and it leaves the
    // history.
    w.handle_acknack(reader_guid(2), 4, std::vector<SequenceNumber>{});
    EXPECT_EQ(stored(), (std::vector<SequenceNumber>{1}));
    // The unregistration is dropped entirely and is not counted as retired.
    EXPECT_EQ(w.history().retired_count(), 0u);
    // Sample 3 has left the history but was written, so each HEARTBEAT still reports last_sn = 3.
    for (const HeartbeatSubmessage& hb : all_of<HeartbeatSubmessage>(*w.tick(at(1s)))) {
        EXPECT_EQ(hb.last_sn, 3);
    }
    // A reader that has to catch up gets the live change and one GAP for the hole after it,
    // though it asked for only part of the hole.
    write(b, ChangeKind::Alive);  // 4
    // Reader 3 asks for 1 and 2. Sample 2 was replaced and 3 has been dropped, so a single GAP
    // from 2 up to base 4 covers both holes before the live sample 4.
    w.handle_acknack(reader_guid(3), 1, std::vector<SequenceNumber>{1, 2});
    auto repairs = w.tick(at(2s));
    ASSERT_TRUE(repairs);
    EXPECT_EQ(data_sns(*repairs), (std::vector<SequenceNumber>{1}));
    const auto gaps = all_of<GapSubmessage>(*repairs);
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0].gap_start, 2);
    EXPECT_EQ(gaps[0].gap_list.base, 4);
    EXPECT_EQ(gaps[0].gap_list.num_bits, 0u);
    w.handle_acknack(reader_guid(1), 5, std::vector<SequenceNumber>{});
    w.handle_acknack(reader_guid(2), 5, std::vector<SequenceNumber>{});

    // Sample 5 unregisters a and replaces 1. Reader 1 acknowledges it, but reader 2 has not, so 5
    // stays.
    write(a, ChangeKind::Unregistered);  // 5 replaces 1
    w.handle_acknack(reader_guid(1), 6, std::vector<SequenceNumber>{});
    EXPECT_EQ(stored(), (std::vector<SequenceNumber>{4, 5}));
    // Removing reader 2 drops the last reliable reader waiting for 5, so 5 leaves at once.
    ASSERT_TRUE(w.remove_reader_proxy(reader_guid(2)));
    EXPECT_EQ(stored(), (std::vector<SequenceNumber>{4}));
    // Without reliable readers nobody needs it at all.
    ASSERT_TRUE(w.remove_reader_proxy(reader_guid(1)));
    write(a, ChangeKind::Alive);                 // 6
    // With no reliable reader left, the unregistration in 7 replaces 4 and is not kept itself,
    // leaving only 6.
    write(b, ChangeKind::DisposedUnregistered);  // 7 replaces 4
    EXPECT_EQ(stored(), (std::vector<SequenceNumber>{6}));
}
