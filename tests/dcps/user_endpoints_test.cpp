// Matching rules and the delivery channel on their own, then user endpoints of real runtimes:
// the intra-runtime route with retained samples, two runtimes of one process, statuses, errors.

#include "dcps/user_endpoints.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "dcps/matching.hpp"
#include "dcps/runtime.hpp"
#include "telemetry/metrics.hpp"

namespace halvora::dcps {
namespace {

using namespace std::chrono_literals;
using rtps::DurabilityKind;
using rtps::LivelinessKind;
using rtps::OwnershipKind;

TEST(Matching, KeyedAndKeylessEndpointsNeverMeet) {
    // Entity kinds: writers 02 keyed, 03 keyless; readers 07 keyed, 04 keyless; 00 and vendor
    // kinds say nothing of the key.
    struct Case {
        std::uint8_t writer, reader;
        bool same;
    };
    const Case cases[] = {{0x02, 0x07, true},  {0x03, 0x04, true},  {0x02, 0x04, false},
                          {0x03, 0x07, false}, {0x00, 0x07, true},  {0x03, 0x00, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int{c.writer} << " " << int{c.reader});
        rtps::PublicationBuiltinTopicData w;
        rtps::SubscriptionBuiltinTopicData r;
        w.topic_name = r.topic_name = "t";
        w.type_name = r.type_name = "bench::Msg";
        w.endpoint_guid.entity_id = rtps::EntityId{{0, 0, 1}, c.writer};
        r.endpoint_guid.entity_id = rtps::EntityId{{0, 0, 2}, c.reader};
        EXPECT_EQ(same_topic(w, r), c.same);
        EXPECT_EQ(local_route(w, r), c.same);
    }
}

TEST(Matching, QosPoliciesInOrder) {
    const std::vector<std::string> none, x{"x"}, empty_name{""}, xy{"x", "y"}, y{"y"};
    struct Case {
        const char* name;
        EndpointQos writer;
        EndpointQos reader;
        std::uint32_t policy;
    };
    const rtps::Duration one_s{1, 0}, two_s{2, 0};
    auto qos = [&](auto f) {
        EndpointQos q;
        q.partitions = &none;
        f(q);
        return q;
    };
    const auto same = qos([](EndpointQos&) {});
    const Case cases[] = {
        {"defaults", same, same, 0},
        {"volatile writer, transient-local reader", same,
         qos([](auto& q) { q.durability = DurabilityKind::TransientLocal; }), POLICY_DURABILITY},
        {"persistent writer serves a transient-local reader",
         qos([](auto& q) { q.durability = DurabilityKind::Persistent; }),
         qos([](auto& q) { q.durability = DurabilityKind::TransientLocal; }), 0},
        {"infinite writer deadline, reader 1 s", same, qos([&](auto& q) { q.deadline = one_s; }),
         0},
        {"writer 2 s, reader 1 s", qos([&](auto& q) { q.deadline = two_s; }),
         qos([&](auto& q) { q.deadline = one_s; }), POLICY_DEADLINE},
        {"automatic writer, manual reader", same,
         qos([](auto& q) { q.liveliness = LivelinessKind::ManualByParticipant; }),
         POLICY_LIVELINESS},
        {"writer lease 2 s, reader 1 s", qos([&](auto& q) { q.liveliness_lease = two_s; }),
         qos([&](auto& q) { q.liveliness_lease = one_s; }), POLICY_LIVELINESS},
        {"ownership differs", qos([](auto& q) { q.ownership = OwnershipKind::Exclusive; }), same,
         POLICY_OWNERSHIP},
        {"partitions [x] and []", qos([&](auto& q) { q.partitions = &x; }), same, POLICY_PARTITION},
        {"partitions [\"\"] and []", qos([&](auto& q) { q.partitions = &empty_name; }), same, 0},
        {"partitions [x,y] and [y]", qos([&](auto& q) { q.partitions = &xy; }),
         qos([&](auto& q) { q.partitions = &y; }), 0},
        {"best-effort writer, reliable reader", qos([](auto& q) { q.reliable = false; }), same,
         POLICY_RELIABILITY},
        {"reliable writer, best-effort reader", same, qos([](auto& q) { q.reliable = false; }), 0},
        {"the first failing policy is reported", qos([](auto& q) {
             q.reliable = false;
             q.ownership = OwnershipKind::Exclusive;
         }),
         same, POLICY_OWNERSHIP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qos_mismatch(c.writer, c.reader), c.policy);
    }
    EXPECT_STREQ(policy_name(POLICY_RELIABILITY), "RELIABILITY");
    EXPECT_STREQ(policy_name(9), "OTHER");

    IncompatibleQosStatus status;
    for (std::uint32_t p : {POLICY_DURABILITY, POLICY_RELIABILITY, POLICY_DURABILITY})
        status.record(p);
    EXPECT_EQ(status.total, 3);
    EXPECT_EQ(status.last_policy, POLICY_DURABILITY);
    EXPECT_EQ(status.policies,
              (std::vector<std::pair<std::uint32_t, std::int32_t>>{{2, 2}, {11, 1}}));
}

UserSample sample_of(std::size_t size, std::uint8_t fill) {
    UserSample s;
    s.payload = std::make_shared<common::Bytes>(size, fill);
    s.body_end = size;
    return s;
}

TEST(SampleChannel, AStalledConsumerCostsBoundedMemoryAndTheLossIsCounted) {
    SampleChannel by_count(3, 1 << 20);
    for (std::uint8_t i = 0; i < 10; ++i)
        by_count.push(sample_of(8, i));
    EXPECT_EQ(by_count.size(), 3u);
    EXPECT_EQ(by_count.dropped(), 7u);
    // The newest are kept, in order.
    for (std::uint8_t i = 7; i < 10; ++i) {
        auto s = by_count.try_pop();
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->body()[0], i);
    }
    EXPECT_FALSE(by_count.try_pop().has_value());

