#pragma once
// What a route may add to plain forwarding: MQTT 5 properties on outbound publishes, inbound
// messages whose topic (a template) or user property chooses the DDS topic and partition, and
// the split of routes between several bridges. Pure decisions; the server does the I/O.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "mqtt/codec.hpp"
#include "rtps/history_cache.hpp"
#include "rtps/types.hpp"

namespace halvora::bridge {

// The user property that marks a publish of a bridge of a scale-out group; its value is the
// group. A bridge of that group never takes such a message back into DDS: the DDS side had it
// first.
inline constexpr std::string_view GROUP_PROPERTY = "halvora-bridge";

// What is known of one DDS sample when it is published.
struct SampleFacts {
    rtps::Guid writer;
    std::int64_t sequence_number = 0;
    std::optional<rtps::Time> source_timestamp;
    // The lifespan the writer offers; nullopt when infinite or unknown.
    std::optional<std::chrono::nanoseconds> lifespan;
    // The instance's key hash, when the writer sent one.
    std::optional<rtps::KeyHash> key_hash;
};

// The PUBLISH properties of one sample of `route` published at wall-clock time `now` (since the
// Unix epoch), with the scale-out `group` marker when it is not empty. nullopt when the sample
// has outlived its lifespan and must not be published at all.
//
// User properties with source_properties: "dds-writer" (the writer GUID, 32 lower-case hex
// digits), "dds-sequence" (decimal), "dds-source-time" (Unix seconds and nine digits of
// nanoseconds, when the sample has a source timestamp), "dds-key" (the instance's key hash, 32
// lower-case hex digits, when the writer sent one). The Message Expiry Interval is the
// route's message_expiry_secs, or with expiry_from_lifespan what is left of the lifespan at
// `now`, rounded up to a whole second.
std::optional<mqtt::PublishProperties> outbound_properties(const config::TopicConfig& route,
                                                           const SampleFacts& sample,
                                                           std::chrono::nanoseconds now,
                                                           std::string_view group);

// The instance key an inbound message of `route` names through the route's key_property.
struct InboundKey {
    std::optional<rtps::KeyHash> key;  // absent: the route has none, or the message names none
    bool malformed = false;            // the property is there but not 32 hex digits
};
InboundKey inbound_key(const config::TopicConfig& route, const mqtt::PublishProperties* props);

// Whether any of the above is switched on for the route (the publish then carries a block).
bool wants_properties(const config::TopicConfig& route, std::string_view group);

// Where an inbound message of `route` goes: the DDS topic and partition.
struct InboundTarget {
    std::string dds_name;
    std::string partition;  // empty: the default partition

    friend auto operator<=>(const InboundTarget&, const InboundTarget&) = default;
};

// The target of a message on `topic` with properties `props`: the route's names with the
// captures of the topic filled in, and the partition from the route's partition_property when
// the message carries it (an empty value gives the default partition). nullopt when a
// reference meets an empty capture.
std::optional<InboundTarget> inbound_target(const config::TopicConfig& route,
                                            std::string_view topic,
                                            const mqtt::PublishProperties* props);

// Whether the route needs a writer per message target (a template or a partition property)
// rather than the one writer of a plain route.
bool per_target_writers(const config::TopicConfig& route);

// The MQTT topic an outbound template `route` gives the DDS topic `dds_topic`: the captures of
// the name, put in the wildcards of the route's MQTT filter. nullopt when the name does not
// fit the template or a capture cannot be a topic level.
std::optional<std::string> outbound_topic(const config::TopicConfig& route,
                                          std::string_view dds_topic);

// Whether this bridge (`instance` of `instances`) forwards the DDS topic `dds_name` towards
// MQTT: a stable hash of the name (64-bit FNV-1a), so every bridge of the group agrees without
// talking.
bool owns_outbound(std::string_view dds_name, std::uint32_t instance, std::uint32_t instances);

// The filter as subscribed: $share/<group>/<filter> with a group, else the filter itself.
std::string subscription_filter(std::string_view group, const std::string& filter);

}  // namespace halvora::bridge
