#pragma once
// Whether a writer and a reader match: topic and type names, the QoS a writer offers against
// what a reader requests, and partitions. Pure: no locks, no I/O, no clock. The runtime's
// matching passes (user_matching.cpp) apply these to records copied out of discovery and out
// of the endpoint slots.

#include <cstdint>
#include <string>
#include <vector>

#include "rtps/publication_data.hpp"
#include "rtps/subscription_data.hpp"
#include "rtps/types.hpp"

namespace halvora::dcps {

inline constexpr rtps::Duration INFINITE = rtps::DURATION_INFINITE;

inline bool is_infinite(const rtps::Duration& d) {
    return d == INFINITE;
}

// QoS policy ids used as incompatibility reasons.
inline constexpr std::uint32_t POLICY_DURABILITY = 2;
inline constexpr std::uint32_t POLICY_DEADLINE = 4;
inline constexpr std::uint32_t POLICY_OWNERSHIP = 6;
inline constexpr std::uint32_t POLICY_LIVELINESS = 8;
inline constexpr std::uint32_t POLICY_PARTITION = 10;
inline constexpr std::uint32_t POLICY_RELIABILITY = 11;
inline constexpr std::uint32_t POLICY_TYPE = 23;
const char* policy_name(std::uint32_t id);

// What a writer offers against what a reader requests: 0 when they match, else the id of the
// first policy that fails (durability, deadline, liveliness, ownership, partition,
// reliability).
struct EndpointQos {
    rtps::DurabilityKind durability = rtps::DurabilityKind::Volatile;
    rtps::Duration deadline = INFINITE;
    rtps::LivelinessKind liveliness = rtps::LivelinessKind::Automatic;
    rtps::Duration liveliness_lease = INFINITE;
    rtps::OwnershipKind ownership = rtps::OwnershipKind::Shared;
    const std::vector<std::string>* partitions = nullptr;
    bool reliable = true;
};
std::uint32_t qos_mismatch(const EndpointQos& writer, const EndpointQos& reader);
bool partitions_match(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The QoS an endpoint's record carries (it points into the record's partitions).
EndpointQos endpoint_qos(const rtps::PublicationBuiltinTopicData& writer);
EndpointQos endpoint_qos(const rtps::SubscriptionBuiltinTopicData& reader);

// Same topic name and type name, and both keyed or both keyless (where their entity kinds say):
// only such a writer and reader are considered at all.
bool same_topic(const rtps::PublicationBuiltinTopicData& writer,
                const rtps::SubscriptionBuiltinTopicData& reader);

// A writer and a reader of this runtime deliver to each other directly when they share the
// topic, the type and a partition (the QoS is the application's own and not checked).
bool local_route(const rtps::PublicationBuiltinTopicData& writer,
                 const rtps::SubscriptionBuiltinTopicData& reader);

}  // namespace halvora::dcps
