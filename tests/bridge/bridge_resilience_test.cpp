// A bridge that outlives its broker: a restart in the middle of a stream in both directions, a
// broker away for longer than a route's queue holds, a broker frozen with its connections open,
// credentials refused on reconnect and a TLS broker restarted.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_fixture.hpp"

namespace halvora {
namespace {

using namespace bridge_testing;

// "<prefix>00000" … : payloads whose order and identity a consumer can check.
std::vector<std::string> numbered(const std::string& prefix, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "%05d", i);
        out.push_back(prefix + text);
    }
    return out;
}

// halvora-dds pub input: one bench::Msg body per payload, as hex.
std::string pub_input(const std::vector<std::string>& payloads) {
    std::string input;
    for (const auto& p : payloads)
        input += hex_of(msg_cdr_of(p)) + "\n";
    return input;
}

std::string lines_text(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines)
        out += l + "\n";
    return out;
}

std::string status_of(const std::string& curl_output) {
    return curl_output.size() >= 3 ? curl_output.substr(curl_output.size() - 3) : "";
}

// Polls /healthz until it answers `status`; returns the last answer.
std::string wait_health(Bridge& b, const std::string& status, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string health;
    while (std::chrono::steady_clock::now() < deadline) {
        health = b.curl("/healthz");
        if (status_of(health) == status) break;
        std::this_thread::sleep_for(50ms);
    }
    return health;
}

// The value of a labelled sample in /metrics ("name{labels}"); -1 when absent.
long labelled_metric(Bridge& b, const std::string& series) {
    std::istringstream in(b.curl("/metrics"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(series + " ", 0) == 0) return std::stol(line.substr(series.size() + 1));
    }
    return -1;
}

// Memory figures say nothing under AddressSanitizer (its quarantine keeps what was freed) or
// ThreadSanitizer (its shadow memory grows with what the threads touch).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool MEMORY_MEASURABLE = false;
#else
constexpr bool MEMORY_MEASURABLE = true;
#endif

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Payloads a mosquitto_sub -F %x consumer printed, in arrival order.
std::vector<std::string> payloads_of(const std::vector<std::string>& hex_lines, bool dds_body) {
    std::vector<std::string> out;
    for (const auto& l : hex_lines)
        out.push_back(dds_body ? msg_payload_of(unhex(l)) : unhex(l));
    return out;
}

// Waits until the consumer printed every payload of `want` at least once.
std::vector<std::string> collect(PeerProcess& consumer, const std::vector<std::string>& want,
                                 std::chrono::milliseconds timeout) {
    const std::set<std::string> all(want.begin(), want.end());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> got;
    while (std::chrono::steady_clock::now() < deadline) {
        got = payloads_of(consumer.lines(Stream::out), true);
        if (std::set<std::string>(got.begin(), got.end()) == all) break;
        std::this_thread::sleep_for(100ms);
    }
    return got;
}

// Each payload once, in order of first arrival: a QoS 1 consumer may see a message again
// after a restart, but never out of order or not at all.
std::vector<std::string> first_arrivals(const std::vector<std::string>& got) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& g : got)
        if (seen.insert(g).second) out.push_back(g);
    return out;
}

const std::string FAST_RECONNECT =
    "  reconnect:\n    min_delay_ms: 200\n    max_delay_ms: 1000\n";

