/*
 * Keeps one end-to-end setup in a Bridge: a Mosquitto broker, a temporary directory holding the
 * generated YAML, a free loopback admin port and the daemon process. `launch` or `start` must run
 * first, because every other helper reads the `domain`, `admin_port` or `broker` they set. The
 * helpers drive the clients on either side as child processes (halvora-dds, mosquitto_sub,
 * mosquitto_pub, curl). `metric` reads counters back from the daemon's /metrics.
 */
#pragma once
// What the bridge's end-to-end suites share: a Mosquitto broker, the daemon binary started on a
// generated configuration, and the clients on either side (halvora-dds, Mosquitto's clients).

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "broker_fixture.hpp"
#include "peer_process.hpp"
#include "support.hpp"

namespace halvora::bridge_testing {

using namespace std::chrono_literals;
using mqtt::testing::Broker;
using test_support::PeerProcess;
using Stream = PeerProcess::Stream;
using test_support::hex_of;
using test_support::msg_cdr_of;
using test_support::msg_payload_of;
using test_support::unhex;

// Resolves a program built by this project, under the build tree's bin directory.
inline std::string bin(const char* name) {
    return std::string(HALVORA_BINARY_DIR) + "/bin/" + name;
}

// One route of the configuration, written as a `topics:` item.
inline std::string route(const std::string& dds_name, const std::string& mqtt_topic,
                         const std::string& direction, const std::string& more = {},
                         const std::string& dds_type = "bench::Msg") {
    // The four-space indentation keeps every key in one list item, so `more` must be indented the
    // same way. For example, route("a", "a/b", "out") yields "  - dds_name: a\n    dds_type:
    // bench::Msg\n    mqtt_topic: \"a/b\"\n    direction: out\n".
    return "  - dds_name: " + dds_name + "\n    dds_type: " + dds_type + "\n    mqtt_topic: \"" +
           mqtt_topic + "\"\n    direction: " + direction + "\n" + more;
}

struct Bridge {
    std::unique_ptr<Broker> broker;
    test_support::TempDir dir;
    std::string config;
    // A new free port is picked on each launch; the config's metrics address uses it.
    std::uint16_t admin_port = 0;
    std::unique_ptr<PeerProcess> daemon;
    int domain = 0;
    std::string broker_url;  // when set, the daemon goes there instead of to `broker`
    std::string client_id = "bridge-e2e";

    // Writes the configuration (`routes` are `topics:` items, `extra` more root keys or
    // `mqtt:` entries, see below) and starts the daemon; does not wait for it.
    bool launch(int domain_id, const std::string& routes, const std::string& mqtt_extra = {},
                const std::string& extra = {}, const mqtt::testing::BrokerOptions& options = {},
                const std::string& url_scheme = "mqtt") {
        domain = domain_id;
        // The broker is started once and reused on later launches. It starts even when
        // `broker_url` is set, because `mqtt_sub` and `mqtt_pub` use its port.
        if (!broker) broker = Broker::start(options);
        if (!broker) return false;
        admin_port = mqtt::testing::free_loopback_port();
        config = dir.file("bridge.yaml");
        // `mqtt_extra` goes straight after client_id, so it needs two-space indentation to stay
        // under `mqtt:`. `extra` lands at the root, before `topics:`.
        std::ofstream(config) << "domain: " << domain << "\n"
                              << "mqtt:\n  broker_url: "
                              << (broker_url.empty() ? url_scheme + "://127.0.0.1:" +
                                                           std::to_string(broker->port())
                                                     : broker_url)
                              << "\n  client_id: " << client_id << "\n"
                              << mqtt_extra << "metrics:\n  enabled: true\n  address: 127.0.0.1:"
                              << admin_port << "\n"
                              << extra << "topics:\n"
                              << routes;
        daemon = PeerProcess::start({bin("halvora-mqtt-bridged"), "--config", config});
        return daemon != nullptr;
    }
    bool start(int domain_id, const std::string& routes, const std::string& extra = {}) {
        // False when the daemon cannot start or prints no running line within 10 s.
        return launch(domain_id, routes, {}, extra) &&
               daemon->wait_line(Stream::err, "[halvora-mqtt-bridged] running", 10000ms);
    }
    std::string curl(const std::string& path) {
        // `-w` adds a newline and the HTTP status, so a successful answer ends in "\n200". The
        // result is empty when curl could not be run.
        auto r = test_support::run_process({"curl", "-s", "-w", "\n%{http_code}",
                                            "http://127.0.0.1:" + std::to_string(admin_port) + path});
        return r ? r->out : "";
    }
    std::vector<std::string> dds(const std::vector<std::string>& args, const std::string& input = {}) {
        std::vector<std::string> argv{bin("halvora-dds")};
        argv.insert(argv.end(), args.begin(), args.end());
        // The domain follows the caller's arguments, so every call talks on the bridge's domain.
        argv.insert(argv.end(), {"--domain", std::to_string(domain)});
        auto r = test_support::run_process(argv, input);
        std::vector<std::string> lines;
        if (!r) return lines;
        std::istringstream in(r->out);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }
    std::unique_ptr<PeerProcess> dds_sub(const std::string& topic, int count, int seconds = 15) {
        return PeerProcess::start({bin("halvora-dds"), "sub", "--topic", topic, "--type",
                                   "bench::Msg", "--domain", std::to_string(domain), "--count",
                                   std::to_string(count), "--seconds", std::to_string(seconds)});
    }
    std::unique_ptr<PeerProcess> mqtt_sub(const std::string& topic, int count,
                                          const std::vector<std::string>& more = {}) {
        // `-F %x` prints each payload as hex on its own line. `-C` exits after `count` messages,
        // and `-W 20` gives up after 20 seconds.
        std::vector<std::string> argv{"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p",
                                      std::to_string(broker->port()), "-t", topic, "-C",
                                      std::to_string(count), "-W", "20", "-F", "%x"};
        argv.insert(argv.end(), more.begin(), more.end());
        return PeerProcess::start(argv);
    }
    // Publishes `payload` (any bytes: it goes through standard input) at QoS 1.
    bool mqtt_pub(const std::string& topic, const std::string& payload) {
        // `-s` reads the message from standard input, so NUL bytes and newlines survive.
        auto r = test_support::run_process({"mosquitto_pub", "-h", "127.0.0.1", "-p",
                                            std::to_string(broker->port()), "-q", "1", "-t", topic,
                                            "-s"},
                                           payload);
        return r && r->exit_code == 0;
    }
    // The value of an unlabelled sample in /metrics; -1 when absent.
    long metric(const std::string& name) {
        const std::string text = curl("/metrics");
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            // Requiring a space right after the name skips labelled samples and longer names that
            // share the prefix. For example, "halvora_mqtt_errors_total 3" gives 3.
            if (line.rfind(name + " ", 0) == 0) return std::stol(line.substr(name.size() + 1));
        }
        return -1;
    }
};

}  // namespace halvora::bridge_testing
