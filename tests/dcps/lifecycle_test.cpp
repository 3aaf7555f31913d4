// Instance life cycle and endpoint removal between runtimes of one process, over each way a
// sample can travel: in memory between runtimes, the loopback network, a same-host ring, and the
// route to a reader of the writer's own runtime.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "dcps/runtime.hpp"
#include "support.hpp"

namespace halvora::dcps {
namespace {

using namespace std::chrono_literals;
using rtps::ChangeKind;
using rtps::DurabilityKind;
using test_support::ScopedEnv;
using Runtime = std::shared_ptr<DcpsRuntime>;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5000ms) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

rtps::KeyHash key(std::uint8_t n) {
    rtps::KeyHash k{};
    k[3] = n;  // an unsigned long key, big-endian, as a key hash
    return k;
}

// How the two runtimes of a test reach each other.
struct Path {
    const char* name;
    bool in_process;  // one SPDP group: runtimes of one process find each other in memory
    bool pairing;     // same-host rings between them (only without in_process)
};
const Path PATHS[] = {
    {"in process", true, false},
    {"loopback network", false, false},
    {"same-host ring", false, true},
};

// Two runtimes of domain `domain` that meet the way `path` says.
std::pair<Runtime, Runtime> start_pair(std::uint32_t domain, const Path& path) {
    ScopedEnv env{{"HALVORA_SHM_PAIRING", path.pairing ? "1" : "0"}};
    RuntimeConfig a = RuntimeConfig::defaults();
    a.initial_announce_period = 50ms;
    RuntimeConfig b = a;
    if (!path.in_process) {
        // Different SPDP groups keep them out of each other's in-process registry; they meet
        // through unicast announcements to the loopback address instead.
        for (RuntimeConfig* c : {&a, &b}) {
            c->no_multicast = true;
            c->initial_peers = parse_peers("127.0.0.1", domain, 4);
        }
        b.spdp_multicast_group = {239, 255, 0, 2};
    }
    auto ra = DcpsRuntime::start(domain, make_guid_prefix(), a);
    auto rb = DcpsRuntime::start(domain, make_guid_prefix(), b);
    if (!ra || !rb) return {};
    return {*ra, *rb};
}

UserWriterConfig writer_on(const std::string& topic, DurabilityKind d = DurabilityKind::Volatile) {
    UserWriterConfig c;
    c.topic_name = topic;
    c.type_name = "bench::KeyedMsg";
    c.durability_kind = d;
    return c;
}

UserReaderConfig reader_on(const std::string& topic, DurabilityKind d = DurabilityKind::Volatile) {
    UserReaderConfig c;
    c.topic_name = topic;
    c.type_name = "bench::KeyedMsg";
    c.durability_kind = d;
    return c;
}

// What a reader saw of one sample.
struct Seen {
    UserSample::Kind kind;
    ChangeKind change;
    std::optional<rtps::KeyHash> key;
    std::string body;
    friend bool operator==(const Seen&, const Seen&) = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
    *os << (s.kind == UserSample::Kind::Data ? "data" : "lifecycle") << " change "
        << static_cast<int>(s.change) << " key " << (s.key ? static_cast<int>((*s.key)[3]) : -1)
        << " body '" << s.body << "'";
}

Seen data(std::uint8_t k, const std::string& body) {
    return Seen{UserSample::Kind::Data, ChangeKind::Alive, key(k), body};
}
Seen lifecycle(ChangeKind change, std::uint8_t k) {
    return Seen{UserSample::Kind::Lifecycle, change, key(k), ""};
}

// Up to `n` samples within `wait`; their sequence numbers go to `sns`.
std::vector<Seen> take(SampleChannel& ch, std::size_t n, std::chrono::milliseconds wait,
                       std::vector<rtps::SequenceNumber>* sns = nullptr,
                       const rtps::Guid* writer = nullptr) {
    std::vector<Seen> out;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
        auto s = ch.pop(20ms);
        if (!s) continue;
        const auto b = s->body();
        out.push_back(Seen{s->kind, s->change_kind, s->key_hash, std::string(b.begin(), b.end())});
        if (sns) sns->push_back(s->sequence_number);
        if (writer) {
            EXPECT_EQ(s->writer, *writer);
        }
    }
    return out;
}

rtps::Guid guid_of(const Runtime& rt, const rtps::EntityId& id) {
    return rtps::Guid{rt->participant().participant_guid.prefix, id};
}

