// Real runtimes on loopback, in the test network namespace: start-up errors, discovery between
// runtimes of one process and of separate processes, by multicast and by static peers, leases,
// and a shutdown that leaves nothing running or bound.

#include "dcps/runtime.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "peer_process.hpp"
#include "support.hpp"
#include "telemetry/metrics.hpp"
#include "transport/udp.hpp"

namespace halvora::dcps {
namespace {

using namespace std::chrono_literals;
using test_support::PeerProcess;
using test_support::ScopedEnv;
using Kind = DiscoveryEvent::Kind;

// Collects a runtime's discovery events so that a test can wait for one.
struct Events {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<DiscoveryEvent> seen;

    DiscoveryListener listener() {
        return [this](const DiscoveryEvent& e) {
            {
                std::lock_guard lock(mu);
                seen.push_back(e);
            }
            cv.notify_all();
        };
    }
    bool wait(Kind kind, const rtps::GuidPrefix& who, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, timeout, [&] {
            for (const auto& e : seen)
                if (e.kind == kind && e.participant == who) return true;
            return false;
        });
    }
};

RuntimeConfig quick() {
    RuntimeConfig c = RuntimeConfig::defaults();
    c.initial_announce_period = 50ms;
    return c;
}

std::string dds_tool() {
    return std::string(HALVORA_BINARY_DIR) + "/bin/halvora-dds";
}

TEST(DcpsRuntimeStart, ErrorsCarryTheirTexts) {
    struct Case {
        const char* name;
        std::uint32_t domain;
        std::function<void(RuntimeConfig&)> change;
        DdsError error;
    };
    const Case cases[] = {
        {"domain past the port mapping", 233, [](RuntimeConfig&) {},
         DdsError::bad_parameter("domain_id too large for SPDP port mapping")},
        {"group not allowed", 40,
         [](RuntimeConfig& c) {
             c.multicast_allowlist = {{10, 0, 0, 1}};
         },
         DdsError::bad_parameter("spdp_multicast_group is not in multicast_allowlist")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeConfig config = quick();
        c.change(config);
        auto r = DcpsRuntime::start(c.domain, make_guid_prefix(), config);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
    }
    // Domain 232 is the last that maps, and an allowlist naming the group lets it through.
    RuntimeConfig allowed = quick();
    allowed.multicast_allowlist = {{10, 0, 0, 1}, {239, 255, 0, 1}};
    auto ok = DcpsRuntime::start(232, make_guid_prefix(), allowed);
    ASSERT_TRUE(ok.has_value()) << ok.error().debug();
    EXPECT_EQ((*ok)->participant().metatraffic_multicast_locator->port, 65400u);
}

// Threads of this process, from the kernel's list of its tasks.
std::size_t process_threads() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// A start that fails once threads run (here the user transports' own: the TCP listener and the
// layered transport's receive threads, started before the security stack is refused) tells
// them to stop before joining them, so it returns (a thread never told would hold the join, and
// the test, until its time-out) and nothing of it keeps running.
TEST(DcpsRuntimeStart, AFailureAfterThreadsStartedStopsThemAndLeavesNothingRunning) {
    // A sanitizer's runtime starts a thread of its own with the first thread of the process:
    // counted from after one has come and gone.
    std::thread([] {}).join();
    const std::size_t before = process_threads();
    RuntimeConfig config = quick();
    config.user_transports = {UserTransportKind::TcpV4, UserTransportKind::UdpV4};
    config.security = std::make_shared<SecurityStack>();  // no authentication plugin
    auto r = DcpsRuntime::start(197, make_guid_prefix(), config);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              DdsError::bad_parameter("security stack without an authentication plugin"));
    EXPECT_EQ(process_threads(), before);
    // The ports are free again: a runtime starts on the same domain.
    config.security = nullptr;
    auto ok = DcpsRuntime::start(197, make_guid_prefix(), config);
    ASSERT_TRUE(ok.has_value()) << ok.error().debug();
    (*ok)->shutdown();
    EXPECT_EQ((*ok)->running_threads(), 0u);
}

TEST(DcpsRuntime, TwoInOneProcessDiscoverEachOtherAndLeaveCleanly) {
    const std::uint32_t domain = 41;
    auto acks = telemetry::DEFAULT_REGISTRY().counter(
        "dds_rtps_acknacks_received_total", telemetry::Labels{}.with("writer_kind", "reliable"));
    const std::uint64_t before = acks->get();
    Events ea, eb;
    auto a = DcpsRuntime::start(domain, make_guid_prefix(), quick(), ea.listener());
    ASSERT_TRUE(a.has_value()) << a.error().debug();
    auto b = DcpsRuntime::start(domain, make_guid_prefix(), quick(), eb.listener());
    ASSERT_TRUE(b.has_value()) << b.error().debug();
    const auto pa = (*a)->participant().participant_guid.prefix;
    const auto pb = (*b)->participant().participant_guid.prefix;
    // The second participant on the host takes the next metatraffic port.
    EXPECT_EQ((*a)->participant().metatraffic_unicast_locator->port, 7410u + 250 * domain);
    EXPECT_EQ((*b)->participant().metatraffic_unicast_locator->port, 7412u + 250 * domain);
    // A socket bound to 0.0.0.0 announces an address peers can reach.
    EXPECT_NE((*a)->participant().default_unicast_locator->address[15], 0);

    ASSERT_TRUE(ea.wait(Kind::ParticipantDiscovered, pb, 5s));
    ASSERT_TRUE(eb.wait(Kind::ParticipantDiscovered, pa, 5s));
    // SEDP: each side's builtin writers are heartbeated and acknowledged.
    for (int i = 0; i < 50 && acks->get() == before; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_GT(acks->get(), before);
    EXPECT_EQ((*a)->participants().size(), 1u);

    // b leaves: a hears its dispose at once, long before its 100 s lease.
    const std::uint16_t b_port =
        static_cast<std::uint16_t>((*b)->participant().metatraffic_unicast_locator->port);
    const auto t0 = std::chrono::steady_clock::now();
    (*b)->shutdown();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 2s);
    EXPECT_EQ((*b)->running_threads(), 0u);
    ASSERT_TRUE(ea.wait(Kind::ParticipantLost, pb, 3s));
    EXPECT_TRUE((*a)->participants().empty());
    // Nothing of b is left bound: its metatraffic port binds again.
    auto rebound = transport::UdpTransport::bind_v4_with_config({0, 0, 0, 0}, b_port, {});
    EXPECT_TRUE(rebound.has_value());
    (*b)->shutdown();  // idempotent
}

TEST(DcpsRuntime, WithoutMulticastThroughStaticPeers) {
    ScopedEnv env{{"HALVORA_NO_MULTICAST", "1"}, {"HALVORA_PEERS", "127.0.0.1"}};
    Events ea, eb;
    auto a = DcpsRuntime::start(42, make_guid_prefix(), quick(), ea.listener());
    ASSERT_TRUE(a.has_value()) << a.error().debug();
    auto b = DcpsRuntime::start(42, make_guid_prefix(), quick(), eb.listener());
    ASSERT_TRUE(b.has_value()) << b.error().debug();
    EXPECT_FALSE((*a)->participant().metatraffic_multicast_locator.has_value());
    ASSERT_TRUE(
        ea.wait(Kind::ParticipantDiscovered, (*b)->participant().participant_guid.prefix, 5s));
    ASSERT_TRUE(
        eb.wait(Kind::ParticipantDiscovered, (*a)->participant().participant_guid.prefix, 5s));
}

TEST(DcpsRuntime, SeparateProcessesByMulticastAndByPeers) {
    struct Case {
        const char* name;
        std::vector<std::string> env;
        const char* domain;
    };
    const Case cases[] = {
        {"multicast", {}, "43"},
        {"static peers", {"HALVORA_NO_MULTICAST=1", "HALVORA_PEERS=127.0.0.1"}, "44"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {"/usr/bin/env"};
        argv.insert(argv.end(), c.env.begin(), c.env.end());
        argv.insert(argv.end(),
                    {dds_tool(), "participants", "--domain", c.domain, "--seconds", "6"});
        auto one = PeerProcess::start(argv);
        auto two = PeerProcess::start(argv);
        ASSERT_TRUE(one && two);
        const std::string id_one = one->wait_prefix(PeerProcess::Stream::err, "guid ", 5000ms);
        const std::string id_two = two->wait_prefix(PeerProcess::Stream::err, "guid ", 5000ms);
        ASSERT_EQ(id_one.size(), 5u + 24u);
        ASSERT_EQ(id_two.size(), 5u + 24u);
        EXPECT_TRUE(one->wait_line(PeerProcess::Stream::out,
                                   "participant " + id_two.substr(5) + " vendor 01.f0", 5000ms))
            << one->all_text();
        EXPECT_TRUE(two->wait_line(PeerProcess::Stream::out,
                                   "participant " + id_one.substr(5) + " vendor 01.f0", 5000ms))
            << two->all_text();
        // The first to end says so; the other prints it gone at once.
        EXPECT_EQ(one->stop(5000ms), 0);
        EXPECT_TRUE(two->wait_line(PeerProcess::Stream::out, "lost " + id_one.substr(5), 3000ms))
            << two->all_text();
    }
}

TEST(DcpsRuntime, AKilledPeerGoesWhenItsLeaseRunsOut) {
    Events events;
    auto ours = DcpsRuntime::start(45, make_guid_prefix(), quick(), events.listener());
    ASSERT_TRUE(ours.has_value()) << ours.error().debug();
    auto peer = PeerProcess::start({"/usr/bin/env", "HALVORA_LEASE_DURATION_MS=2000", dds_tool(),
                                    "participants", "--domain", "45", "--seconds", "30"});
    ASSERT_TRUE(peer);
    const std::string id = peer->wait_prefix(PeerProcess::Stream::err, "guid ", 5000ms);
    ASSERT_EQ(id.size(), 29u);
    rtps::GuidPrefix prefix;
    for (std::size_t i = 0; i < 12; ++i)
        prefix.bytes[i] =
            static_cast<std::uint8_t>(std::stoi(id.substr(5 + 2 * i, 2), nullptr, 16));
    ASSERT_TRUE(events.wait(Kind::ParticipantDiscovered, prefix, 5s));
    const auto killed_at = std::chrono::steady_clock::now();
    peer->kill();
    ASSERT_TRUE(events.wait(Kind::ParticipantLost, prefix, 6s));
    // No dispose was sent: only the lease can have ended it.
    EXPECT_GT(std::chrono::steady_clock::now() - killed_at, 1000ms);
    EXPECT_TRUE((*ours)->participants().empty());
}

}  // namespace
}  // namespace halvora::dcps

