// Publish throughput of our MQTT client to a local Mosquitto, counted at a subscriber, beside a
// libmosquitto publisher doing the same in the same run (the anchor). QoS 0 and QoS 1, 64 B and
// 1 KiB payloads. Target: at least as fast as the anchor, and nothing lost at QoS 1.
//
// The machine is shared, so each case runs in several rounds with the two clients alternating,
// and the medians are compared.
//
//   build/release/bench/mqtt/bench_mqtt_throughput [messages_qos0] [messages_qos1] [rounds]

#include <time.h>
#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "broker_fixture.hpp"
#include "mqtt/client.hpp"
#include "mqtt_bench_support.hpp"

using namespace halvora::mqtt;
using namespace halvora::mqtt::bench;
using std::chrono::milliseconds;

namespace {

struct Run {
    double msgs_per_s = 0;
    std::uint64_t received = 0;
    bool ok = false;
    double cpu_us_per_msg = 0;  // this process (publisher and the shared subscriber)
};

// CPU time of this process. The subscriber's share is the same for both clients, so the
// difference per message is the publishers' own cost, independent of how a loaded machine
// schedules their threads.
double process_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

Run run_ours(const testing::Broker& broker, MosqClient& sub, const std::string& topic, int qos,
             std::size_t size, std::uint64_t n) {
    ConnectOptions o;
    o.client_id = "bench-halvora";
    auto client = MqttClient::connect(broker.host(), broker.port(), o, nullptr);
    if (!client) {
        std::fprintf(stderr, "connect: %s\n", client.error().message().c_str());
        return {};
    }
    const Bytes payload(size, 0x42);
    sub.reset();
    const double cpu0 = process_cpu_us();
    const auto t0 = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < n; ++i) {
        auto r = client->publish(topic, payload, static_cast<std::uint8_t>(qos), false);
        if (!r) {
            std::fprintf(stderr, "publish: %s\n", r.error().message().c_str());
            return {};
        }
    }
    const std::uint64_t got = sub.wait_for(n, milliseconds(3000));
    const auto t1 = std::chrono::steady_clock::now();
    const double cpu = process_cpu_us() - cpu0;
    if (qos > 0) (void)client->flush(milliseconds(5000));
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    return {double(got) / secs, got, true, cpu / double(n)};
}

Run run_anchor(const testing::Broker& broker, MosqClient& sub, const std::string& topic, int qos,
               std::size_t size, std::uint64_t n) {
    MosqClient pub("bench-libmosquitto", broker.host(), broker.port());
    if (!pub.ok()) return {};
    const std::string payload(size, 'B');
    sub.reset();
    const double cpu0 = process_cpu_us();
    const auto t0 = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < n; ++i) {
        if (mosquitto_publish(pub.handle(), nullptr, topic.c_str(), static_cast<int>(size),
                              payload.data(), qos, false) != MOSQ_ERR_SUCCESS) {
            return {};
        }
    }
    const std::uint64_t got = sub.wait_for(n, milliseconds(3000));
    const auto t1 = std::chrono::steady_clock::now();
    const double cpu = process_cpu_us() - cpu0;
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    return {double(got) / secs, got, true, cpu / double(n)};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t n0 = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50'000;
    const std::uint64_t n1 = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20'000;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    mosquitto_lib_init();
    testing::BrokerOptions bo;
    bo.extra_config = "set_tcp_nodelay true\n";
    auto broker = testing::Broker::start(bo);
    if (!broker) return 1;
    std::printf(
        "MQTT publish throughput to mosquitto on 127.0.0.1:%u, counted at a libmosquitto "
        "subscriber; median of %d alternating rounds\n",
        broker->port(), rounds);
    std::printf("%-4s %-6s %9s | %14s %5s %9s | %14s %5s %9s | %6s\n", "qos", "size", "messages",
                "halvora msg/s", "lost", "cpu us/m", "anchor msg/s", "lost", "cpu us/m", "ratio");
    int failures = 0;
    int run = 0;
    for (int qos : {0, 1}) {
        for (std::size_t size : {std::size_t{64}, std::size_t{1024}}) {
            const std::uint64_t n = qos == 0 ? n0 : n1;
            std::vector<double> ours_rates, anchor_rates, ours_cpu, anchor_cpu;
            std::uint64_t ours_lost = 0, anchor_lost = 0;
            for (int r = 0; r < rounds; ++r) {
                MosqClient sub("bench-sub-" + std::to_string(run), broker->host(), broker->port());
                const std::string topic = "bench/" + std::to_string(run++);
                if (!sub.ok() || !sub.subscribe(topic, qos)) return 1;
                Run ours, anchor;
                if (r % 2 == 0) {
                    ours = run_ours(*broker, sub, topic, qos, size, n);
                    anchor = run_anchor(*broker, sub, topic, qos, size, n);
                } else {
                    anchor = run_anchor(*broker, sub, topic, qos, size, n);
                    ours = run_ours(*broker, sub, topic, qos, size, n);
                }
                if (!ours.ok || !anchor.ok) return 1;
                ours_rates.push_back(ours.msgs_per_s);
                anchor_rates.push_back(anchor.msgs_per_s);
                ours_cpu.push_back(ours.cpu_us_per_msg);
                anchor_cpu.push_back(anchor.cpu_us_per_msg);
                // A QoS 1 duplicate can make a count exceed n; only a shortfall is a loss.
                ours_lost += n - std::min(n, ours.received);
                anchor_lost += n - std::min(n, anchor.received);
            }
            const double o = median(ours_rates), a = median(anchor_rates);
            std::printf("%-4d %-6zu %9llu | %14.0f %5llu %9.2f | %14.0f %5llu %9.2f | %6.2f\n", qos,
                        size, static_cast<unsigned long long>(n), o,
                        static_cast<unsigned long long>(ours_lost), median(ours_cpu), a,
                        static_cast<unsigned long long>(anchor_lost), median(anchor_cpu), o / a);
            if (qos == 1 && ours_lost != 0) ++failures;
        }
    }
    std::printf(
        "target: ratio >= 1.00 (at least as fast as libmosquitto), nothing lost at QoS 1 "
        "(%s)\n",
        failures == 0 ? "nothing lost" : "LOST MESSAGES");
    mosquitto_lib_cleanup();
    return failures == 0 ? 0 : 2;
}