TEST(BridgeResilience, BrokerRestartMidStreamLosesNothingAndDuplicatesNothingIntoDds) {
    mqtt::testing::BrokerOptions options;
    options.persistence = true;  // the consumer's session and what is queued for it survive
    Bridge b;
    ASSERT_TRUE(b.launch(201, route("res_out", "res/out", "out") + route("res_in", "res/in", "in"),
                         FAST_RECONNECT, {}, options));
    ASSERT_TRUE(b.daemon->wait_line(Stream::err, "[halvora-mqtt-bridged] running", 10000ms))
        << b.daemon->all_text();

    // Consumers on both sides; the MQTT one keeps its session across the restart as well.
    auto mqtt_consumer = PeerProcess::start(
        {"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(b.broker->port()),
         "-c", "-i", "res-consumer", "-q", "1", "-t", "res/out", "-F", "%x", "-W", "60"});
    ASSERT_TRUE(b.broker->wait_for_log("res-consumer 1 res/out", 5000ms)) << b.broker->log();
    const auto to_dds = numbered("n", 0, 600);
    auto dds_consumer = b.dds_sub("res_in", 600, 60);
    // Matched before anything is published: what the bridge's volatile writer writes before the
    // reader matches is not the reader's.
    ASSERT_TRUE(dds_consumer->wait_line(Stream::err, "matched 1", 10000ms))
        << dds_consumer->all_text();

    // DDS → MQTT: 600 samples over about 2.5 s.
    const auto from_dds = numbered("d", 0, 600);
    auto writer = PeerProcess::start(
        {"/bin/bash", "-c",
         "while IFS= read -r l; do printf '%s\\n' \"$l\"; sleep 0.004; done | " +
             bin("halvora-dds") +
             " pub --topic res_out --type bench::Msg --domain 201 --wait-readers 1 --linger 1"},
        pub_input(from_dds));
    ASSERT_TRUE(writer);
    // MQTT → DDS: the first half before the restart.
    std::vector<std::string> first(to_dds.begin(), to_dds.begin() + 300);
    ASSERT_TRUE(test_support::run_process({"mosquitto_pub", "-h", "127.0.0.1", "-p",
                                           std::to_string(b.broker->port()), "-q", "1", "-t",
                                           "res/in", "-l"},
                                          lines_text(first)));

    // A broker restart ends the sessions of connected clients (Mosquitto keeps only those of
    // clients already gone when it stops), so what it still held for the bridge would be the
    // broker's loss: the first half is in DDS before the restart.
    for (int i = 0; i < 100 && dds_consumer->lines(Stream::out).size() < 300; ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_EQ(dds_consumer->lines(Stream::out).size(), 300u);
    ASSERT_TRUE(b.broker->restart());
    EXPECT_FALSE(
        b.daemon->wait_prefix(Stream::err, "[halvora-mqtt-bridged] broker disconnected", 5000ms)
            .empty())
        << b.daemon->all_text();
    // The second half once the bridge is back: subscribed again, and not sent anything twice.
    EXPECT_FALSE(
        b.daemon->wait_prefix(Stream::err, "[halvora-mqtt-bridged] broker reconnected", 10000ms)
            .empty())
        << b.daemon->all_text();
    std::vector<std::string> second(to_dds.begin() + 300, to_dds.end());
    auto pub2 = test_support::run_process({"mosquitto_pub", "-h", "127.0.0.1", "-p",
                                           std::to_string(b.broker->port()), "-q", "1", "-t",
                                           "res/in", "-l"},
                                          lines_text(second));
    ASSERT_TRUE(pub2 && pub2->exit_code == 0);

    // Into DDS: every message exactly once, in order.
    EXPECT_EQ(dds_consumer->wait_exit(40000ms), 0) << dds_consumer->all_text();
    std::vector<std::string> into_dds;
    for (const auto& l : dds_consumer->lines(Stream::out))
        into_dds.push_back(unhex(l));
    EXPECT_EQ(into_dds, to_dds) << into_dds.size() << " received\n"
                                << b.daemon->all_text() << b.broker->log();

    // Out of DDS: every sample, in order of first arrival.
    const auto got = collect(*mqtt_consumer, from_dds, 40000ms);
    EXPECT_EQ(first_arrivals(got), from_dds) << got.size() << " received";
    EXPECT_EQ(writer->wait_exit(30000ms), 0) << writer->all_text();

    EXPECT_EQ(status_of(wait_health(b, "200", 5000ms)), "200");
    EXPECT_GE(b.metric("halvora_mqtt_reconnects_total"), 1);
    EXPECT_EQ(b.metric("halvora_mqtt_connected"), 1);
}

TEST(BridgeResilience, ABrokerAwayLongerThanTheQueueHoldsCostsExactlyTheCountedOldestSamples) {
    mqtt::testing::BrokerOptions options;
    options.persistence = true;
    Bridge b;
    const std::string keep_last = "    qos:\n      history:\n        kind: keep_last\n";
    ASSERT_TRUE(b.launch(
        202,
        route("few_out", "few/out", "out", keep_last + "    queue:\n      max_messages: 100\n") +
            route("big_out", "big/out", "out",
                  keep_last + "    queue:\n      max_bytes: 1048576\n"),
        FAST_RECONNECT, {}, options));
    ASSERT_TRUE(b.daemon->wait_line(Stream::err, "[halvora-mqtt-bridged] running", 10000ms))
        << b.daemon->all_text();
    auto few = PeerProcess::start({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p",
                                   std::to_string(b.broker->port()), "-c", "-i", "few-consumer",
                                   "-q", "1", "-t", "few/out", "-F", "%x", "-W", "60"});
    auto big = PeerProcess::start({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p",
                                   std::to_string(b.broker->port()), "-c", "-i", "big-consumer",
                                   "-q", "1", "-t", "big/out", "-F", "%x", "-W", "60"});
    ASSERT_TRUE(b.broker->wait_for_log("few-consumer 1 few/out", 5000ms));
    ASSERT_TRUE(b.broker->wait_for_log("big-consumer 1 big/out", 5000ms));

    b.broker->stop();
    const std::string down = wait_health(b, "503", 5000ms);
    ASSERT_EQ(status_of(down), "503") << down;
    EXPECT_NE(down.find("broker"), std::string::npos) << down;
    const long rss_before = rss_kib(b.daemon->pid());

    // 300 samples into a queue of 100.
    const auto written = numbered("f", 0, 300);
    (void)b.dds({"pub", "--topic", "few_out", "--type", "bench::Msg", "--wait-readers", "1",
                 "--linger", "1"},
                pub_input(written));
    // 16 MB of 8 KiB samples into a queue of 1 MiB.
    std::vector<std::string> large;
    for (const auto& n : numbered("g", 0, 2000))
        large.push_back(n + std::string(8192 - n.size(), 'x'));
    (void)b.dds({"pub", "--topic", "big_out", "--type", "bench::Msg", "--wait-readers", "1",
                 "--linger", "1"},
                pub_input(large));
    const long rss_after = rss_kib(b.daemon->pid());
    // The queue's megabyte and the receive path's own buffers, not the 16 MB written.
    if (MEMORY_MEASURABLE) {
        EXPECT_LT(rss_after - rss_before, 6 * 1024)
            << rss_before << " KiB -> " << rss_after << " KiB";
    }

    ASSERT_TRUE(b.broker->restart());
    const std::vector<std::string> newest(written.end() - 100, written.end());
    EXPECT_EQ(first_arrivals(collect(*few, newest, 20000ms)), newest);
    EXPECT_EQ(labelled_metric(
                  b, "halvora_mqtt_route_dropped_total{direction=\"out\",reason=\"queue_full\","
                     "route=\"few_out\"}"),
              200);

    // The byte-bounded route: whatever it delivered is the newest samples, in order, and with
    // what it counted as dropped it accounts for every sample written.
    std::this_thread::sleep_for(2000ms);
    const auto big_got = first_arrivals(payloads_of(big->lines(Stream::out), true));
    ASSERT_FALSE(big_got.empty());
    const std::vector<std::string> big_tail(large.end() - static_cast<long>(big_got.size()),
                                            large.end());
    EXPECT_EQ(big_got, big_tail);
    EXPECT_EQ(labelled_metric(
                  b, "halvora_mqtt_route_dropped_total{direction=\"out\",reason=\"queue_full\","
                     "route=\"big_out\"}") +
                  static_cast<long>(big_got.size()),
              2000);
    EXPECT_LE(big_got.size() * 8192, 1048576u + 8192);
}

TEST(BridgeResilience, AFrozenBrokerIsNoticedWithinOneAndAHalfKeepAlivesAndNothingQueuedIsLost) {
    Bridge b;
    ASSERT_TRUE(b.launch(203, route("frz_out", "frz/out", "out") + route("frz_in", "frz/in", "in"),
                         "  keep_alive_secs: 2\n" + FAST_RECONNECT));
    ASSERT_TRUE(b.daemon->wait_line(Stream::err, "[halvora-mqtt-bridged] running", 10000ms))
        << b.daemon->all_text();
    auto consumer = b.mqtt_sub("frz/out", 50, {"-q", "1", "-W", "60"});
    ASSERT_TRUE(b.broker->wait_for_log("frz/out", 5000ms));
    // The DDS reader of the inbound route is there (and known to the bridge's writer) before
    // anything happens: a volatile writer gives nothing to a reader it has not matched yet.
    auto dds_consumer = b.dds_sub("frz_in", 100, 60);
    ASSERT_TRUE(dds_consumer->wait_line(Stream::err, "matched 1", 10000ms))
        << dds_consumer->all_text();
    std::this_thread::sleep_for(500ms);

    // Connection open, nothing answered.
    const auto frozen = std::chrono::steady_clock::now();
    b.broker->pause();
    const std::string down = wait_health(b, "503", 6000ms);
    const auto noticed = std::chrono::steady_clock::now() - frozen;
    ASSERT_EQ(status_of(down), "503") << down;
    EXPECT_NE(down.find("keep-alive"), std::string::npos) << down;
    EXPECT_LE(noticed, 3300ms);

    // What DDS writes meanwhile waits in the route.
    const auto written = numbered("z", 0, 50);
    auto writer = PeerProcess::start({bin("halvora-dds"), "pub", "--topic", "frz_out", "--type",
                                      "bench::Msg", "--domain", "203", "--wait-readers", "1",
                                      "--linger", "1"},
                                     pub_input(written));
    std::this_thread::sleep_for(1000ms);
    b.broker->resume();
    // The broker kept the bridge's session: what is published while the bridge is still away
    // waits there, and everything reaches DDS once.
    const auto inbound = numbered("i", 0, 100);
    auto pub = test_support::run_process({"mosquitto_pub", "-h", "127.0.0.1", "-p",
                                          std::to_string(b.broker->port()), "-q", "1", "-t",
                                          "frz/in", "-l"},
                                         lines_text(inbound));
    ASSERT_TRUE(pub && pub->exit_code == 0);

    EXPECT_EQ(consumer->wait_exit(30000ms), 0) << consumer->all_text();
    EXPECT_EQ(first_arrivals(payloads_of(consumer->lines(Stream::out), true)), written);
    EXPECT_EQ(status_of(wait_health(b, "200", 10000ms)), "200");
    EXPECT_TRUE(b.daemon
                     ->wait_line(Stream::err,
                                 "[halvora-mqtt-bridged] broker reconnected (session resumed)",
                                 5000ms))
        << b.daemon->all_text();
    EXPECT_EQ(dds_consumer->wait_exit(30000ms), 0) << dds_consumer->all_text();
    std::vector<std::string> into_dds;
    for (const auto& l : dds_consumer->lines(Stream::out))
        into_dds.push_back(unhex(l));
    EXPECT_EQ(into_dds, inbound);
}

TEST(BridgeResilience, ASlowDdsReaderMakesTheBrokerHoldMessagesAndNothingIsLost) {
    // A reliable route keeps all by default; the first says so and sets a small depth.
    const struct {
        int domain;
        std::string qos;
    } cases[] = {
        {206, "    qos:\n      history:\n        kind: keep_all\n        depth: 8\n"},
        {207, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain);
        Bridge b;
        ASSERT_TRUE(b.launch(c.domain, route("slow_in", "slow/in", "in", c.qos),
                             "  receive_maximum: 16\n"));
        ASSERT_TRUE(b.daemon->wait_line(Stream::err, "[halvora-mqtt-bridged] running", 10000ms))
            << b.daemon->all_text();
        // 2000 samples a second, at most 16 waiting: the bridge's KEEP_ALL writer has to wait
        // for it, and the bridge for the writer.
        auto reader = PeerProcess::start({bin("halvora-dds"), "sub", "--topic", "slow_in", "--type",
                                          "bench::Msg", "--domain", std::to_string(c.domain),
                                          "--count", "4000", "--seconds", "60", "--rate", "2000",
                                          "--queue", "16"});
        ASSERT_TRUE(reader->wait_line(Stream::err, "matched 1", 10000ms)) << reader->all_text();
        const long rss_before = rss_kib(b.daemon->pid());

        // 16 MB offered at once.
        std::vector<std::string> sent;
        for (const auto& n : numbered("s", 0, 4000))
            sent.push_back(n + std::string(4096 - n.size(), 'y'));
        auto pub = test_support::run_process({"mosquitto_pub", "-h", "127.0.0.1", "-p",
                                              std::to_string(b.broker->port()), "-q", "1", "-t",
                                              "slow/in", "-l"},
                                             lines_text(sent));
        ASSERT_TRUE(pub && pub->exit_code == 0);
        std::this_thread::sleep_for(1000ms);
        const long rss_during = rss_kib(b.daemon->pid());
        // The broker holds the backlog; the bridge holds its Receive Maximum and the writer's
        // depth (and the buffers of its first traffic).
        if (MEMORY_MEASURABLE) {
            EXPECT_LT(rss_during - rss_before, 6 * 1024)
                << rss_before << " KiB -> " << rss_during << " KiB";
        }

        EXPECT_EQ(reader->wait_exit(30000ms), 0) << reader->all_text();
        std::vector<std::string> got;
        for (const auto& l : reader->lines(Stream::out))
            got.push_back(unhex(l));
        // 16 MB do not print well: the count, then where the order breaks.
        ASSERT_EQ(got.size(), sent.size());
        const auto [mismatch, _] = std::mismatch(got.begin(), got.end(), sent.begin());
        EXPECT_TRUE(mismatch == got.end()) << "differs from message " << (mismatch - got.begin());
        EXPECT_EQ(labelled_metric(b, "halvora_mqtt_route_dropped_total{direction=\"in\","
                                     "reason=\"dds_write\",route=\"slow_in\"}"),
                  0);
    }
}

TEST(BridgeResilience, RefusedCredentialsOnReconnectAreReportedAndRetriedAtTheSlowestRate) {
    mqtt::testing::BrokerOptions options;
    options.users = {{"bridge", "first"}};
    Bridge b;
    ASSERT_TRUE(b.launch(204, route("auth_out", "auth/out", "out"),
                         "  username: bridge\n  password: first\n"
                         "  reconnect:\n    min_delay_ms: 100\n    max_delay_ms: 2000\n",
                         {}, options));
    ASSERT_TRUE(b.daemon->wait_line(Stream::err, "[halvora-mqtt-bridged] running", 10000ms))
        << b.daemon->all_text();

    ASSERT_TRUE(b.broker->set_users({{"bridge", "changed"}}));
    ASSERT_TRUE(b.broker->restart());
    // An attempt while the broker was down for its restart may fail first, and differently.
    bool refused = false;
    for (int i = 0; i < 100 && !refused; ++i) {
        for (const auto& l : b.daemon->lines(Stream::err)) {
            refused = refused || (l.starts_with("[halvora-mqtt-bridged] reconnect failed (attempt ") &&
                                  l.find("): connack reason 0x8") != std::string::npos);
        }
        if (!refused) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(refused) << b.daemon->all_text();
    const long attempts_before = b.metric("halvora_mqtt_connections_total");
    std::this_thread::sleep_for(4000ms);
    const long attempts = b.metric("halvora_mqtt_connections_total") - attempts_before;
    // At the 2 s cap (drawn from its upper half): two, at most four, where the 100 ms start
    // would have made about forty.
    EXPECT_GE(attempts, 1);
    EXPECT_LE(attempts, 4);
    const std::string down = b.curl("/healthz");
    EXPECT_NE(down.find("broker unreachable: connack reason 0x8"), std::string::npos) << down;

    // The credentials work again: the bridge comes back by itself.
    ASSERT_TRUE(b.broker->set_users({{"bridge", "first"}}));
    ASSERT_TRUE(b.broker->restart());
    EXPECT_FALSE(
        b.daemon->wait_prefix(Stream::err, "[halvora-mqtt-bridged] broker reconnected", 8000ms)
            .empty())
        << b.daemon->all_text();
    EXPECT_EQ(status_of(wait_health(b, "200", 3000ms)), "200");
}

TEST(BridgeResilience, ATlsBrokerRestartIsFollowedByAResumedTlsSession) {
    mqtt::testing::BrokerOptions options;
    test_support::TempDir certs;
    options.tls = mqtt::testing::TlsMaterial::generate(certs);
    ASSERT_TRUE(options.tls);
    Bridge b;
    ASSERT_TRUE(b.launch(205, route("tls_out", "tls/out", "out"),
                         "  tls:\n    enabled: true\n    ca_file: " + options.tls->ca_cert +
                             "\n" + FAST_RECONNECT,
                         {}, options, "mqtts"));
    ASSERT_TRUE(b.daemon->wait_line(Stream::err, "[halvora-mqtt-bridged] running", 10000ms))
        << b.daemon->all_text();
    ASSERT_TRUE(b.broker->restart());
    EXPECT_FALSE(
        b.daemon->wait_prefix(Stream::err, "[halvora-mqtt-bridged] broker reconnected", 10000ms)
            .empty())
        << b.daemon->all_text();
    auto consumer = b.mqtt_sub("tls/out", 3,
                               {"-q", "1", "--cafile", options.tls->ca_cert, "-W", "20"});
    ASSERT_TRUE(b.broker->wait_for_log("tls/out", 5000ms));
    const auto written = numbered("t", 0, 3);
    (void)b.dds({"pub", "--topic", "tls_out", "--type", "bench::Msg", "--wait-readers", "1"},
                pub_input(written));
    EXPECT_EQ(consumer->wait_exit(20000ms), 0) << consumer->all_text();
    EXPECT_EQ(payloads_of(consumer->lines(Stream::out), true), written);
}

}  // namespace
}  // namespace halvora
