#pragma once
// Helpers shared by the broker tests: connecting to the test broker and running the inbound loop
// the way the bridge does (wait for data without the lock, then take the event under it).

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "broker_fixture.hpp"
#include "platform/thread.hpp"
#include "mqtt/client.hpp"

namespace halvora::mqtt::testing {

inline ConnectOptions options_for(const std::string& client_id) {
    ConnectOptions o;
    o.client_id = client_id;
    o.keep_alive_secs = 30;
    return o;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// A client shared by an inbound thread and the test, under one mutex as in the bridge.
class SharedClient {
  public:
    explicit SharedClient(MqttClient client) : client_(std::move(client)) {}
    ~SharedClient() { stop(); }

    template <typename F>
    auto with(F&& f) {
        std::lock_guard lock(mu_);
        return f(client_);
    }

    // Starts the inbound loop; every received PUBLISH is kept.
    void start() {
        auto t = platform::NamedThread::spawn("inbound", [this] {
            while (!stop_) {
                if (!client_.wait_readable(std::chrono::milliseconds(100))) continue;
                std::lock_guard lock(mu_);
                auto e = client_.next_event(std::chrono::milliseconds(0));
                if (!e) {
                    errors_.push_back(e.error().message());
                    continue;
                }
                if (auto* p = e->publish()) received_.push_back(std::move(p->packet));
                if (auto* d = e->disconnected()) {
                    disconnected_ = d->text;
                    break;
                }
            }
        });
        if (t) thread_ = std::move(*t);
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // Waits until at least `n` messages arrived (or the timeout).
    std::size_t wait_for(std::size_t n, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            {
                std::lock_guard lock(mu_);
                if (received_.size() >= n || std::chrono::steady_clock::now() >= deadline) {
                    return received_.size();
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::vector<PublishPacket> received() {
        std::lock_guard lock(mu_);
        return received_;
    }
    std::vector<std::string> errors() {
        std::lock_guard lock(mu_);
        return errors_;
    }
    std::optional<std::string> disconnected() {
        std::lock_guard lock(mu_);
        return disconnected_;
    }

  private:
    std::mutex mu_;  // guards client_ (except wait_readable) and the collected results
    MqttClient client_;
    std::atomic<bool> stop_{false};
    platform::NamedThread thread_;
    std::vector<PublishPacket> received_;
    std::vector<std::string> errors_;
    std::optional<std::string> disconnected_;
};

}  // namespace halvora::mqtt::testing
