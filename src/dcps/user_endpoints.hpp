#pragma once
// User writers and readers: what the application gives when it creates one, and what a reader
// hands back (samples through a bounded channel).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/time.hpp"
#include "dcps/matching.hpp"
#include "rtps/builtin_topic_data.hpp"
#include "rtps/history_cache.hpp"
#include "rtps/types.hpp"

namespace halvora::dcps {

// What a writer and a reader are both created with: the topic, the type and the QoS they
// announce (a writer offers it, a reader requests it).
struct UserEndpointConfig {
    std::string topic_name;
    std::string type_name;
    std::vector<std::string> partitions;
    common::Bytes user_data, topic_data, group_data;
    // A writer's offered representations (absent: the runtime's offer), or a reader's accepted
    // ones (absent: the runtime's offer followed by XCDR2 and XCDR).
    std::optional<std::vector<std::int16_t>> data_representation;
    rtps::Duration deadline = INFINITE;
    rtps::OwnershipKind ownership_kind = rtps::OwnershipKind::Shared;
    rtps::LivelinessKind liveliness_kind = rtps::LivelinessKind::Automatic;
    rtps::Duration liveliness_lease = INFINITE;
    rtps::DurabilityKind durability_kind = rtps::DurabilityKind::Volatile;
    bool reliable = true;
};

struct UserWriterConfig : UserEndpointConfig {
    rtps::Duration lifespan = INFINITE;
    std::int32_t ownership_strength = 0;
    // History kept for repairs and late joiners.
    std::size_t history_depth = 32;
    // KeepLast: a write may push out a sample that a reliable reader still misses (DDS's
    // KEEP_LAST). KeepAll: a write waits, up to `max_blocking_time`, until the slowest reliable
    // reader has acknowledged enough that nothing unacknowledged is pushed out, and fails with
    // Timeout otherwise: nothing a reliable reader matched for is lost.
    rtps::HistoryKind history_kind = rtps::HistoryKind::KeepLast;
    std::chrono::nanoseconds max_blocking_time = std::chrono::milliseconds(100);
};

struct UserSample;

struct UserReaderConfig : UserEndpointConfig {
    // What a full delivery channel of a reliable reader does. KeepAll: it takes no more data
    // until the consumer made room, so the writer slows down and nothing is lost. KeepLast: it
    // drops its oldest samples, counted (a best-effort reader always does).
    rtps::HistoryKind history_kind = rtps::HistoryKind::KeepAll;
    // Bounds of the delivery channel: a consumer that stops must not grow memory without end.
    std::size_t max_queued_samples = 4096;
    std::size_t max_queued_bytes = 64u << 20;
    // Time-based filter: of the samples of one instance, at most one per this span is
    // delivered; the others are dropped (and still acknowledged). Zero passes every sample.
    std::chrono::nanoseconds minimum_separation{0};
    // When set, samples are handed to this function on the receive thread, in order, instead
    // of being queued in the channel: the answer to a request can then leave without a thread
    // switch. It must not block, and must not register or remove endpoints.
    std::function<void(UserSample&&)> listener;
};

struct UserSample {
    enum class Kind : std::uint8_t { Data, Lifecycle };
    Kind kind = Kind::Data;
    // Lifecycle samples: what happened to the instance `key_hash` names (Disposed,
    // Unregistered or DisposedUnregistered); Alive for data.
    rtps::ChangeKind change_kind = rtps::ChangeKind::Alive;
    // The whole payload as received (encapsulation header first), or the body alone for samples
    // of a writer of the same runtime; the application's bytes are [body_begin, body_end).
    common::SharedBytes payload;
    std::size_t body_begin = 0;
    std::size_t body_end = 0;
    std::optional<rtps::KeyHash> key_hash;
    rtps::Guid writer;
    rtps::SequenceNumber sequence_number = -1;
    std::optional<rtps::Time> source_timestamp;
    std::int32_t ownership_strength = 0;
    bool xcdr2 = false;
    bool big_endian = false;

    common::ByteView body() const {
        return payload ? common::ByteView(*payload).subspan(body_begin, body_end - body_begin)
                       : common::ByteView{};
    }
};

// Whether a write leaves at once, or may wait in an open message for the samples that follow it
// (until the message is full, `flush_user_writer`, a write that sends now, or the next tick, a
// few milliseconds later at most): small samples then share datagrams.
enum class Batching : std::uint8_t { SendNow, MoreFollows };

// A reader's delivery queue: any number of producers, one consumer, bounded by samples and by
// bytes. A best-effort reader's channel makes room by dropping its oldest samples, counted as
// dropped, so a consumer that stalls (a broker that is gone) costs bounded memory and the loss
// is visible. A reliable reader's channel is lossless: once it is full the reader takes no more
// data (what it leaves is not acknowledged, so the writer keeps it and slows down) until the
// consumer has made room; pushes never drop, and overshoot the bound by at most what one
// datagram completes.
class SampleChannel {
  public:
    SampleChannel(std::size_t max_samples, std::size_t max_bytes, bool lossless = false)
        : max_samples_(max_samples == 0 ? 1 : max_samples),
          max_bytes_(max_bytes),
          lossless_(lossless) {}

    void push(UserSample sample);
    // Queues all of `samples` in order under one lock and one wake-up, and clears it. With
    // `evict`, a full lossless channel also makes room by dropping its oldest samples.
    void push_all(std::vector<UserSample>& samples, bool evict = false);
    void push_evicting(UserSample sample);
    // Waits up to `timeout` for a sample.
    std::optional<UserSample> pop(std::chrono::nanoseconds timeout);
    std::optional<UserSample> try_pop();
    // Waits up to `timeout` until a sample is there, without taking it.
    bool wait_for_data(std::chrono::nanoseconds timeout);
    // The reader is gone: waiting consumers wake, what is queued can still be taken, pushes
    // are dropped, and pop returns at once once the queue is empty.
    void close();
    bool closed() const;

    // At or over either bound (read without the lock: the receive path asks for every DATA).
    // A producer that holds back because of it calls mark_blocked.
    bool full() const { return full_.load(std::memory_order_relaxed); }
    void mark_blocked();
    // Called (on the consumer's thread, no lock held) once a blocked channel is down to half
    // of its bounds, so that the producer resumes.
    void set_on_room(std::function<void()> f);

    std::size_t size() const;
    std::size_t bytes() const;
    std::uint64_t dropped() const;
    std::uint64_t delivered() const;
    bool lossless() const { return lossless_; }

  private:
    bool full_locked() const { return queue_.size() >= max_samples_ || bytes_ >= max_bytes_; }

    // A leaf lock (runtime lock order 6); the room callback runs after it is released.
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<UserSample> queue_;
    std::size_t bytes_ = 0;
    std::size_t max_samples_;
    std::size_t max_bytes_;
    bool lossless_;
    bool blocked_ = false;
    bool closed_ = false;
    // full_locked() as of the last change, for full().
    std::atomic<bool> full_{false};
    std::function<void()> on_room_;
    std::uint64_t dropped_ = 0;
    std::uint64_t delivered_ = 0;
};

// Offered (writer) or requested (reader) incompatible-QoS status.
struct IncompatibleQosStatus {
    std::int32_t total = 0;
    std::uint32_t last_policy = 0;
    std::vector<std::pair<std::uint32_t, std::int32_t>> policies;

    void record(std::uint32_t policy);
};

}  // namespace halvora::dcps
