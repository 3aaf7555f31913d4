// The runtime with each user transport that HALVORA_USER_TRANSPORT selects: discovery stays on
// UDP and still works, the participant announces a locator of the chosen kind, and shutdown
// joins every thread at once (the TCP listener and the shared-memory readers included).

#include <gtest/gtest.h>

#include <thread>

#include "dcps/runtime.hpp"
#include "peer_process.hpp"
#include "support.hpp"

namespace halvora::dcps {
namespace {

using namespace std::chrono_literals;
using test_support::PeerProcess;
using test_support::ScopedEnv;

std::string dds_tool() { return std::string(HALVORA_BINARY_DIR) + "/bin/halvora-dds"; }

bool knows(const DcpsRuntime& r, const rtps::GuidPrefix& p) {
    for (const auto& d : r.participants())
        if (d.guid_prefix == p) return true;
    return false;
}

TEST(DcpsUserTransport, EachKindDiscoversAndShutsDownAtOnce) {
    struct Case {
        const char* env;
        rtps::LocatorKind kind;
        std::uint32_t domain;
    };
    const Case cases[] = {
        {"TCPv4", rtps::LocatorKind::Tcpv4, 50},
        {"TCPv6", rtps::LocatorKind::Tcpv6, 51},
        {"SHM", rtps::LocatorKind::Shm, 52},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env);
        ScopedEnv env{{"HALVORA_USER_TRANSPORT", std::string(c.env)}};
        RuntimeConfig config = RuntimeConfig::defaults();
        config.initial_announce_period = 50ms;
        auto a = DcpsRuntime::start(c.domain, make_guid_prefix(), config);
        ASSERT_TRUE(a.has_value()) << a.error().debug();
        auto b = DcpsRuntime::start(c.domain, make_guid_prefix(), config);
        ASSERT_TRUE(b.has_value()) << b.error().debug();
        const auto& locator = (*a)->participant().default_unicast_locator;
        ASSERT_TRUE(locator.has_value());
        EXPECT_EQ(locator->kind, c.kind);
        const auto pb = (*b)->participant().participant_guid.prefix;
        bool found = false;
        for (int i = 0; i < 100 && !found; ++i) {
            found = knows(**a, pb);
            if (!found) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(found);
        for (auto* r : {&*a, &*b}) {
            const auto t0 = std::chrono::steady_clock::now();
            (*r)->shutdown();
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
            EXPECT_EQ((*r)->running_threads(), 0u);
        }
    }
}

TEST(DcpsUserTransport, SeparateProcessesOverTcpAndShm) {
    const char* kinds[] = {"TCPv4", "SHM"};
    const char* domains[] = {"53", "54"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(kinds[i]);
        const std::vector<std::string> argv = {"/usr/bin/env",
                                               std::string("HALVORA_USER_TRANSPORT=") + kinds[i],
                                               dds_tool(), "participants", "--domain", domains[i],
                                               "--seconds", "6"};
        auto one = PeerProcess::start(argv);
        auto two = PeerProcess::start(argv);
        ASSERT_TRUE(one && two);
        const std::string id_one = one->wait_prefix(PeerProcess::Stream::err, "guid ", 5000ms);
        const std::string id_two = two->wait_prefix(PeerProcess::Stream::err, "guid ", 5000ms);
        ASSERT_EQ(id_one.size(), 29u);
        ASSERT_EQ(id_two.size(), 29u);
        EXPECT_TRUE(one->wait_line(PeerProcess::Stream::out,
                                   "participant " + id_two.substr(5) + " vendor 01.f0", 5000ms))
            << one->all_text();
        EXPECT_TRUE(two->wait_line(PeerProcess::Stream::out,
                                   "participant " + id_one.substr(5) + " vendor 01.f0", 5000ms))
            << two->all_text();
        EXPECT_EQ(one->stop(5000ms), 0);
        EXPECT_EQ(two->stop(5000ms), 0);
    }
}

}  // namespace
}  // namespace halvora::dcps
