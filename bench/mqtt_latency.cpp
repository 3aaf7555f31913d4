// Publish latency at 1 kHz while the bridge's inbound loop runs on an idle subscription of the
// same client (waiting for data without the client lock, then next_event under it). Measured
// end to end at a libmosquitto subscriber, and as the time a publish call (lock included) takes;
// beside a libmosquitto publisher doing the same in the same run (the anchor).
// Targets: p50 end to end under 150 us; no publish call ever near the 5 s receive timeout.
//
//   build/release/bench/mqtt/bench_mqtt_latency [messages] [payload_bytes]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "broker_fixture.hpp"
#include "platform/thread.hpp"
#include "mqtt/client.hpp"
#include "mqtt_bench_support.hpp"

using namespace halvora::mqtt;
using namespace halvora::mqtt::bench;
using std::chrono::milliseconds;

namespace {

// Measures publish latency of our client and of a libmosquitto publisher, one after the other,
// against the single subscriber that main creates on lat/#. Each run publishes n messages at QoS
// 1, one per millisecond. Each payload carries its send time from now_ns() in its first 8 bytes,
// so the subscriber can record the end-to-end delay, while the publisher records how long each
// publish call took. In run_ours a second thread keeps polling an idle subscription under the same
// mutex that publish takes, so the call time includes waiting for that lock. Figures holds both
// sets of samples in nanoseconds, and print and main turn them into microsecond percentiles.
struct Figures {
    std::vector<std::int64_t> end_to_end;
    std::vector<std::int64_t> call;
};

// Sleeps until an absolute deadline of start + (i+1) ms, so a slow iteration does not push the
// later ones back. For example, i = 0 wakes 1 ms after start and i = 4999 wakes 5 s after start.
void pace(std::chrono::steady_clock::time_point start, std::uint64_t i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * (i + 1)));
}

bool run_ours(const testing::Broker& broker, MosqClient& sub, std::uint64_t n, std::size_t size,
              Figures& out) {
    ConnectOptions o;
    o.client_id = "lat-halvora";
    auto connected = MqttClient::connect(broker.host(), broker.port(), o, nullptr);
    if (!connected) return false;
    MqttClient client = std::move(*connected);
    // The same mutex is taken by the inbound thread and around each publish, so a publish can wait
    // behind a next_event call.
    std::mutex mu;  // the bridge's single client mutex
    if (!client.subscribe({{"idle/#", 1}})) return false;
    std::atomic<bool> stop{false};
    auto inbound = halvora::platform::NamedThread::spawn("inbound", [&] {
        // Waits for data without holding the lock for at most 200 ms, so the thread sees stop
        // within about 200 ms and join does not hang.
        while (!stop) {
            if (!client.wait_readable(milliseconds(200))) continue;
            // Handles only what is already readable: next_event gets a zero timeout and runs under
            // the lock.
            std::lock_guard lock(mu);
            (void)client.next_event(milliseconds(0));
        }
    });
    if (!inbound) return false;
    sub.reset();
    // The subscriber was reset, so its latency list holds only this run's samples.
    sub.record_latency = true;
    Bytes payload(size, 0x11);
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < n; ++i) {
        pace(start, i);
        const std::int64_t t0 = now_ns();
        // The stamp is copied in host byte order, which is the order in which on_message reads it
        // back in the same process.
        std::memcpy(payload.data(), &t0, sizeof t0);
        {
            std::lock_guard lock(mu);
            if (!client.publish("lat/ours", payload, 1, false)) return false;
        }
        // The measured time covers waiting for the mutex plus the publish itself.
        out.call.push_back(now_ns() - t0);
    }
    // Returns once all n messages arrived, or once 3 s pass with nothing new.
    sub.wait_for(n, milliseconds(3000));
    stop = true;
    inbound->join();
    out.end_to_end = sub.latencies_ns();
    // The run fails unless every message produced a latency sample.
    return out.end_to_end.size() == n;
}

bool run_anchor(const testing::Broker& broker, MosqClient& sub, std::uint64_t n, std::size_t size,
                Figures& out) {
    MosqClient pub("lat-libmosquitto", broker.host(), broker.port());
    // The anchor also holds an idle idle/# subscription, which matches the setup of our client.
    if (!pub.ok() || !pub.subscribe("idle/#", 1)) return false;
    sub.reset();
    sub.record_latency = true;
    std::vector<char> payload(size, 0x22);
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < n; ++i) {
        pace(start, i);
        const std::int64_t t0 = now_ns();
        std::memcpy(payload.data(), &t0, sizeof t0);
        if (mosquitto_publish(pub.handle(), nullptr, "lat/anchor", static_cast<int>(size),
                              payload.data(), 1, false) != MOSQ_ERR_SUCCESS) {
            return false;
        }
        out.call.push_back(now_ns() - t0);
    }
    sub.wait_for(n, milliseconds(3000));
    out.end_to_end = sub.latencies_ns();
    return out.end_to_end.size() == n;
}

void print(const char* who, const Figures& f) {
    std::printf(
        "%-12s end-to-end p50 %8.1f us  p99 %8.1f us  max %9.1f us | publish call p50 "
        "%7.1f us  max %9.1f us\n",
        who, percentile_us(f.end_to_end, 0.5), percentile_us(f.end_to_end, 0.99),
        percentile_us(f.end_to_end, 1.0), percentile_us(f.call, 0.5), percentile_us(f.call, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
    // strtoull returns 0 for text that is not a number, and 0 messages gives empty figures, which
    // percentile_us reports as 0.
    const std::uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 5000;
    const std::size_t size = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    mosquitto_lib_init();
    testing::BrokerOptions bo;
    bo.extra_config = "set_tcp_nodelay true\n";
    auto broker = testing::Broker::start(bo);
    if (!broker) return 1;
    MosqClient sub("lat-sub", broker->host(), broker->port());
    // Subscribing to lat/# at QoS 1 covers both lat/ours and lat/anchor.
    if (!sub.ok() || !sub.subscribe("lat/#", 1)) return 1;
    std::printf(
        "MQTT publish latency, %llu messages of %zu B at QoS 1 and 1 kHz, mosquitto on "
        "127.0.0.1:%u\n",
        static_cast<unsigned long long>(n), size, broker->port());
    Figures ours, anchor;
    if (!run_ours(*broker, sub, n, size, ours)) {
        std::fprintf(stderr, "halvora run failed\n");
        return 1;
    }
    if (!run_anchor(*broker, sub, n, size, anchor)) {
        std::fprintf(stderr, "libmosquitto run failed\n");
        return 1;
    }
    print("halvora", ours);
    print("libmosquitto", anchor);
    const double p50 = percentile_us(ours.end_to_end, 0.5);
    // p = 1.0 picks the last sorted element, the maximum, because min(size-1, size) is size-1. It
    // is converted from microseconds to milliseconds.
    const double worst_call_ms = percentile_us(ours.call, 1.0) / 1000.0;
    std::printf(
        "target: halvora end-to-end p50 < 150 us (%s), every publish call far below the "
        "5000 ms receive timeout (worst %.1f ms: %s)\n",
        p50 < 150 ? "met" : "MISSED", worst_call_ms, worst_call_ms < 1000 ? "met" : "MISSED");
    mosquitto_lib_cleanup();
    return 0;
}