    SampleChannel by_bytes(1000, 10000);
    for (int i = 0; i < 100; ++i)
        by_bytes.push(sample_of(1000, 1));
    EXPECT_LE(by_bytes.bytes(), 10000u);
    EXPECT_EQ(by_bytes.size() + by_bytes.dropped(), 100u);
    EXPECT_GT(by_bytes.dropped(), 0u);
}

RuntimeConfig quick() {
    RuntimeConfig c = RuntimeConfig::defaults();
    c.initial_announce_period = 50ms;
    return c;
}

UserWriterConfig writer_on(const std::string& topic, DurabilityKind d = DurabilityKind::Volatile) {
    UserWriterConfig c;
    c.topic_name = topic;
    c.type_name = "bench::Msg";
    c.durability_kind = d;
    return c;
}

UserReaderConfig reader_on(const std::string& topic, DurabilityKind d = DurabilityKind::Volatile) {
    UserReaderConfig c;
    c.topic_name = topic;
    c.type_name = "bench::Msg";
    c.durability_kind = d;
    return c;
}

std::vector<std::string> bodies(SampleChannel& ch, std::size_t n, std::chrono::milliseconds wait) {
    std::vector<std::string> out;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
        if (auto s = ch.pop(20ms)) {
            const auto b = s->body();
            out.emplace_back(b.begin(), b.end());
        }
    }
    return out;
}

TEST(UserEndpoints, IntraRuntimeRouteDeliversBodiesAndRetainedSamples) {
    auto rt = DcpsRuntime::start(51, make_guid_prefix(), quick());
    ASSERT_TRUE(rt.has_value()) << rt.error().debug();
    auto w =
        (*rt)->register_user_writer_kind(writer_on("route", DurabilityKind::TransientLocal), false);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->entity_kind, 0x03);
    ASSERT_TRUE((*rt)->write_user_sample_keyed(*w, common::as_bytes("old")).has_value());
    ASSERT_TRUE((*rt)->write_user_sample_keyed(*w, common::as_bytes("latest")).has_value());
    // A late reader of the same runtime gets the retained sample (one per instance) at once.
    auto r =
        (*rt)->register_user_reader_kind(reader_on("route", DurabilityKind::TransientLocal), false);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(bodies(*r->second, 1, 1000ms), std::vector<std::string>{"latest"});
    ASSERT_TRUE((*rt)->write_user_sample_keyed(*w, common::as_bytes("abc")).has_value());
    auto s = r->second->pop(1000ms);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->body_begin, 0u);
    EXPECT_EQ(s->sequence_number, -1);
    EXPECT_EQ(std::string(s->body().begin(), s->body().end()), "abc");

    auto unknown =
        (*rt)->write_user_sample_keyed(rtps::EntityId{{0, 0, 99}, 0x03}, common::as_bytes("x"));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), DdsError::bad_parameter("unknown writer entity id"));
}

