#pragma once
// The runtime's state of one user writer or reader (a slot), shared by the files of the user
// endpoints (user_*.cpp) and the runtime's threads. Not a public header.
//
// Lock order (see runtime_core_internal.hpp for the whole hierarchy): a slot's `mu` is taken
// after RuntimeCore::matching_mu and never together with another slot's `mu` or any discovery
// lock. Under it only leaf locks are taken: a writer's `send_mu`, a reader channel's lock, the
// scheduler's lock. Nothing is sent on a socket under `mu`.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/instant.hpp"
#include "dcps/user_endpoints.hpp"
#include "rtps/publication_data.hpp"
#include "rtps/reliable_reader.hpp"
#include "rtps/reliable_writer.hpp"
#include "rtps/subscription_data.hpp"
#include "transport/shm_ring.hpp"

namespace halvora::dcps {

using common::Duration;
using common::Instant;
using rtps::Locator;

struct RetainedSample {
    rtps::KeyHash key{};
    common::SharedBytes body;
};

// What a writer's slot and a reader's slot both keep.
struct EndpointSlotCommon {
    // Guards every field of the slot but a writer's `send_mu` and `same_host`, and the
    // constants set before the slot is published (data, config, keyed, offer, accepts).
    std::mutex mu;
    bool keyed = false;
    IncompatibleQosStatus incompatible;
    // Remote endpoints refused for their QoS: every matching pass meets them again, and each
    // is counted (and reported) once. Forgotten when the remote endpoint goes.
    std::set<rtps::Guid> refused;
    // Deadlines missed, kept by housekeeping from this mark.
    std::uint64_t deadline_missed = 0;
    std::optional<Instant> deadline_mark;
    // Set (under the matching lock and `mu`) when the endpoint is removed: a call that found
    // the slot just before fails as for an unknown endpoint.
    bool removed = false;
};

struct UserWriterSlot : EndpointSlotCommon {
    // Keeps the writer's datagrams on the wire in the order they were built: taken under `mu`
    // once a batch is collected, then `mu` is released and the batch sent under this lock
    // alone (RuntimeCore::send_writer_output). A HEARTBEAT built by another thread next thus
    // never overtakes the samples it names, while no endpoint lock is held across a send.
    // Under it only the in-process inbox's and the transports' own locks are taken. Also
    // guards `same_host`.
    std::mutex send_mu;
    rtps::ReliableWriter writer;
    rtps::PublicationBuiltinTopicData data;
    UserWriterConfig config;
    std::vector<std::int16_t> offer;
    std::optional<Instant> last_write;
    // Sequence number and write time of each sample written under a finite lifespan, oldest
    // first: housekeeping removes them from the history once they expire.
    std::deque<std::pair<rtps::SequenceNumber, Instant>> lifespan_ring;
    // Deadline and liveliness, kept by housekeeping: the last time the writer asserted itself
    // (a write, or a manual assertion) and the counts of what it missed.
    std::optional<Instant> last_assertion;
    std::optional<Instant> liveliness_mark;
    std::uint64_t liveliness_lost = 0;
    // One sample per instance, for readers of this runtime that join later.
    std::vector<RetainedSample> retained;
    // Local readers with the same topic, type and partitions.
    std::vector<rtps::EntityId> route;
    // Representations each matched remote reader accepts (empty: it announced none).
    std::map<rtps::Guid, std::vector<std::int16_t>> reader_accepts;
    // Matched readers on this host whose side has the pair's ring: what the writer sends to
    // their locators goes into the ring once the reader attached to it (see send_user).
    // Under `send_mu`, not `mu`.
    struct SameHostRoute {
        rtps::Guid reader;
        std::vector<Locator> locators;
        std::shared_ptr<transport::PosixShmTransport> ring;
    };
    std::vector<SameHostRoute> same_host;
    // Signalled when readers acknowledge or go, for writers waiting for room.
    std::condition_variable acked;
    std::uint32_t waiting = 0;

    explicit UserWriterSlot(rtps::ReliableWriter w) : writer(std::move(w)) {}
};

struct UserReaderSlot : EndpointSlotCommon {
    rtps::ReliableReader reader;
    rtps::SubscriptionBuiltinTopicData data;
    UserReaderConfig config;
    std::vector<std::int16_t> accepts;
    std::shared_ptr<SampleChannel> channel;
    std::optional<Instant> last_receive;
    std::uint64_t received = 0;
    std::uint64_t filtered = 0;
    // Liveliness of what the reader hears, kept by housekeeping.
    bool alive = false;
    std::uint64_t became_not_alive = 0;
    std::map<rtps::Guid, std::int32_t> ownership;
    // Time-based filter: when each instance last had a sample delivered.
    std::map<rtps::KeyHash, Instant> tbf_last;

    // Whether a sample of instance `key` may be delivered at `now` under the time-based
    // filter (and if so, `now` becomes the instance's last delivery).
    bool tbf_should_deliver(const rtps::KeyHash& key, Instant now);
    static constexpr std::size_t TBF_MAX_INSTANCES = 65536;

    explicit UserReaderSlot(rtps::ReliableReader r) : reader(std::move(r)) {}
};

}  // namespace halvora::dcps
