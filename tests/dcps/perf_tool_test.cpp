// `halvora-dds perf` between real processes, in the test network namespace: the result lines the
// benchmark script parses, and the exit codes of each mode.

// GCC 12 with the sanitizers reports libstdc++'s own regex compiler as "maybe uninitialized"
// (a known false positive in <regex>); the result lines are matched with std::regex all the same.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "peer_process.hpp"

namespace halvora::dcps {
namespace {

using namespace std::chrono_literals;
using test_support::PeerProcess;
using Stream = PeerProcess::Stream;

std::string dds_tool() { return std::string(HALVORA_BINARY_DIR) + "/bin/halvora-dds"; }

std::vector<std::string> perf(std::vector<std::string> args) {
    args.insert(args.begin(), {dds_tool(), "perf"});
    return args;
}

TEST(HalvoraDdsPerf, BadArgumentsExitOneWithUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"pub"},                                 // --size is required
        {"pub", "--size", "7"},                  // no room for the sequence number
        {"pub", "--size", "64k"},                // not a decimal
        {"pub", "--size", "64", "--window", "0"},
        {"sub", "--size", "64"},                 // the subscriber takes its size from the data
        {"ping"},
        {"ping", "--size", "64", "--count", "0"},
        {"pong", "--count", "3"},
        {"pong", "--listener"},                 // only ping answers echoes
        {"sub", "--seconds"},                    // option without a value
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        auto p = PeerProcess::start(perf(args));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->wait_exit(10s), 1);
        EXPECT_NE(p->wait_prefix(Stream::err, "usage: halvora-dds", 1s), "");
    }
}

TEST(HalvoraDdsPerf, SubscriberReportsRateAndNoLossBetweenProcesses) {
    const std::regex line(R"(perf: ([0-9]+) samples/s ([0-9]+\.[0-9]{2}) MB/s lost ([0-9]+))");
    struct Case {
        const char* name;
        std::vector<std::string> mode;
        std::uint32_t size;
        const char* domain;
    };
    const Case cases[] = {
        {"reliable", {}, 100, "150"},
        {"best-effort", {"--best-effort"}, 1024, "151"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> sub_args = {"sub", "--domain", c.domain, "--seconds", "30"};
        sub_args.insert(sub_args.end(), c.mode.begin(), c.mode.end());
        auto sub = PeerProcess::start(perf(sub_args));
        ASSERT_NE(sub, nullptr);
        std::vector<std::string> pub_args = {"pub", "--domain", c.domain, "--size",
                                             std::to_string(c.size), "--seconds", "1"};
        pub_args.insert(pub_args.end(), c.mode.begin(), c.mode.end());
        auto pub = PeerProcess::start(perf(pub_args));
        ASSERT_NE(pub, nullptr);
        EXPECT_EQ(pub->wait_exit(30s), 0) << pub->all_text();
        EXPECT_NE(pub->wait_prefix(Stream::err, "perf pub: written ", 1s), "");
        ASSERT_EQ(sub->wait_exit(30s), 0) << sub->all_text();
        const std::string result = sub->wait_prefix(Stream::out, "perf: ", 1s);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(result, m, line)) << result;
        const double rate = std::stod(m[1]);
        const double mbps = std::stod(m[2]);
        EXPECT_GT(rate, 100.0);
        // The byte rate is the sample rate times the size (the first sample only opens the
        // clock, hence the small slack).
        EXPECT_NEAR(mbps, rate * c.size / 1e6, rate * c.size / 1e6 * 0.02 + 0.01);
        if (std::string(c.name) == "reliable") {
            EXPECT_EQ(m[3], "0");
        }
    }
}

TEST(HalvoraDdsPerf, SubscriberWithoutDataExitsOne) {
    auto sub = PeerProcess::start(perf({"sub", "--domain", "152", "--seconds", "1"}));
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->wait_exit(20s), 1);
    EXPECT_EQ(sub->wait_prefix(Stream::out, "perf: ", 1s), "perf: 0 samples/s 0.00 MB/s lost 0");
}

TEST(HalvoraDdsPerf, PingReportsOrderedPercentilesAndPongEchoesEach) {
    // The echo answered by the application thread (the reader's channel) and on the receive
    // thread (--listener); over the shared-memory transport the ring readers watch for the
    // next datagram between the round trips instead of sleeping.
    struct Case {
        const char* name;
        std::vector<std::string> mode;
        const char* transport;
    };
    const Case cases[] = {
        {"channel", {}, "UDPv4"},
        {"listener", {"--listener"}, "UDPv4"},
        {"listener, shared memory", {"--listener"}, "SHM"},
        {"channel, shared memory", {}, "SHM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The transport is chosen by the environment of both processes.
        auto with_transport = [&](std::vector<std::string> args) {
            args = perf(std::move(args));
            args.insert(args.begin(), {"/usr/bin/env", std::string("HALVORA_USER_TRANSPORT=") +
                                                           c.transport});
            return args;
        };
        auto pong = PeerProcess::start(
            with_transport({"pong", "--domain", "153", "--seconds", "60"}));
        ASSERT_NE(pong, nullptr);
        std::vector<std::string> ping_args = {"ping", "--domain", "153", "--size", "64",
                                              "--count", "300", "--seconds", "40"};
        ping_args.insert(ping_args.end(), c.mode.begin(), c.mode.end());
        auto ping = PeerProcess::start(with_transport(ping_args));
        ASSERT_NE(ping, nullptr);
        ASSERT_EQ(ping->wait_exit(60s), 0) << ping->all_text();
        const std::string result = ping->wait_prefix(Stream::out, "rtt: ", 1s);
        std::smatch m;
        const std::regex line(R"(rtt: p50 ([0-9]+\.[0-9]) p90 ([0-9]+\.[0-9]) p99 ([0-9]+\.[0-9]))");
        ASSERT_TRUE(std::regex_match(result, m, line)) << result;
        const double p50 = std::stod(m[1]), p90 = std::stod(m[2]), p99 = std::stod(m[3]);
        EXPECT_GT(p50, 0.0);
        EXPECT_LE(p50, p90);
        EXPECT_LE(p90, p99);
        EXPECT_EQ(ping->wait_prefix(Stream::err, "round trips ", 1s), "round trips 300, timed out 0");
        EXPECT_EQ(pong->stop(10s), 0);
        // 300 counted and 30 warm-up round trips: one ping per echo, none sent twice.
        EXPECT_EQ(pong->wait_prefix(Stream::err, "echoed ", 1s), "echoed 330");
    }
}

TEST(HalvoraDdsPerf, PingWithoutPongExitsOne) {
    auto ping = PeerProcess::start(perf({"ping", "--domain", "154", "--size", "64",
                                         "--seconds", "1"}));
    ASSERT_NE(ping, nullptr);
    EXPECT_EQ(ping->wait_exit(20s), 1);
    EXPECT_NE(ping->wait_prefix(Stream::err, "halvora-dds: perf ping: no pong matched", 1s), "");
}

}  // namespace
}  // namespace halvora::dcps