namespace halvora::dcps {
namespace {

common::Bytes fixture(const char* name) {
    std::ifstream in(std::string(HALVORA_FIXTURES_DIR) + "/rtps/" + name, std::ios::binary);
    return common::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(DcpsRuntime, AnAnnouncementOverTakenByTheDisposeDoesNotBringAParticipantBack) {
    Events events;
    auto ours = DcpsRuntime::start(46, make_guid_prefix(), quick(), events.listener());
    ASSERT_TRUE(ours.has_value()) << ours.error().debug();
    auto tx = transport::UdpTransport::bind_v4_with_config({127, 0, 0, 1}, 0, {});
    ASSERT_TRUE(tx.has_value());
    const rtps::Locator meta = *(*ours)->participant().metatraffic_unicast_locator;
    const common::Bytes hello = fixture("cyclone-spdp-004.bin");
    const common::Bytes bye = fixture("cyclone-spdp-dispose-002.bin");
    ASSERT_FALSE(hello.empty() || bye.empty());
    rtps::GuidPrefix cyclone;
    std::copy_n(hello.begin() + 8, 12, cyclone.bytes.begin());
    ASSERT_TRUE((*tx)->send(meta, hello).has_value());
    ASSERT_TRUE(events.wait(Kind::ParticipantDiscovered, cyclone, 3s));
    ASSERT_TRUE((*tx)->send(meta, bye).has_value());
    ASSERT_TRUE(events.wait(Kind::ParticipantLost, cyclone, 3s));
    // The same announcement again, as if it had been delayed: ignored.
    ASSERT_TRUE((*tx)->send(meta, hello).has_value());
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE((*ours)->participants().empty());
    std::lock_guard lock(events.mu);
    EXPECT_EQ(std::count_if(events.seen.begin(), events.seen.end(),
                            [&](const DiscoveryEvent& e) {
                                return e.kind == Kind::ParticipantDiscovered &&
                                       e.participant == cyclone;
                            }),
              1);
}

}  // namespace
}  // namespace halvora::dcps