// Runtimes of one process find each other and exchange samples without the network: with
// multicast off and no initial peers nothing could be discovered over a socket, and no user
// datagram goes through one.
TEST(UserEndpoints, RuntimesOfOneProcessNeedNoSockets) {
    RuntimeConfig c = quick();
    c.no_multicast = true;
    c.initial_peers.clear();
    auto a = DcpsRuntime::start(59, make_guid_prefix(), c);
    auto b = DcpsRuntime::start(59, make_guid_prefix(), c);
    ASSERT_TRUE(a.has_value() && b.has_value());
    auto r = (*b)->register_user_reader_kind(reader_on("inproc"), false);
    auto w = (*a)->register_user_writer_kind(writer_on("inproc"), false);
    ASSERT_TRUE(r.has_value() && w.has_value());
    for (int i = 0; i < 300 && (*a)->writer_status(*w).heard_from == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ((*a)->writer_status(*w).matched, 1u);
    std::vector<std::string> sent;
    for (int i = 0; i < 500; ++i) {
        sent.push_back("in process " + std::to_string(i));
        ASSERT_TRUE((*a)->write_user_sample_keyed(*w, common::as_bytes(sent.back())).has_value());
    }
    sent.push_back(std::string(100 * 1024, 'p'));  // fragments too
    ASSERT_TRUE((*a)->write_user_sample_keyed(*w, common::as_bytes(sent.back())).has_value());
    EXPECT_EQ(bodies(*r->second, sent.size(), 10000ms), sent);
    EXPECT_EQ((*a)->user_traffic().socket, 0u);
    EXPECT_EQ((*b)->user_traffic().socket, 0u);
    EXPECT_GT((*a)->user_traffic().in_process, 0u);
    EXPECT_GT((*b)->user_traffic().in_process, 0u);  // the acknowledgements
    // One that leaves is gone for the other at once (its goodbye travels the same way).
    (*a)->shutdown();
    for (int i = 0; i < 300 && (*b)->reader_status(r->first).matched != 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ((*b)->reader_status(r->first).matched, 0u);
}

// Each runtime counts in the registry of its configuration: its transports' datagrams and its
// user writers' heartbeats land there, and nothing of either runtime reaches the process-wide
// registry or the other runtime's.
TEST(UserEndpoints, RuntimesWithRegistriesOfTheirOwnCountOnlyTheirOwnTraffic) {
    const telemetry::Labels udp = telemetry::Labels{}.with("transport", "udp");
    const telemetry::Labels reliable = telemetry::Labels{}.with("writer_kind", "reliable");
    auto& process_wide = telemetry::DEFAULT_REGISTRY();
    const std::uint64_t wide_packets =
        process_wide.counter("dds_transport_packets_sent_total", udp)->get();
    const std::uint64_t wide_heartbeats =
        process_wide.counter("dds_rtps_heartbeats_sent_total", reliable)->get();

    RuntimeConfig ca = quick();
    ca.metrics = std::make_shared<telemetry::Registry>();
    RuntimeConfig cb = quick();
    cb.metrics = std::make_shared<telemetry::Registry>();
    auto a = DcpsRuntime::start(64, make_guid_prefix(), ca);
    auto b = DcpsRuntime::start(64, make_guid_prefix(), cb);
    ASSERT_TRUE(a.has_value() && b.has_value());
    auto r = (*b)->register_user_reader_kind(reader_on("own-registry"), false);
    auto w = (*a)->register_user_writer_kind(writer_on("own-registry"), false);
    ASSERT_TRUE(r.has_value() && w.has_value());
    for (int i = 0; i < 300 && (*a)->writer_status(*w).heard_from == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ((*a)->writer_status(*w).matched, 1u);

    // The user writer's heartbeats (one at least every 16 samples) count in a's registry.
    std::vector<std::string> sent;
    for (int i = 0; i < 100; ++i) {
        sent.push_back("own registry " + std::to_string(i));
        ASSERT_TRUE((*a)->write_user_sample_keyed(*w, common::as_bytes(sent.back())).has_value());
    }
    EXPECT_EQ(bodies(*r->second, sent.size(), 10000ms), sent);

    // Both announce themselves over UDP (SPDP), each through transports counting in its own
    // registry.
    for (int i = 0;
         i < 100 && (ca.metrics->counter("dds_transport_packets_sent_total", udp)->get() == 0 ||
                     cb.metrics->counter("dds_transport_packets_sent_total", udp)->get() == 0);
         ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_GT(ca.metrics->counter("dds_transport_packets_sent_total", udp)->get(), 0u);
    EXPECT_GT(cb.metrics->counter("dds_transport_packets_sent_total", udp)->get(), 0u);

    // Once b has stopped nothing counts in its registry any more, while a goes on.
    (*b)->shutdown();
    const std::uint64_t b_packets =
        cb.metrics->counter("dds_transport_packets_sent_total", udp)->get();
    const std::uint64_t b_heartbeats =
        cb.metrics->counter("dds_rtps_heartbeats_sent_total", reliable)->get();
    const std::uint64_t a_packets =
        ca.metrics->counter("dds_transport_packets_sent_total", udp)->get();
    for (int i = 0;
         i < 200 &&
         ca.metrics->counter("dds_transport_packets_sent_total", udp)->get() == a_packets;
         ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_GT(ca.metrics->counter("dds_transport_packets_sent_total", udp)->get(), a_packets);
    EXPECT_EQ(cb.metrics->counter("dds_transport_packets_sent_total", udp)->get(), b_packets);
    EXPECT_EQ(cb.metrics->counter("dds_rtps_heartbeats_sent_total", reliable)->get(), b_heartbeats);
    (*a)->shutdown();

    EXPECT_EQ(process_wide.counter("dds_transport_packets_sent_total", udp)->get(), wide_packets);
    EXPECT_EQ(process_wide.counter("dds_rtps_heartbeats_sent_total", reliable)->get(),
              wide_heartbeats);
}

// Ignoring: an ignored publication loses its match and is not matched again when discovery
// runs matching anew; an ignored topic keeps new endpoints apart; an ignored participant is
// forgotten and not admitted again.
TEST(UserEndpoints, IgnoredEntitiesAreUnmatchedAndStayApart) {
    auto a = DcpsRuntime::start(60, make_guid_prefix(), quick());
    auto b = DcpsRuntime::start(60, make_guid_prefix(), quick());
    ASSERT_TRUE(a.has_value() && b.has_value());
    auto r = (*b)->register_user_reader_kind(reader_on("watched"), false);
    auto w = (*a)->register_user_writer_kind(writer_on("watched"), false);
    ASSERT_TRUE(r.has_value() && w.has_value());
    auto matched = [&] { return (*b)->reader_status(r->first).matched; };
    for (int i = 0; i < 300 && matched() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(matched(), 1u);
    const rtps::GuidPrefix pa = (*a)->participant().participant_guid.prefix;
    (*b)->ignore_publication(rtps::Guid{pa, *w});
    EXPECT_EQ(matched(), 0u);
    // New endpoints on both sides make discovery run matching again.
    ASSERT_TRUE((*a)->register_user_writer_kind(writer_on("again"), false));
    ASSERT_TRUE((*b)->register_user_reader_kind(reader_on("again"), false));
    (*b)->ignore_topic("quiet");
    auto quiet_r = (*b)->register_user_reader_kind(reader_on("quiet"), false);
    auto quiet_w = (*a)->register_user_writer_kind(writer_on("quiet"), false);
    ASSERT_TRUE(quiet_r.has_value() && quiet_w.has_value());
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(matched(), 0u);
    EXPECT_EQ((*b)->reader_status(quiet_r->first).matched, 0u);

    (*b)->ignore_participant(pa);
    std::this_thread::sleep_for(500ms);  // a keeps announcing itself
    for (const auto& p : (*b)->participants())
        EXPECT_NE(p.guid_prefix, pa);
}

// Samples outlive their lifespan in no history: a late joiner of a durable writer gets only
// those still alive.
TEST(UserEndpoints, ExpiredSamplesLeaveTheWritersHistory) {
    auto a = DcpsRuntime::start(61, make_guid_prefix(), quick());
    auto b = DcpsRuntime::start(61, make_guid_prefix(), quick());
    ASSERT_TRUE(a.has_value() && b.has_value());
    UserWriterConfig wc = writer_on("short", DurabilityKind::TransientLocal);
    wc.lifespan = rtps::Duration{0, 0x33333333};  // 200 ms
    auto w = (*a)->register_user_writer_kind(wc, false);
    ASSERT_TRUE(w.has_value());
    for (const char* body : {"old 1", "old 2"})
        ASSERT_TRUE((*a)->write_user_sample_keyed(*w, common::as_bytes(body)));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE((*a)->write_user_sample_keyed(*w, common::as_bytes("fresh")));
    auto r =
        (*b)->register_user_reader_kind(reader_on("short", DurabilityKind::TransientLocal), false);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(bodies(*r->second, 3, 2000ms), (std::vector<std::string>{"fresh"}));
}

// The time-based filter lets one sample of an instance through per minimum separation (samples
// written without a key are all one instance).
TEST(UserEndpoints, TimeBasedFilterPassesOneSamplePerSeparation) {
    auto a = DcpsRuntime::start(62, make_guid_prefix(), quick());
    auto b = DcpsRuntime::start(62, make_guid_prefix(), quick());
    ASSERT_TRUE(a.has_value() && b.has_value());
    UserReaderConfig rc = reader_on("filtered");
    rc.minimum_separation = 400ms;
    auto r = (*b)->register_user_reader_kind(rc, false);
    auto w = (*a)->register_user_writer_kind(writer_on("filtered"), false);
    ASSERT_TRUE(r.has_value() && w.has_value());
    for (int i = 0; i < 300 && (*a)->writer_status(*w).heard_from == 0; ++i)
        std::this_thread::sleep_for(10ms);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(
            (*a)->write_user_sample_keyed(*w, common::as_bytes("burst " + std::to_string(i))));
    EXPECT_EQ(bodies(*r->second, 2, 300ms), (std::vector<std::string>{"burst 0"}));
    std::this_thread::sleep_for(300ms);  // past the separation
    ASSERT_TRUE((*a)->write_user_sample_keyed(*w, common::as_bytes("later")));
    EXPECT_EQ(bodies(*r->second, 1, 2000ms), (std::vector<std::string>{"later"}));
}

// Housekeeping counts deadline periods without a write or a sample on both sides, manual
// liveliness leases without an assertion, and a reader whose writer went silent for a lease.
TEST(UserEndpoints, HousekeepingCountsMissedDeadlinesAndLostLiveliness) {
    auto a = DcpsRuntime::start(63, make_guid_prefix(), quick());
    auto b = DcpsRuntime::start(63, make_guid_prefix(), quick());
    ASSERT_TRUE(a.has_value() && b.has_value());
    const rtps::Duration p100{0, 0x1999999A};  // 100 ms
    UserWriterConfig wc = writer_on("timed");
    wc.deadline = p100;
    wc.liveliness_kind = LivelinessKind::ManualByParticipant;
    wc.liveliness_lease = p100;
    UserReaderConfig rc = reader_on("timed");
    rc.deadline = rtps::Duration{0, 0x33333333};  // 200 ms: requests less than offered
    rc.liveliness_kind = LivelinessKind::ManualByParticipant;
    rc.liveliness_lease = rtps::Duration{0, 0x33333333};
    auto w = (*a)->register_user_writer_kind(wc, false);
    auto r = (*b)->register_user_reader_kind(rc, false);
    ASSERT_TRUE(w.has_value() && r.has_value());
    for (int i = 0; i < 300 && (*a)->writer_status(*w).heard_from == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ((*b)->reader_status(r->first).matched, 1u);
    EXPECT_EQ((*a)->writer_status(*w).deadline_missed, 0u);  // no write yet: nothing missed
    ASSERT_TRUE((*a)->write_user_sample_keyed(*w, common::as_bytes("once")));
    EXPECT_EQ(bodies(*r->second, 1, 2000ms), (std::vector<std::string>{"once"}));
    std::this_thread::sleep_for(700ms);
    const EndpointStatus ws = (*a)->writer_status(*w), rs = (*b)->reader_status(r->first);
    // About six and three periods passed; housekeeping may run late on a loaded machine, never
    // early.
    EXPECT_GE(ws.deadline_missed, 3u);
    EXPECT_LE(ws.deadline_missed, 7u);
    EXPECT_GE(ws.liveliness_lost, 3u);
    EXPECT_GE(rs.deadline_missed, 1u);
    EXPECT_LE(rs.deadline_missed, 3u);
    EXPECT_EQ(rs.liveliness_lost, 1u);  // once: it stays not alive until it hears again
}

// Two runtimes of one process on `domain`, a writer in `a` and a reader in `b`, matched;
// nullopt when they did not come up or match within 3 s.
struct MatchedPair {
    std::shared_ptr<DcpsRuntime> a, b;
    rtps::EntityId writer;
    rtps::EntityId reader;
    std::shared_ptr<SampleChannel> channel;
};

std::optional<MatchedPair> matched_pair(int domain, const UserWriterConfig& wc,
                                        const UserReaderConfig& rc) {
    auto a = DcpsRuntime::start(domain, make_guid_prefix(), quick());
    auto b = DcpsRuntime::start(domain, make_guid_prefix(), quick());
    if (!a || !b) return std::nullopt;
    auto r = (*b)->register_user_reader_kind(rc, false);
    auto w = (*a)->register_user_writer_kind(wc, false);
    if (!r || !w) return std::nullopt;
    for (int i = 0; i < 300 && (*a)->writer_status(*w).matched == 0; ++i)
        std::this_thread::sleep_for(10ms);
    if ((*a)->writer_status(*w).matched != 1) return std::nullopt;
    return MatchedPair{*a, *b, *w, r->first, r->second};
}

TEST(UserEndpoints, TwoRuntimesOfOneProcessExchangeSamplesReliablyAndInOrder) {
    auto p = matched_pair(52, writer_on("pair"), reader_on("pair"));
    ASSERT_TRUE(p) << "no matched pair";
    std::vector<std::string> sent;
    for (int i = 0; i < 300; ++i) {
        sent.push_back("sample " + std::to_string(i) +
                       std::string(static_cast<std::size_t>(i % 7), '.'));
        ASSERT_TRUE(
            p->a->write_user_sample_keyed(p->writer, common::as_bytes(sent.back())).has_value());
    }
    // A 200 KB sample travels in fragments.
    sent.push_back(std::string(200 * 1024, 'f'));
    ASSERT_TRUE(
        p->a->write_user_sample_keyed(p->writer, common::as_bytes(sent.back())).has_value());
    EXPECT_EQ(bodies(*p->channel, sent.size(), 10000ms), sent);
    EXPECT_EQ(p->b->reader_status(p->reader).dropped, 0u);
}

// Once nothing moves, the tick sleeps until something is due (a writer's periodic heartbeat)
// rather than every 5 ms period; the next write brings the period back and is delivered and
// acknowledged as before.
TEST(UserEndpoints, AQuietRuntimeTicksOnlyForWhatIsDueAndTheNextWriteGoesThrough) {
    auto p = matched_pair(59, writer_on("quiet"), reader_on("quiet"));
    ASSERT_TRUE(p) << "no matched pair";
    auto acknowledged = [&] {
        for (int i = 0; i < 300 && p->a->writer_status(p->writer).outstanding != 0; ++i)
            std::this_thread::sleep_for(10ms);
        return p->a->writer_status(p->writer).outstanding == 0;
    };
    ASSERT_TRUE(p->a->write_user_sample_keyed(p->writer, common::as_bytes(std::string("first"))));
    EXPECT_EQ(bodies(*p->channel, 1, 5000ms), std::vector<std::string>{"first"});
    EXPECT_TRUE(acknowledged());

    // The initial announcements are over (10 at 50 ms); heartbeats go every 100 ms.
    std::this_thread::sleep_for(700ms);
    const std::uint64_t before = p->a->tick_iterations();
    std::this_thread::sleep_for(1000ms);
    const std::uint64_t quiet = p->a->tick_iterations() - before;
    // About 27 here (the writers' heartbeats share one wake-up every 100 ms, the peer's answers
    // one more); half of what a round every period makes leaves room for a loaded machine.
    EXPECT_LT(quiet, 100u) << "a tick every period would make 200";
    RecordProperty("quiet_ticks_per_second", static_cast<int>(quiet));

    std::vector<std::string> sent;
    for (int i = 0; i < 50; ++i) {
        sent.push_back("after " + std::to_string(i));
        ASSERT_TRUE(p->a->write_user_sample_keyed(p->writer, common::as_bytes(sent.back())));
    }
    EXPECT_EQ(bodies(*p->channel, sent.size(), 5000ms), sent);
    EXPECT_TRUE(acknowledged());
}

// A reliable reader whose consumer stalls (a broker that is gone) keeps its channel bounded
// without losing anything: it stops taking data, the writer's samples stay unacknowledged and a
// KEEP_ALL writer waits; once the consumer drains, everything arrives once and in order.
TEST(UserEndpoints, AStalledReliableConsumerHoldsTheWriterBackAndLosesNothing) {
    UserReaderConfig rc = reader_on("stall");
    rc.max_queued_samples = 50;
    UserWriterConfig wc = writer_on("stall");
    wc.history_kind = rtps::HistoryKind::KeepAll;
    wc.history_depth = 64;
    wc.max_blocking_time = 20s;
    auto p = matched_pair(58, wc, rc);
    ASSERT_TRUE(p) << "no matched pair";
    std::this_thread::sleep_for(100ms);  // the reader knows the writer too

    constexpr int N = 1000;
    std::vector<std::string> sent;
    for (int i = 0; i < N; ++i)
        sent.push_back("s" + std::to_string(i));
    std::atomic<int> written{0};
    std::thread producer([&] {
        for (const auto& body : sent) {
            if (!p->a->write_user_sample_keyed(p->writer, common::as_bytes(body))) return;
            written.fetch_add(1);
        }
    });
    // Nobody consumes for a while: the channel stays near its bound and the writer is held.
    std::this_thread::sleep_for(1500ms);
    const std::size_t queued = p->channel->size();
    EXPECT_GE(queued, 50u);
    EXPECT_LE(queued, 50u + 256u);  // one datagram's worth of overshoot at most
    EXPECT_LT(written.load(), N);
    EXPECT_GT(p->a->writer_status(p->writer).outstanding, 0u);
    // The consumer comes back.
    EXPECT_EQ(bodies(*p->channel, N, 30000ms), sent);
    producer.join();
    EXPECT_EQ(written.load(), N);
    EXPECT_EQ(p->b->reader_status(p->reader).dropped, 0u);
}

// Keeps what the runtime reports, for the tests to read.
class RecordingSink final : public telemetry::Sink {
  public:
    void record(const telemetry::Event& e) override {
        std::lock_guard lock(mu_);
        events_.push_back(e);
    }
    // "name attr=value ..." of every event with this name.
    std::vector<std::string> named(const std::string& name) const {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& e : events_) {
            if (e.name != name) continue;
            std::string line = e.name;
            for (const auto& [k, v] : e.attributes)
                line += " " + k + "=" + v;
            out.push_back(line);
        }
        return out;
    }

  private:
    mutable std::mutex mu_;
    std::vector<telemetry::Event> events_;
};

TEST(UserEndpoints, IncompatibleQosIsCountedOnceAndReportedNotMatched) {
    auto sink_a = std::make_shared<RecordingSink>(), sink_b = std::make_shared<RecordingSink>();
    RuntimeConfig ca = quick(), cb = quick();
    ca.sink = sink_a;
    cb.sink = sink_b;
    auto a = DcpsRuntime::start(53, make_guid_prefix(), ca);
    auto b = DcpsRuntime::start(53, make_guid_prefix(), cb);
    ASSERT_TRUE(a.has_value() && b.has_value());
    UserWriterConfig best_effort = writer_on("strict");
    best_effort.reliable = false;
    auto w = (*a)->register_user_writer_kind(best_effort, false);
    auto r = (*b)->register_user_reader_kind(reader_on("strict"), false);
    ASSERT_TRUE(w.has_value() && r.has_value());
    for (int i = 0; i < 300 && ((*b)->reader_status(r->first).incompatible.total == 0 ||
                                (*a)->writer_status(*w).incompatible.total == 0);
         ++i)
        std::this_thread::sleep_for(10ms);
    // More endpoints come and go on both sides: each change runs matching again, which must not
    // count the refused pair again.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE((*a)->register_user_writer_kind(writer_on("other" + std::to_string(i)), false));
        ASSERT_TRUE((*b)->register_user_reader_kind(reader_on("other" + std::to_string(i)), false));
    }
    std::this_thread::sleep_for(300ms);
    const EndpointStatus rs = (*b)->reader_status(r->first);
    EXPECT_EQ(rs.matched, 0u);
    EXPECT_EQ(rs.incompatible.total, 1);
    EXPECT_EQ(rs.incompatible.last_policy, POLICY_RELIABILITY);
    const EndpointStatus ws = (*a)->writer_status(*w);
    EXPECT_EQ(ws.matched, 0u);
    EXPECT_EQ(ws.incompatible.total, 1);
    const std::string wguid =
        rtps::to_hex(rtps::Guid{(*a)->participant().participant_guid.prefix, *w});
    const std::string rguid =
        rtps::to_hex(rtps::Guid{(*b)->participant().participant_guid.prefix, r->first});
    EXPECT_EQ(sink_b->named("qos.incompatible.requested"),
              (std::vector<std::string>{"qos.incompatible.requested topic=strict remote_writer=" +
                                        wguid + " policy=RELIABILITY"}));
    EXPECT_EQ(sink_a->named("qos.incompatible.offered"),
              (std::vector<std::string>{"qos.incompatible.offered topic=strict remote_reader=" +
                                        rguid + " policy=RELIABILITY"}));
    EXPECT_EQ(sink_a->named("user_writer.created").front(),
              "user_writer.created topic=strict type=bench::Msg reliable=false");
    // The other writers matched their readers; the refused one never did.
    const auto matched = sink_a->named("writer.matched_remote_reader");
    EXPECT_EQ(matched.size(), 3u);
    EXPECT_EQ(std::count(matched.begin(), matched.end(),
                         "writer.matched_remote_reader writer_eid=" + rtps::debug_text(*w)),
              0);
}

TEST(UserEndpoints, MatchedRemoteReaderIsReported) {
    auto sink = std::make_shared<RecordingSink>();
    RuntimeConfig ca = quick();
    ca.sink = sink;
    auto a = DcpsRuntime::start(54, make_guid_prefix(), ca);
    auto b = DcpsRuntime::start(54, make_guid_prefix(), quick());
    ASSERT_TRUE(a.has_value() && b.has_value());
    auto w = (*a)->register_user_writer_kind(writer_on("fine"), false);
    auto r = (*b)->register_user_reader_kind(reader_on("fine"), false);
    ASSERT_TRUE(w.has_value() && r.has_value());
    for (int i = 0; i < 300 && (*a)->writer_status(*w).matched == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sink->named("writer.matched_remote_reader"),
              (std::vector<std::string>{"writer.matched_remote_reader writer_eid=" +
                                        rtps::debug_text(*w)}));
    EXPECT_EQ(rtps::debug_text(rtps::EntityId{{0, 0, 18}, 0x03}),
              "EntityId { entity_key: [0, 0, 18], entity_kind: UserWriterNoKey }");
}

}  // namespace
}  // namespace halvora::dcps
