#pragma once
// Shared by the bridge benchmark's programs (the libmosquitto/Cyclone baseline bridge and the
// producers and consumers on either side): the message layouts, the clock, and the counting
// consumer that prints one result line.
//
// Every message is the serialized body of the benchmark's type: a bridge forwards the body
// unchanged, so MQTT carries exactly these bytes. By default the type is keyless, as most topics
// are (every ROS 2 topic among them), bench::Msg { sequence<octet> payload; }:
//
//   0..4   payload length = message size - 4             little-endian
//   4..12  sequence number, from 0                       little-endian
//   12..20 CLOCK_MONOTONIC at the producer's send, ns    little-endian
//   20..   filler
//
// With --keyed it is bench::KeyedMsg { @key uint32 id; sequence<octet> payload; }, the id first:
//
//   0..4   id (0: every message is the same instance)     little-endian
//   4..8   payload length = message size - 8             little-endian
//   8..16  sequence number, from 0                       little-endian
//   16..24 CLOCK_MONOTONIC at the producer's send, ns    little-endian
//   24..   filler
//
// On DDS the payload sequence holds the bytes after the length: sequence number, stamp, filler.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvora::bench::bridge {

constexpr std::size_t STAMPED = 16;  // sequence number and stamp, the payload's first bytes

inline std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline void put_le(std::uint8_t* p, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint64_t get_le(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t{p[i]} << (8 * i);
    return v;
}

// Stamps the sequence number and the send time into a payload.
inline void stamp(std::uint8_t* payload, std::uint64_t seq) {
    put_le(payload, seq, 8);
    put_le(payload + 8, static_cast<std::uint64_t>(now_ns()), 8);
}

// Where the payload sits in a body, keyless (bench::Msg) or keyed (bench::KeyedMsg): the one
// place that knows both layouts.
struct Layout {
    bool keyed = false;

    // Bytes before the payload: the length, after the id when keyed.
    std::size_t header() const { return keyed ? 8 : 4; }
    // The smallest body a producer sends: header, sequence number and stamp.
    std::size_t min_size() const { return header() + STAMPED; }

    void put_header(std::uint8_t* body, std::uint32_t id, std::size_t payload_length) const {
        if (keyed) put_le(body, id, 4);
        put_le(body + header() - 4, payload_length, 4);
    }

    // A whole body of `size` bytes (size >= min_size()) of instance 0, filler set once.
    std::vector<std::uint8_t> make_body(std::size_t size) const {
        std::vector<std::uint8_t> b(size);
        put_header(b.data(), 0, size - header());
        for (std::size_t i = min_size(); i < size; ++i) b[i] = static_cast<std::uint8_t>(i);
        return b;
    }

    struct View {
        std::uint32_t id = 0;  // 0 when keyless
        const std::uint8_t* payload = nullptr;
        std::size_t length = 0;
    };

    // The id and payload of a received body; nothing when the body is shorter than its header
    // or its length says more than it holds (a body of the other layout, for one). Bytes past
    // the payload (alignment padding) are left out.
    std::optional<View> parse(const std::uint8_t* body, std::size_t n) const {
        if (n < header()) return std::nullopt;
        const std::uint64_t length = get_le(body + header() - 4, 4);
        if (length > n - header()) return std::nullopt;
        return View{keyed ? static_cast<std::uint32_t>(get_le(body, 4)) : 0u, body + header(),
                    static_cast<std::size_t>(length)};
    }
};

// Counts what a consumer receives: distinct sequence numbers, duplicates, the first and the
// last arrival, and the latency of every message.
class Tally {
  public:
    Tally() { latencies_.reserve(1 << 20); }

    // A payload as the producer stamped it (sequence number first).
    void record(const std::uint8_t* payload, std::size_t n) {
        const std::int64_t now = now_ns();
        std::lock_guard lock(mu_);
        if (n < STAMPED) {
            ++malformed_;
            return;
        }
        const std::uint64_t seq = get_le(payload, 8);
        const auto sent = static_cast<std::int64_t>(get_le(payload + 8, 8));
        if (seq >= (std::uint64_t{1} << 32)) {
            ++malformed_;
            return;
        }
        if (seq >= seen_.size()) seen_.resize(std::max<std::size_t>(seq + 1, seen_.size() * 2));
        if (seen_[seq]) {
            ++duplicates_;
        } else {
            seen_[seq] = true;
            ++distinct_;
        }
        if (received_ == 0) first_ns_ = now;
        last_ns_ = now;
        ++received_;
        latencies_.push_back(now - sent);
        last_arrival_.store(now, std::memory_order_relaxed);
    }

    // A whole message body, as MQTT carries it.
    void record_body(const Layout& layout, const std::uint8_t* body, std::size_t n) {
        if (const auto v = layout.parse(body, n)) {
            record(v->payload, v->length);
        } else {
            std::lock_guard lock(mu_);
            ++malformed_;
        }
    }

    std::uint64_t received() const {
        std::lock_guard lock(mu_);
        return received_;
    }
    std::int64_t last_arrival() const { return last_arrival_.load(std::memory_order_relaxed); }

    // result received R distinct D dup U malformed M first_ns F last_ns L p50_us X p99_us Y
    std::string line() {
        std::lock_guard lock(mu_);
        std::vector<std::int64_t> v = latencies_;
        std::sort(v.begin(), v.end());
        auto pct = [&](double p) {
            if (v.empty()) return 0.0;
            const auto i = std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())));
            return double(v[i]) / 1000.0;
        };
        char text[256];
        std::snprintf(text, sizeof text,
                      "result received %llu distinct %llu dup %llu malformed %llu first_ns %lld "
                      "last_ns %lld p50_us %.1f p99_us %.1f",
                      static_cast<unsigned long long>(received_),
                      static_cast<unsigned long long>(distinct_),
                      static_cast<unsigned long long>(duplicates_),
                      static_cast<unsigned long long>(malformed_),
                      static_cast<long long>(first_ns_), static_cast<long long>(last_ns_),
                      pct(0.50), pct(0.99));
        return text;
    }

  private:
    mutable std::mutex mu_;
    std::vector<bool> seen_;
    std::vector<std::int64_t> latencies_;
    std::uint64_t received_ = 0, distinct_ = 0, duplicates_ = 0, malformed_ = 0;
    std::int64_t first_ns_ = 0, last_ns_ = 0;
    std::atomic<std::int64_t> last_arrival_{0};
};

// One line on stdout, flushed, so the driver sees it at once.
inline void say(const std::string& line) {
    static std::mutex mu;
    std::lock_guard lock(mu);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace halvora::bench::bridge
