#pragma once
// SPDP participant record (DDSI-RTPS 8.5.3.2 SPDPdiscoveredParticipantData, with the DDS-Security
// additions), carried as a PL_CDR parameter list.

#include <array>
#include <cstdint>
#include <optional>

#include "common/bytes.hpp"
#include "rtps/builtin_topic_data.hpp"
#include "rtps/property_list.hpp"
#include "rtps/types.hpp"
#include "rtps/wire_error.hpp"

namespace halvora::rtps {

struct ParticipantBuiltinTopicData {
    Guid participant_guid;
    ProtocolVersion protocol_version = PROTOCOL_VERSION_2_5;
    VendorId vendor_id = VENDOR_ID_HALVORA;
    std::optional<Locator> default_unicast_locator;
    std::optional<Locator> default_multicast_locator;
    std::optional<Locator> metatraffic_unicast_locator;
    std::optional<Locator> metatraffic_multicast_locator;
    std::optional<std::uint32_t> domain_id;
    std::uint32_t builtin_endpoint_set = 0;
    Duration lease_duration{100, 0};
    common::Bytes user_data;
    WirePropertyList properties;
    std::optional<common::Bytes> identity_token;
    std::optional<common::Bytes> permissions_token;
    std::optional<common::Bytes> identity_status_token;
    std::optional<SecurityInfo> participant_security_info;
    std::optional<std::array<std::uint32_t, 4>> digital_signature_algorithm_info;
    std::optional<std::array<std::uint32_t, 2>> key_establishment_algorithm_info;
    std::optional<std::array<std::uint32_t, 4>> symmetric_cipher_algorithm_info;
    // Our own SHM_LOCATOR (0x8001): opaque bytes that only participants of our vendor write and
    // read (the same-host identity of the runtime); other vendors' 0x8001 is not ours to read.
    std::optional<common::Bytes> shm_locator;

    // PL_CDR_LE payload (encapsulation header included). Never fails: user data, a property
    // list or a token that cannot be framed is left out and the rest is written.
    common::Bytes to_pl_cdr_le() const;

    // Accepts PL_CDR_LE and PL_CDR_BE. Errors: UnexpectedEof (4, 0) for a payload shorter than
    // its header, UnsupportedEncapsulation, the parameter list's framing errors, ValueOutOfRange
    // "PARTICIPANT_GUID missing or wrong length". Every other parameter that is absent or
    // malformed takes its default.
    [[nodiscard]] static WireResult<ParticipantBuiltinTopicData> from_pl_cdr_le(
        common::ByteView payload);

    friend bool operator==(const ParticipantBuiltinTopicData&,
                           const ParticipantBuiltinTopicData&) = default;
};

}  // namespace halvora::rtps
