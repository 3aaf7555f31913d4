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

#include "broker_fixture.hpp"
#include "peer_process.hpp"
#include "support.hpp"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using mqtt::testing::Broker;
using test_support::PeerProcess;
using Stream = PeerProcess::Stream;

std::string bin(const char* name) { return std::string(HALVORA_BINARY_DIR) + "/bin/" + name; }

std::string hex(const std::string& bytes) {
    static constexpr char D[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(D[c >> 4]);
        out.push_back(D[c & 15]);
    }
    return out;
}

struct Bridge {
    std::unique_ptr<Broker> broker;
    test_support::TempDir dir;
    std::string config;
    std::uint16_t admin_port = 0;
    std::unique_ptr<PeerProcess> daemon;
    int domain = 0;

    bool start(int domain_id) {
        domain = domain_id;
        broker = Broker::start();
        if (!broker) return false;
        admin_port = mqtt::testing::free_loopback_port();
        config = dir.file("bridge.yaml");
        std::ofstream(config) << "domain: " << domain << "\n"
                              << "mqtt:\n  broker_url: mqtt://127.0.0.1:" << broker->port()
                              << "\n  client_id: bridge-e2e\n"
                              << "metrics:\n  enabled: true\n  address: 127.0.0.1:" << admin_port
                              << "\n"
                              << "topics:\n"
                              << "  - dds_name: out_t\n    dds_type: bench::Msg\n"
                                 "    mqtt_topic: e2e/out\n    direction: out\n"
                              << "  - dds_name: in_t\n    dds_type: bench::Msg\n"
                                 "    mqtt_topic: \"e2e/in/#\"\n    direction: in\n"
                              << "  - dds_name: both_t\n    dds_type: bench::Msg\n"
                                 "    mqtt_topic: e2e/both\n    direction: bidir\n";
        daemon = PeerProcess::start({bin("halvora-mqtt-bridged"), "--config", config});
        return daemon && daemon->wait_line(Stream::err, "[halvora-mqtt-bridged] running", 10000ms);
    }
    std::string curl(const std::string& path) {
        auto r = test_support::run_process(
            {"curl", "-s", "-w", "\n%{http_code}", "http://127.0.0.1:" + std::to_string(admin_port) + path});
        return r ? r->out : "";
    }
    std::vector<std::string> dds(const std::vector<std::string>& args, const std::string& input = {}) {
        std::vector<std::string> argv{bin("halvora-dds")};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"--domain", std::to_string(domain)});
        auto r = test_support::run_process(argv, input);
        std::vector<std::string> lines;
        if (!r) return lines;
        std::istringstream in(r->out);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }
    std::unique_ptr<PeerProcess> mqtt_sub(const std::string& topic, int count) {
        return PeerProcess::start({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p",
                                   std::to_string(broker->port()), "-t", topic, "-C",
                                   std::to_string(count), "-W", "20", "-F", "%x"});
    }
    bool mqtt_pub(const std::string& topic, const std::string& payload) {
        auto r = test_support::run_process({"mosquitto_pub", "-h", "127.0.0.1", "-p",
                                            std::to_string(broker->port()), "-q", "1", "-t", topic,
                                            "-m", payload});
        return r && r->exit_code == 0;
    }
};

TEST(Bridge, ForwardsBothWaysWithPayloadsUnchangedAndStopsCleanly) {
    Bridge b;
    ASSERT_TRUE(b.start(101)) << (b.daemon ? b.daemon->all_text() : "no daemon");

    // DDS → MQTT: the sample body crosses unchanged (halvora-dds takes bodies as hex).
    auto sub = b.mqtt_sub("e2e/out", 3);
    ASSERT_TRUE(sub);
    ASSERT_TRUE(b.broker->wait_for_log("e2e/out", 5000ms));
    const std::vector<std::string> bodies{"abc", std::string("\x00\x01\xff", 3), std::string(3000, 'z')};
    std::string input;
    for (const auto& body : bodies)
        input += hex(body) + "\n";
    b.dds({"pub", "--topic", "out_t", "--type", "bench::Msg", "--wait-readers", "1", "--linger", "1"},
          input);
    EXPECT_EQ(sub->wait_exit(10000ms), 0) << sub->all_text();
    std::vector<std::string> expected;
    for (const auto& body : bodies)
        expected.push_back(hex(body));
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
    EXPECT_EQ(reader->lines(Stream::out), (std::vector<std::string>{hex("hello"), hex("world")}));

    // A bidirectional route: one message on each side gives exactly one delivery on the other.
    auto both_mqtt = b.mqtt_sub("e2e/both", 2);
    auto both_dds = PeerProcess::start({bin("halvora-dds"), "sub", "--topic", "both_t", "--type",
                                        "bench::Msg", "--domain", std::to_string(b.domain),
                                        "--seconds", "4"});
    ASSERT_TRUE(both_mqtt && both_dds);
    ASSERT_TRUE(both_dds->wait_line(Stream::err, "matched 1", 10000ms));
    ASSERT_TRUE(b.broker->wait_for_log("e2e/both", 5000ms));
    ASSERT_TRUE(b.mqtt_pub("e2e/both", "from-mqtt"));
    b.dds({"pub", "--topic", "both_t", "--type", "bench::Msg", "--wait-readers", "2", "--linger", "1"},
          hex("from-dds") + "\n");
    EXPECT_EQ(both_dds->wait_exit(10000ms), 0);
    // The DDS side saw the MQTT message once, and its own sample (from the other writer).
    const auto dds_lines = both_dds->lines(Stream::out);
    EXPECT_EQ(std::count(dds_lines.begin(), dds_lines.end(), hex("from-mqtt")), 1)
        << both_dds->all_text();
    both_mqtt->wait_exit(3000ms);  // -C 2: only the DDS message should come; the wait ends on -W
    const auto mqtt_lines = both_mqtt->lines(Stream::out);
    EXPECT_EQ(std::count(mqtt_lines.begin(), mqtt_lines.end(), hex("from-dds")), 1);
    EXPECT_EQ(std::count(mqtt_lines.begin(), mqtt_lines.end(), hex("from-mqtt")), 1)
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
    ASSERT_TRUE(b.start(102)) << (b.daemon ? b.daemon->all_text() : "no daemon");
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