// A reliable keyed writer's dispose and unregister reach a reader of another runtime in order
// with its samples, numbered like them, with their key hash and kind; a reader of the writer's
// own runtime gets the same.
TEST(InstanceLifecycle, DisposeAndUnregisterReachReadersOnEveryPath) {
    std::uint32_t domain = 180;
    for (const Path& path : PATHS) {
        SCOPED_TRACE(path.name);
        auto [a, b] = start_pair(domain++, path);
        ASSERT_TRUE(a && b);
        auto remote = b->register_user_reader_kind(reader_on("life"), true);
        auto local = a->register_user_reader_kind(reader_on("life"), true);
        auto w = a->register_user_writer_kind(writer_on("life"), true);
        ASSERT_TRUE(remote && local && w);
        ASSERT_TRUE(wait_until([&] { return a->writer_status(*w).heard_from == 1; }))
            << "not matched";
        if (path.pairing) {
            // What follows goes through the ring once the reader side reads it.
            ASSERT_TRUE(wait_until([&] {
                for (const auto& p : a->same_host_pairs())
                    if (!p.reader_side && p.attached) return true;
                return false;
            })) << "no ring";
        }
        ASSERT_TRUE(a->write_user_sample_keyed(*w, common::as_bytes("one"), key(1)));
        ASSERT_TRUE(a->dispose_user_instance(*w, key(1)));
        ASSERT_TRUE(a->write_user_sample_keyed(*w, common::as_bytes("two"), key(2)));
        ASSERT_TRUE(a->unregister_user_instance(*w, key(2)));
        const std::vector<Seen> expected = {data(1, "one"), lifecycle(ChangeKind::Disposed, 1),
                                            data(2, "two"), lifecycle(ChangeKind::Unregistered, 2)};
        std::vector<rtps::SequenceNumber> sns;
        const rtps::Guid writer = guid_of(a, *w);
        EXPECT_EQ(take(*remote->second, 4, 5000ms, &sns, &writer), expected);
        EXPECT_EQ(sns, (std::vector<rtps::SequenceNumber>{1, 2, 3, 4}));
        EXPECT_EQ(take(*local->second, 4, 1000ms, nullptr, &writer), expected);
        const UserTraffic t = a->user_traffic();
        if (path.in_process) {
            EXPECT_GT(t.in_process, 0u);
        } else if (path.pairing) {
            EXPECT_GT(t.same_host, 0u);
        } else {
            EXPECT_GT(t.socket, 0u);
        }

        // The writer's errors are those of a write.
        const rtps::EntityId unknown{{0, 0, 99}, 0x02};
        EXPECT_EQ(a->dispose_user_instance(unknown, key(1)).error(),
                  DdsError::bad_parameter("unknown writer entity id"));
        EXPECT_EQ(a->unregister_user_instance(unknown, key(1)).error(),
                  DdsError::bad_parameter("unknown writer entity id"));
    }
}

// Life-cycle samples stay in a durable writer's history like its data: a reader that joins
// later is repaired all of it in order. A reader of the writer's own runtime that joins later
// gets the one sample kept per instance, and none for a disposed or unregistered instance.
TEST(InstanceLifecycle, LateJoinersOfADurableWriterLearnOfDisposedInstances) {
    auto [a, b] = start_pair(183, PATHS[0]);
    ASSERT_TRUE(a && b);
    auto w = a->register_user_writer_kind(writer_on("durable", DurabilityKind::TransientLocal), true);
    ASSERT_TRUE(w);
    ASSERT_TRUE(a->write_user_sample_keyed(*w, common::as_bytes("gone"), key(1)));
    ASSERT_TRUE(a->write_user_sample_keyed(*w, common::as_bytes("stays"), key(2)));
    ASSERT_TRUE(a->write_user_sample_keyed(*w, common::as_bytes("left"), key(3)));
    ASSERT_TRUE(a->dispose_user_instance(*w, key(1)));
    ASSERT_TRUE(a->unregister_user_instance(*w, key(3)));

    auto remote = b->register_user_reader_kind(reader_on("durable", DurabilityKind::TransientLocal), true);
    ASSERT_TRUE(remote);
    EXPECT_EQ(take(*remote->second, 5, 5000ms),
              (std::vector<Seen>{data(1, "gone"), data(2, "stays"), data(3, "left"),
                                 lifecycle(ChangeKind::Disposed, 1),
                                 lifecycle(ChangeKind::Unregistered, 3)}));

    auto local = a->register_user_reader_kind(reader_on("durable", DurabilityKind::TransientLocal), true);
    ASSERT_TRUE(local);
    EXPECT_EQ(take(*local->second, 2, 500ms), (std::vector<Seen>{data(2, "stays")}));
}

