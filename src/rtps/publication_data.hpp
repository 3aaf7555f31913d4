#pragma once
// SEDP publication record (DDSI-RTPS 8.5.4.4 DiscoveredWriterData, with the DDS-XTypes and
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

struct PublicationBuiltinTopicData {
    Guid participant_guid;
    Guid endpoint_guid;
    std::string topic_name;
    std::string type_name;
    DurabilityKind durability = DurabilityKind::Volatile;
    ReliabilityKind reliability = ReliabilityKind::BestEffort;
    Duration max_blocking_time = DEFAULT_MAX_BLOCKING_TIME;
    OwnershipKind ownership = OwnershipKind::Shared;
    std::int32_t ownership_strength = 0;
    LivelinessKind liveliness = LivelinessKind::Automatic;
    Duration liveliness_lease_duration = DURATION_INFINITE;
    Duration deadline = DURATION_INFINITE;
    Duration lifespan = DURATION_INFINITE;
    std::vector<std::string> partition;
    common::Bytes user_data;
    common::Bytes topic_data;
    common::Bytes group_data;
    std::optional<common::Bytes> type_information;
    std::optional<SecurityInfo> endpoint_security_info;
    std::optional<std::string> service_instance_name;
    std::optional<Guid> related_entity_guid;
    std::optional<std::vector<std::string>> topic_aliases;
    std::optional<xtypes::TypeIdentifier> type_identifier;
    std::vector<std::int16_t> data_representation;
    std::vector<Locator> unicast_locators;
    std::vector<Locator> multicast_locators;

    // PL_CDR_LE payload (encapsulation header included). ValueOutOfRange: "CDR string length
    // exceeds u32::MAX", "octet sequence length exceeds u32::MAX", "partition count exceeds
    // u32::MAX", "data_representation length exceeds u32::MAX", "type_identifier encoding
    // failed", and the parameter list's "ParameterList value exceeds 65532 bytes".
    [[nodiscard]] WireResult<common::Bytes> to_pl_cdr_le() const;

    // Accepts PL_CDR_LE and PL_CDR_BE. Errors: UnexpectedEof (4, 0), UnsupportedEncapsulation,
    // the parameter list's framing errors, ValueOutOfRange "ENDPOINT_GUID missing or wrong
    // length", "TOPIC_NAME missing", "TYPE_NAME missing", and the string errors of
    // decode_cdr_string for the topic and type names. Everything else degrades to defaults.
    // TYPE_IDENTIFIER (0x8002, vendor-specific) is read only when the record states our vendor
    // id or none.
    [[nodiscard]] static WireResult<PublicationBuiltinTopicData> from_pl_cdr_le(
        common::ByteView payload);

    friend bool operator==(const PublicationBuiltinTopicData&,
                           const PublicationBuiltinTopicData&) = default;
};

}  // namespace halvora::rtps
