// The broker link: its state, the session thread's reading and reconnecting with backoff.

#include <cstdio>
#include <random>
#include <thread>

#include "bridge/bridge_internal.hpp"

namespace halvora::bridge {

void say(const std::string& line) {
    const std::string text = "[halvora-mqtt-bridged] " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

BridgeError client_error(const mqtt::ClientError& e) {
    switch (e.kind) {
        case mqtt::ClientError::Kind::Io:
            return BridgeError::broker(e.text);
        case mqtt::ClientError::Kind::Codec:
            return BridgeError::broker("codec: " + e.text);
        case mqtt::ClientError::Kind::ConnackReject: {
            char text[32];
            std::snprintf(text, sizeof text, "connack reason 0x%02x", e.reason_code);
            if (e.reason_code == 0x86 || e.reason_code == 0x87) return BridgeError::auth(text);
            return BridgeError::broker(text);
        }
    }
    return BridgeError::broker(e.text);
}

void Link::set_down(std::string reason) {
    up.store(false);
    std::lock_guard lock(reason_mu);
    down_reason = std::move(reason);
}

std::string Link::trouble() {
    if (up.load()) return {};
    std::lock_guard lock(reason_mu);
    return down_reason;
}

void Link::set_up() {
    {
        std::lock_guard lock(wait_mu);
        up.store(true);
    }
    changed.notify_all();
}

void Link::wait_up(std::chrono::milliseconds timeout) {
    std::unique_lock lock(wait_mu);
    changed.wait_for(lock, timeout, [&] { return up.load(); });
}

void Link::wake() {
    { std::lock_guard lock(wait_mu); }
    changed.notify_all();
}

void pause_unless_stopped(BridgeState& s, std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (!s.stop->load() && std::chrono::steady_clock::now() < until) {
        s.beat_ns.store(now_ns(), std::memory_order_relaxed);
        std::this_thread::sleep_for(
            std::min<std::chrono::nanoseconds>(50ms, until - std::chrono::steady_clock::now()));
    }
}

namespace {

// Delays between reconnect attempts: doubled after each failure up to the cap, each drawn at
// random from its upper half so that many bridges cut off together do not return in step.
class Backoff {
  public:
    Backoff(std::chrono::milliseconds min, std::chrono::milliseconds max)
        : min_(min), max_(max), next_(min), rng_(std::random_device{}()) {}
    std::chrono::milliseconds next() {
        const auto ceiling = next_;
        next_ = std::min(max_, next_ * 2);
        std::uniform_int_distribution<std::int64_t> d(ceiling.count() / 2, ceiling.count());
        return std::chrono::milliseconds(d(rng_));
    }
    // Straight to the cap: retrying sooner cannot help (credentials, certificates).
    void give_up_hurrying() { next_ = max_; }
    void reset() { next_ = min_; }

  private:
    std::chrono::milliseconds min_, max_, next_;
    std::mt19937_64 rng_;
};

// One reconnect attempt: a new connection that resumes the session and subscribes again
// (Retain Handling 1: retained messages only for a subscription the broker did not keep, so a
// resumed session does not see them twice).
Result<bool, mqtt::ClientError> reconnect_once(const std::shared_ptr<BridgeState>& s) {
    s->metrics.connections_total->inc();
    mqtt::ConnectOptions o = s->options;
    o.clean_start = false;
    auto fresh = mqtt::MqttClient::connect(s->broker.host, s->broker.port, o, s->tls);
    if (!fresh) return unexpected(fresh.error());
    const bool present = fresh->session_present();
    std::lock_guard lock(s->link.mu);
    if (auto r = s->link.client->resume_session(std::move(*fresh)); !r)
        return unexpected(r.error());
    auto again = s->subscriptions;
    for (auto& [filter, options] : again)
        options = static_cast<std::uint8_t>(options | 0x10);
    if (auto r = s->link.client->subscribe(again); !r) return unexpected(r.error());
    return present;
}

bool permanent(const mqtt::ClientError& e) {
    if (e.kind == mqtt::ClientError::Kind::ConnackReject) {
        // Bad credentials, not authorised, banned, bad authentication method.
        return e.reason_code == 0x86 || e.reason_code == 0x87 || e.reason_code == 0x8A ||
               e.reason_code == 0x8C;
    }
    // A TLS handshake that failed (certificate, name) shows on the CONNECT write.
    return e.kind == mqtt::ClientError::Kind::Io && e.text.rfind("write connect: ", 0) == 0 &&
           e.io_kind == mqtt::IoError::Kind::Other;
}

}  // namespace

// The session thread: reads from the broker while connected; when the connection is lost,
// says so on /healthz and reconnects with backoff until it is back or the bridge stops.
void session_loop(const std::shared_ptr<BridgeState>& s) {
    Backoff backoff(s->min_delay, s->max_delay);
    while (!s->stop->load()) {
        const std::string lost = inbound_until_lost(s);
        if (s->stop->load()) break;
        s->link.set_down("broker connection lost: " + lost);
        s->health->store(false);
        s->connected->set(0);
        s->metrics.connections_active->set(0);
        say("broker disconnected: " + lost + "; reconnecting");
        std::string last_error;
        std::uint64_t failures = 0;
        while (!s->stop->load()) {
            pause_unless_stopped(*s, backoff.next());
            if (s->stop->load()) break;
            auto r = reconnect_once(s);
            if (r) {
                s->reconnects->inc();
                s->connected->set(1);
                s->metrics.connections_active->set(1);
                s->health->store(true);
                s->link.set_up();
                backoff.reset();
                say(std::string("broker reconnected (") + (*r ? "session resumed" : "new session") +
                    ")");
                break;
            }
            ++failures;
            const std::string text = client_error(r.error()).message();
            if (permanent(r.error())) backoff.give_up_hurrying();
            s->link.set_down("broker unreachable: " + text);
            // Each new reason is printed; a repeated one every tenth attempt.
            if (text != last_error || failures % 10 == 0) {
                say("reconnect failed (attempt " + std::to_string(failures) + "): " + text);
                last_error = text;
            }
        }
    }
    s->link.wake();
    {
        std::lock_guard lock(s->link.mu);
        if (!s->link.client->connected()) s->link.up.store(false);
    }
}

}  // namespace halvora::bridge