// A keyed writer sends the key hash of its samples inline, so the other runtime's reader knows
// the instance; a keyless one has no instances to name.
TEST(InstanceLifecycle, OnlyKeyedWritersSendTheirSamplesKeyHash) {
    auto [a, b] = start_pair(187, PATHS[0]);
    ASSERT_TRUE(a && b);
    for (const bool keyed : {true, false}) {
        SCOPED_TRACE(keyed ? "keyed" : "keyless");
        const std::string topic = keyed ? "keyed" : "keyless";
        auto r = b->register_user_reader_kind(reader_on(topic), keyed);
        auto w = a->register_user_writer_kind(writer_on(topic), keyed);
        ASSERT_TRUE(r && w);
        ASSERT_TRUE(wait_until([&] { return a->writer_status(*w).heard_from == 1; }));
        ASSERT_TRUE(a->write_user_sample_keyed(*w, common::as_bytes("k"), key(5)));
        const auto got = take(*r->second, 1, 5000ms);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].key, keyed ? std::optional(key(5)) : std::nullopt);
    }
}

bool publishes(const Runtime& rt, const rtps::Guid& g) {
    for (const auto& p : rt->publications())
        if (p.endpoint_guid == g) return true;
    return false;
}
bool subscribes(const Runtime& rt, const rtps::Guid& g) {
    for (const auto& s : rt->subscriptions())
        if (s.endpoint_guid == g) return true;
    return false;
}

// A removed writer or reader is gone for the other runtime at once (its record is disposed),
// its matches, same-host pairs and route end, its id is refused, and a new endpoint on the topic
// matches as before.
TEST(EndpointRemoval, RemovedEndpointsDisappearAndStopMatching) {
    std::uint32_t domain = 184;
    for (const Path& path : {PATHS[0], PATHS[2]}) {
        SCOPED_TRACE(path.name);
        auto [a, b] = start_pair(domain++, path);
        ASSERT_TRUE(a && b);
        auto w = a->register_user_writer_kind(writer_on("removal"), true);
        auto w3 = a->register_user_writer_kind(writer_on("removal"), true);
        auto local = a->register_user_reader_kind(reader_on("removal"), true);
        auto r = b->register_user_reader_kind(reader_on("removal"), true);
        auto r2 = b->register_user_reader_kind(reader_on("removal"), true);
        auto w2 = b->register_user_writer_kind(writer_on("removal"), true);
        ASSERT_TRUE(w && w3 && local && r && r2 && w2);
        const rtps::Guid wg = guid_of(a, *w), rg = guid_of(b, r->first), lg = guid_of(a, local->first);
        ASSERT_TRUE(wait_until([&] {
            return a->writer_status(*w).heard_from == 2 && b->writer_status(*w2).heard_from == 1 &&
                   b->reader_status(r2->first).matched == 2;
        })) << "not matched";
        ASSERT_TRUE(publishes(b, wg) && subscribes(a, rg) && subscribes(b, lg));
        if (path.pairing) {
            auto paired = [](const Runtime& rt, const rtps::Guid& g) {
                for (const auto& p : rt->same_host_pairs())
                    if (p.writer == g || p.reader == g) return true;
                return false;
            };
            ASSERT_TRUE(wait_until([&] { return paired(a, wg) && paired(b, rg) && paired(a, lg); }))
                << "no rings";
        }

        // A reader of the other runtime goes: our writer unmatches it, its channel is closed.
        ASSERT_TRUE(b->remove_user_reader(r->first));
        EXPECT_TRUE(wait_until([&] { return !subscribes(a, rg); }, 2000ms));
        EXPECT_TRUE(wait_until([&] { return a->writer_status(*w).matched == 1; }, 2000ms));
        EXPECT_TRUE(r->second->closed());
        EXPECT_EQ(b->remove_user_reader(r->first).error(),
                  DdsError::bad_parameter("unknown reader entity id"));
        EXPECT_EQ(b->reader_status(r->first).matched, 0u);
        for (const auto& p : b->same_host_pairs()) {
            EXPECT_NE(p.reader, rg);
        }

        // Our writer goes: the other runtime's reader unmatches it.
        ASSERT_TRUE(a->remove_user_writer(*w));
        EXPECT_TRUE(wait_until([&] { return !publishes(b, wg); }, 2000ms));
        EXPECT_TRUE(wait_until([&] { return b->reader_status(r2->first).matched == 1; }, 2000ms));
        for (const auto& p : a->same_host_pairs()) {
            EXPECT_NE(p.writer, wg);
        }
        EXPECT_EQ(a->write_user_sample_keyed(*w, common::as_bytes("x")).error(),
                  DdsError::bad_parameter("unknown writer entity id"));
        EXPECT_EQ(a->dispose_user_instance(*w, key(1)).error(),
                  DdsError::bad_parameter("unknown writer entity id"));
        EXPECT_EQ(a->flush_user_writer(*w).error(), DdsError::bad_parameter("unknown writer entity id"));
        EXPECT_EQ(a->remove_user_writer(*w).error(), DdsError::bad_parameter("unknown writer entity id"));
        EXPECT_EQ(a->writer_status(*w).matched, 0u);

        // Our reader goes: the other runtime's writer unmatches it, and the writer of its own
        // runtime no longer routes to it.
        ASSERT_TRUE(a->remove_user_reader(local->first));
        EXPECT_TRUE(wait_until([&] { return !subscribes(b, lg); }, 2000ms));
        EXPECT_TRUE(wait_until([&] { return b->writer_status(*w2).matched == 0; }, 2000ms));
        ASSERT_TRUE(a->write_user_sample_keyed(*w3, common::as_bytes("after"), key(1)));
        EXPECT_EQ(local->second->size(), 0u);
        for (const auto& p : a->same_host_pairs()) {
            EXPECT_NE(p.reader, lg);
        }

        // New endpoints on the topic match as before.
        auto again = b->register_user_reader_kind(reader_on("removal"), true);
        ASSERT_TRUE(again);
        EXPECT_TRUE(wait_until([&] { return b->reader_status(again->first).matched == 1; }))
            << b->reader_status(again->first).matched;
    }
}

