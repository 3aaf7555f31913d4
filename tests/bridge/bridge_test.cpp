// The bridge end to end: DDS writer → bridge → Mosquitto → mosquitto_sub, mosquitto_pub →
// Mosquitto → bridge → DDS reader, a bidirectional route that does not loop, the admin
// endpoints, a broker that goes away, and a clean stop on SIGTERM.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "bridge_fixture.hpp"

namespace halvora {
namespace {

using namespace bridge_testing;

const std::string ROUTES = route("out_t", "e2e/out", "out") + route("in_t", "e2e/in/#", "in") +
                            route("both_t", "e2e/both", "bidir");

TEST(Bridge, ForwardsBothWaysWithPayloadsUnchangedAndStopsCleanly) {
    Bridge b;
    ASSERT_TRUE(b.start(101, ROUTES)) << (b.daemon ? b.daemon->all_text() : "no daemon");

    // DDS → MQTT: the sample body crosses unchanged (halvora-dds takes bodies as hex).
    auto sub = b.mqtt_sub("e2e/out", 3);
    ASSERT_TRUE(sub);
    ASSERT_TRUE(b.broker->wait_for_log("e2e/out", 5000ms));
    const std::vector<std::string> bodies{"abc", std::string("\x00\x01\xff", 3), std::string(3000, 'z')};
    std::string input;
    for (const auto& body : bodies)
        input += hex_of(body) + "\n";
    b.dds({"pub", "--topic", "out_t", "--type", "bench::Msg", "--wait-readers", "1", "--linger", "1"},
          input);
    EXPECT_EQ(sub->wait_exit(10000ms), 0) << sub->all_text();
    std::vector<std::string> expected;
    for (const auto& body : bodies)
        expected.push_back(hex_of(body));
    EXPECT_EQ(sub->lines(Stream::out), expected);

    // MQTT → DDS through a "/#" route: the message body is the sample body.
    auto reader = PeerProcess::start({bin("halvora-dds"), "sub", "--topic", "in_t", "--type",
                                      "bench::Msg", "--domain", std::to_string(b.domain),
                                      "--count", "2", "--seconds", "15"});
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->wait_line(Stream::err, "matched 1", 10000ms)) << reader->all_text();
    ASSERT_TRUE(b.mqtt_pub("e2e/in/a", "hello"));
    ASSERT_TRUE(b.mqtt_pub("e2e/in/b/c", "world"));
    EXPECT_EQ(reader->wait_exit(15000ms), 0) << reader->all_text();
    EXPECT_EQ(reader->lines(Stream::out),
              (std::vector<std::string>{hex_of("hello"), hex_of("world")}));

    // A bidirectional route: one message on each side gives exactly one delivery on the other.
    auto both_mqtt = b.mqtt_sub("e2e/both", 2);
    auto both_dds = PeerProcess::start({bin("halvora-dds"), "sub", "--topic", "both_t", "--type",
                                        "bench::Msg", "--domain", std::to_string(b.domain),
                                        "--seconds", "4"});
    ASSERT_TRUE(both_mqtt && both_dds);
    ASSERT_TRUE(both_dds->wait_line(Stream::err, "matched 1", 10000ms));
    ASSERT_TRUE(b.broker->wait_for_log("e2e/both", 5000ms));
    ASSERT_TRUE(b.mqtt_pub("e2e/both", "from-mqtt"));
    b.dds({"pub", "--topic", "both_t", "--type", "bench::Msg", "--wait-readers", "2", "--linger",
           "1"},
          hex_of("from-dds") + "\n");
    EXPECT_EQ(both_dds->wait_exit(10000ms), 0);
    // The DDS side saw the MQTT message once, and its own sample (from the other writer).
    const auto dds_lines = both_dds->lines(Stream::out);
    EXPECT_EQ(std::count(dds_lines.begin(), dds_lines.end(), hex_of("from-mqtt")), 1)
        << both_dds->all_text();
    both_mqtt->wait_exit(3000ms);  // -C 2: only the DDS message should come; the wait ends on -W
    const auto mqtt_lines = both_mqtt->lines(Stream::out);
    EXPECT_EQ(std::count(mqtt_lines.begin(), mqtt_lines.end(), hex_of("from-dds")), 1);
    EXPECT_EQ(std::count(mqtt_lines.begin(), mqtt_lines.end(), hex_of("from-mqtt")), 1)
        << "the broker's own copy to this subscriber, and no second one from the bridge";

    // The admin endpoint counts what crossed and lists the routes.
    const std::string metrics = b.curl("/metrics");
    EXPECT_NE(metrics.find("halvora_mqtt_dds_samples_in_total 3"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("halvora_mqtt_dds_samples_out_total 4"), std::string::npos) << metrics;
    EXPECT_NE(b.curl("/catalog").find("\"mqtt_topic\":\"e2e/in/#\""), std::string::npos);
    EXPECT_EQ(b.curl("/healthz").substr(b.curl("/healthz").size() - 3), "200");

    // SIGTERM: exit 0, promptly.
    const auto t0 = std::chrono::steady_clock::now();
    ::kill(b.daemon->pid(), SIGTERM);
    EXPECT_EQ(b.daemon->wait_exit(5000ms), 0) << b.daemon->all_text();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
}

TEST(Bridge, ALostBrokerTurnsHealthDown) {
    Bridge b;
    ASSERT_TRUE(b.start(102, ROUTES)) << (b.daemon ? b.daemon->all_text() : "no daemon");
    EXPECT_EQ(b.curl("/healthz").substr(b.curl("/healthz").size() - 3), "200");
    b.broker->stop();
    std::string health;
    for (int i = 0; i < 50; ++i) {
        health = b.curl("/healthz");
        if (health.size() >= 3 && health.substr(health.size() - 3) == "503") break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(health.substr(health.size() - 3), "503") << health;
    EXPECT_FALSE(
        b.daemon->wait_prefix(Stream::err, "[halvora-mqtt-bridged] broker disconnected", 1000ms)
            .empty())
        << b.daemon->all_text();
}

}  // namespace
}  // namespace halvora
