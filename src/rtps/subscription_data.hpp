#pragma once
// SEDP subscription record (DDSI-RTPS 8.5.4.5 DiscoveredReaderData, with the DDS-XTypes and
// DDS-Security additions), carried as a PL_CDR parameter list.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "rtps/builtin_topic_data.hpp"
#include "rtps/types.hpp"
#include "rtps/wire_error.hpp"
#include "xtypes/type_identifier.hpp"

namespace halvora::rtps {

// PID_CONTENT_FILTER_PROPERTY (DDSI-RTPS 9.6.3.1).
struct ContentFilterProperty {
    std::string content_filtered_topic_name;
    std::string related_topic_name;
    std::string filter_class_name;
    std::string filter_expression;
    std::vector<std::string> expression_parameters;

    // The four strings, then the parameters as a string sequence, little-endian. ValueOutOfRange
    // "CDR string length exceeds u32::MAX" (or a parameter count beyond u32).
    [[nodiscard]] WireResult<common::Bytes> encode() const;
    // nullopt when any part is missing or malformed.
    static std::optional<ContentFilterProperty> decode(common::ByteView value, bool little_endian);

    friend bool operator==(const ContentFilterProperty&, const ContentFilterProperty&) = default;
};

struct SubscriptionBuiltinTopicData {
    Guid participant_guid;
    Guid endpoint_guid;
    std::string topic_name;
    std::string type_name;
    DurabilityKind durability = DurabilityKind::Volatile;
    ReliabilityKind reliability = ReliabilityKind::BestEffort;
    Duration max_blocking_time = DEFAULT_MAX_BLOCKING_TIME;
    OwnershipKind ownership = OwnershipKind::Shared;
    LivelinessKind liveliness = LivelinessKind::Automatic;
    Duration liveliness_lease_duration = DURATION_INFINITE;
    Duration deadline = DURATION_INFINITE;
    std::vector<std::string> partition;
    common::Bytes user_data;
    common::Bytes topic_data;
    common::Bytes group_data;
    std::optional<common::Bytes> type_information;
    std::optional<ContentFilterProperty> content_filter;
    std::optional<SecurityInfo> endpoint_security_info;
    std::optional<std::string> service_instance_name;
    std::optional<Guid> related_entity_guid;
    std::optional<std::vector<std::string>> topic_aliases;
    std::optional<xtypes::TypeIdentifier> type_identifier;
    std::vector<std::int16_t> data_representation;
    std::vector<Locator> unicast_locators;
    std::vector<Locator> multicast_locators;

    // As PublicationBuiltinTopicData::to_pl_cdr_le, without OWNERSHIP_STRENGTH and LIFESPAN and
    // with CONTENT_FILTER_PROPERTY after TYPE_INFORMATION.
    [[nodiscard]] WireResult<common::Bytes> to_pl_cdr_le() const;
    // As PublicationBuiltinTopicData::from_pl_cdr_le.
    [[nodiscard]] static WireResult<SubscriptionBuiltinTopicData> from_pl_cdr_le(
        common::ByteView payload);

    friend bool operator==(const SubscriptionBuiltinTopicData&,
                           const SubscriptionBuiltinTopicData&) = default;
};

}  // namespace halvora::rtps