// Registering and removing endpoints over and over, while another writer streams to another
// runtime: the stream loses nothing, and nothing is left of the endpoints that went (records,
// pairs, threads).
TEST(EndpointRemoval, AThousandRegistrationsAndRemovalsLeaveNothingBehind) {
    auto [a, b] = start_pair(186, PATHS[0]);
    ASSERT_TRUE(a && b);
    auto steady_r = b->register_user_reader_kind(reader_on("steady"), true);
    // Waits rather than pushes out what the reader has not taken yet: nothing may be lost.
    UserWriterConfig steady = writer_on("steady");
    steady.history_kind = rtps::HistoryKind::KeepAll;
    steady.max_blocking_time = 5s;
    auto steady_w = a->register_user_writer_kind(steady, true);
    auto peer_r = b->register_user_reader_kind(reader_on("churn"), true);
    auto peer_w = b->register_user_writer_kind(writer_on("churn"), true);
    ASSERT_TRUE(steady_r && steady_w && peer_r && peer_w);
    ASSERT_TRUE(wait_until([&] { return a->writer_status(*steady_w).heard_from == 1; }));
    const std::size_t pubs = b->publications().size(), subs = b->subscriptions().size();
    const auto sinks = b->builtin_sinks_snapshot();
    const std::size_t sink_pubs = sinks->publication.live_count();
    const std::size_t sink_pending = sinks->publication.pending_count();

    std::atomic<bool> done{false};
    std::atomic<int> written{0};
    std::thread streamer([&] {
        while (!done.load()) {
            const std::string body = "steady " + std::to_string(written.load());
            if (!a->write_user_sample_keyed(*steady_w, common::as_bytes(body), key(9))) return;
            ++written;
            std::this_thread::sleep_for(1ms);
        }
    });
    // Threads the runtime starts on demand are running after the first half.
    std::size_t threads = 0;
    for (int i = 0; i < 1000; ++i) {
        if (i == 500) threads = a->running_threads();
        auto w = a->register_user_writer_kind(writer_on("churn"), true);
        auto r = a->register_user_reader_kind(reader_on("churn"), true);
        ASSERT_TRUE(w && r);
        ASSERT_TRUE(a->write_user_sample_keyed(*w, common::as_bytes("churn"), key(1)));
        ASSERT_TRUE(a->remove_user_writer(*w));
        ASSERT_TRUE(a->remove_user_reader(r->first));
    }
    done = true;
    streamer.join();

    // The other runtime knows only the endpoints that stayed.
    EXPECT_TRUE(wait_until([&] {
        return b->publications().size() == pubs && b->subscriptions().size() == subs;
    }, 10000ms)) << b->publications().size() << " " << b->subscriptions().size();
    // It heard of every one of them: each writer's sample reached its reader there.
    EXPECT_EQ(take(*peer_r->second, 1000, 10000ms).size(), 1000u);
    EXPECT_TRUE(wait_until([&] { return b->writer_status(*peer_w).matched == 0; }));
    EXPECT_TRUE(wait_until([&] { return b->reader_status(peer_r->first).matched == 0; }));
    EXPECT_EQ(a->running_threads(), threads);
    // Its builtin topic keeps no trace of endpoints that came and went untaken.
    EXPECT_EQ(sinks->publication.live_count(), sink_pubs);
    EXPECT_EQ(sinks->publication.pending_count(), sink_pending);
    EXPECT_TRUE(a->same_host_pairs().empty());
    // Every sample of the stream arrived, in order.
    std::vector<std::string> expected;
    for (int i = 0; i < written.load(); ++i)
        expected.push_back("steady " + std::to_string(i));
    std::vector<std::string> got;
    for (const Seen& s : take(*steady_r->second, expected.size(), 10000ms))
        got.push_back(s.body);
    EXPECT_EQ(got, expected);
}

