#pragma once
// Shared by the MQTT benchmarks: a libmosquitto subscriber that counts (and times) what the
// broker delivers, so that our client and the libmosquitto anchor are measured at the same place.

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvora::mqtt::bench {

inline std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A libmosquitto client on its own network thread.
class MosqClient {
  public:
    MosqClient(const std::string& id, const std::string& host, int port) {
        m_ = mosquitto_new(id.c_str(), true, this);
        mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_message_callback_set(m_, &MosqClient::on_message);
        mosquitto_subscribe_callback_set(m_, &MosqClient::on_subscribe);
        ok_ = mosquitto_connect(m_, host.c_str(), port, 60) == MOSQ_ERR_SUCCESS &&
              mosquitto_loop_start(m_) == MOSQ_ERR_SUCCESS;
    }
    ~MosqClient() {
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, false);
        mosquitto_destroy(m_);
    }
    bool ok() const { return ok_; }
    mosquitto* handle() { return m_; }

    // Subscribes and waits for the SUBACK.
    bool subscribe(const std::string& topic, int qos) {
        subscribed_ = false;
        if (mosquitto_subscribe(m_, nullptr, topic.c_str(), qos) != MOSQ_ERR_SUCCESS) return false;
        for (int i = 0; i < 500 && !subscribed_; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return subscribed_;
    }

    // Received messages; with `record_latency`, the first 8 payload bytes are a now_ns() stamp.
    std::atomic<std::uint64_t> received{0};
    bool record_latency = false;
    std::vector<std::int64_t> latencies_ns() {
        std::lock_guard lock(mu_);
        return latencies_;
    }
    void reset() {
        received = 0;
        std::lock_guard lock(mu_);
        latencies_.clear();
    }

    // Waits until `n` messages arrived or nothing arrived for `idle`; returns the count.
    std::uint64_t wait_for(std::uint64_t n, std::chrono::milliseconds idle) {
        std::uint64_t last = received.load();
        auto last_change = std::chrono::steady_clock::now();
        while (received.load() < n) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            const std::uint64_t r = received.load();
            if (r != last) {
                last = r;
                last_change = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - last_change > idle) {
                break;
            }
        }
        return received.load();
    }

  private:
    static void on_message(mosquitto*, void* self_ptr, const mosquitto_message* msg) {
        auto* self = static_cast<MosqClient*>(self_ptr);
        if (self->record_latency && msg->payloadlen >= 8) {
            std::int64_t sent = 0;
            std::memcpy(&sent, msg->payload, sizeof sent);
            std::lock_guard lock(self->mu_);
            self->latencies_.push_back(now_ns() - sent);
        }
        self->received.fetch_add(1, std::memory_order_relaxed);
    }
    static void on_subscribe(mosquitto*, void* self_ptr, int, int, const int*) {
        static_cast<MosqClient*>(self_ptr)->subscribed_ = true;
    }

    mosquitto* m_ = nullptr;
    bool ok_ = false;
    std::atomic<bool> subscribed_{false};
    std::mutex mu_;  // guards latencies_
    std::vector<std::int64_t> latencies_;
};

inline double percentile_us(std::vector<std::int64_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())));
    return double(v[i]) / 1000.0;
}

}  // namespace halvora::mqtt::bench