// Endpoints that stay are announced to a runtime that starts after any number of others came and
// went: the SEDP writers hold the latest record of each endpoint of ours for as long as it
// lives, and the removals only until the other runtimes have acknowledged them.
TEST(EndpointRemoval, ARuntimeStartingAfterAThousandRemovalsDiscoversTheEndpointsThatStayed) {
    constexpr std::uint32_t domain = 188;
    auto [a, b] = start_pair(domain, PATHS[0]);
    ASSERT_TRUE(a && b);
    auto steady_w = a->register_user_writer_kind(writer_on("steady"), true);
    auto steady_r = a->register_user_reader_kind(reader_on("steady"), true);
    ASSERT_TRUE(steady_w && steady_r);
    const rtps::Guid wg = guid_of(a, *steady_w), rg = guid_of(a, steady_r->first);
    ASSERT_TRUE(wait_until([&] { return publishes(b, wg) && subscribes(b, rg); }));
    const DcpsRuntime::SedpHistory before = a->sedp_history();
    EXPECT_EQ(before.publications, 1u);
    EXPECT_EQ(before.subscriptions, 1u);

    // Two SEDP writers, each holding at most 256 removals besides its live records.
    std::size_t most = 0;
    for (int i = 0; i < 1000; ++i) {
        auto w = a->register_user_writer_kind(writer_on("churn"), true);
        auto r = a->register_user_reader_kind(reader_on("churn"), true);
        ASSERT_TRUE(w && r);
        ASSERT_TRUE(a->remove_user_writer(*w));
        ASSERT_TRUE(a->remove_user_reader(r->first));
        const DcpsRuntime::SedpHistory h = a->sedp_history();
        ASSERT_EQ(h.publications, 1u) << i;
        ASSERT_EQ(h.subscriptions, 1u) << i;
        most = std::max(most, h.removals);
    }
    EXPECT_LE(most, 2u * 256u);
    // Once the other runtime has acknowledged every removal, only the endpoints that stayed.
    EXPECT_TRUE(wait_until([&] { return a->sedp_history().removals == 0; }))
        << a->sedp_history().removals;
    EXPECT_TRUE(publishes(b, wg) && subscribes(b, rg));

    // A runtime that starts now learns of both, matches them, and of nothing that went.
    const std::size_t heard = a->writer_status(*steady_w).heard_from;
    RuntimeConfig config = RuntimeConfig::defaults();
    config.initial_announce_period = 50ms;
    auto c = DcpsRuntime::start(domain, make_guid_prefix(), config);
    ASSERT_TRUE(c);
    auto late_r = (*c)->register_user_reader_kind(reader_on("steady"), true);
    auto late_w = (*c)->register_user_writer_kind(writer_on("steady"), true);
    ASSERT_TRUE(late_r && late_w);
    EXPECT_TRUE(wait_until([&] { return publishes(*c, wg) && subscribes(*c, rg); }));
    EXPECT_TRUE(wait_until([&] {
        return (*c)->reader_status(late_r->first).matched == 1 &&
               (*c)->writer_status(*late_w).matched == 1;
    }));
    for (const auto& p : (*c)->publications())
        EXPECT_NE(p.topic_name, "churn");
    for (const auto& s : (*c)->subscriptions())
        EXPECT_NE(s.topic_name, "churn");
    ASSERT_TRUE(wait_until([&] { return a->writer_status(*steady_w).heard_from == heard + 1; }));
    ASSERT_TRUE(a->write_user_sample_keyed(*steady_w, common::as_bytes("to the late one"), key(3)));
    EXPECT_EQ(take(*late_r->second, 1, 5000ms),
              (std::vector<Seen>{data(3, "to the late one")}));
}

}  // namespace
}  // namespace halvora::dcps
