#pragma once
// Shared vocabulary of the discovery records carried as PL_CDR parameter lists (SPDP, SEDP):
// parameter ids (DDSI-RTPS 9.6.2.2, DDS-XTypes 7.6.3, DDS-Security 7.4.1, plus two of our own in
// the vendor range), QoS kinds with their wire values, and the PL_CDR encapsulation helpers.
// The records themselves: participant_data.hpp, publication_data.hpp, subscription_data.hpp.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "common/bytes.hpp"
#include "rtps/types.hpp"
#include "rtps/wire_error.hpp"

namespace halvora::rtps {

inline constexpr std::uint16_t PID_PARTICIPANT_LEASE_DURATION = 0x0002;
inline constexpr std::uint16_t PID_TOPIC_NAME = 0x0005;
inline constexpr std::uint16_t PID_OWNERSHIP_STRENGTH = 0x0006;
inline constexpr std::uint16_t PID_TYPE_NAME = 0x0007;
inline constexpr std::uint16_t PID_DOMAIN_ID = 0x000F;
inline constexpr std::uint16_t PID_PROTOCOL_VERSION = 0x0015;
inline constexpr std::uint16_t PID_VENDORID = 0x0016;
inline constexpr std::uint16_t PID_RELIABILITY = 0x001A;
inline constexpr std::uint16_t PID_LIVELINESS = 0x001B;
inline constexpr std::uint16_t PID_DURABILITY = 0x001D;
inline constexpr std::uint16_t PID_OWNERSHIP = 0x001F;
inline constexpr std::uint16_t PID_DEADLINE = 0x0023;
inline constexpr std::uint16_t PID_PARTITION = 0x0029;
inline constexpr std::uint16_t PID_LIFESPAN = 0x002B;
inline constexpr std::uint16_t PID_USER_DATA = 0x002C;
inline constexpr std::uint16_t PID_GROUP_DATA = 0x002D;
inline constexpr std::uint16_t PID_TOPIC_DATA = 0x002E;
inline constexpr std::uint16_t PID_UNICAST_LOCATOR = 0x002F;
inline constexpr std::uint16_t PID_MULTICAST_LOCATOR = 0x0030;
inline constexpr std::uint16_t PID_DEFAULT_UNICAST_LOCATOR = 0x0031;
inline constexpr std::uint16_t PID_METATRAFFIC_UNICAST_LOCATOR = 0x0032;
inline constexpr std::uint16_t PID_METATRAFFIC_MULTICAST_LOCATOR = 0x0033;
inline constexpr std::uint16_t PID_CONTENT_FILTER_PROPERTY = 0x0035;
inline constexpr std::uint16_t PID_DEFAULT_MULTICAST_LOCATOR = 0x0048;
inline constexpr std::uint16_t PID_PARTICIPANT_GUID = 0x0050;
inline constexpr std::uint16_t PID_BUILTIN_ENDPOINT_SET = 0x0058;
inline constexpr std::uint16_t PID_PROPERTY_LIST = 0x0059;
inline constexpr std::uint16_t PID_ENDPOINT_GUID = 0x005A;
inline constexpr std::uint16_t PID_DATA_REPRESENTATION = 0x0073;
inline constexpr std::uint16_t PID_TYPE_INFORMATION = 0x0075;
inline constexpr std::uint16_t PID_SERVICE_INSTANCE_NAME = 0x0080;
inline constexpr std::uint16_t PID_RELATED_ENTITY_GUID = 0x0081;
inline constexpr std::uint16_t PID_TOPIC_ALIASES = 0x0082;
inline constexpr std::uint16_t PID_IDENTITY_TOKEN = 0x1001;
inline constexpr std::uint16_t PID_PERMISSIONS_TOKEN = 0x1002;
inline constexpr std::uint16_t PID_ENDPOINT_SECURITY_INFO = 0x1004;
inline constexpr std::uint16_t PID_PARTICIPANT_SECURITY_INFO = 0x1005;
inline constexpr std::uint16_t PID_IDENTITY_STATUS_TOKEN = 0x1006;
inline constexpr std::uint16_t PID_PARTICIPANT_SECURITY_DIGITAL_SIGNATURE_ALGO_INFO = 0x1010;
inline constexpr std::uint16_t PID_PARTICIPANT_SECURITY_KEY_ESTABLISHMENT_ALGO_INFO = 0x1011;
inline constexpr std::uint16_t PID_PARTICIPANT_SECURITY_SYMMETRIC_CIPHER_ALGO_INFO = 0x1012;
// Our own, in the vendor-specific range: the same-host shared-memory locator, and the writer's or
// reader's TypeIdentifier (XCDR little-endian, 8-byte maximum alignment).
inline constexpr std::uint16_t PID_SHM_LOCATOR = 0x8001;
inline constexpr std::uint16_t PID_TYPE_IDENTIFIER = 0x8002;

// Serialized-payload encapsulation ids of discovery data.
inline constexpr std::array<std::uint8_t, 2> ENCAPSULATION_PL_CDR_BE{0x00, 0x02};
inline constexpr std::array<std::uint8_t, 2> ENCAPSULATION_PL_CDR_LE{0x00, 0x03};

// DDS QoS kinds with their wire values.
enum class DurabilityKind : std::uint32_t {
    Volatile = 0,
    TransientLocal = 1,
    Transient = 2,
    Persistent = 3,
};
enum class ReliabilityKind : std::uint32_t { BestEffort = 1, Reliable = 2 };
enum class OwnershipKind : std::uint32_t { Shared = 0, Exclusive = 1 };
enum class LivelinessKind : std::uint32_t {
    Automatic = 0,
    ManualByParticipant = 1,
    ManualByTopic = 2,
};

// Data representation ids (DDS-XTypes 7.6.3.1.1).
inline constexpr std::int16_t XCDR_DATA_REPRESENTATION = 0;
inline constexpr std::int16_t XML_DATA_REPRESENTATION = 1;
inline constexpr std::int16_t XCDR2_DATA_REPRESENTATION = 2;

// 100 ms, the reliability max_blocking_time assumed when a record does not state one.
inline constexpr Duration DEFAULT_MAX_BLOCKING_TIME{0, 0x19999999};

// Security attributes of a participant or endpoint (DDS-Security 7.4.1.5, 7.4.1.6).
struct SecurityInfo {
    std::uint32_t security_attributes = 0;
    std::uint32_t plugin_security_attributes = 0;
    friend bool operator==(const SecurityInfo&, const SecurityInfo&) = default;
};

// Reads a CDR string that fills a parameter value (or starts it): u32 length including the
// terminator, the bytes, the 0. Errors: UnexpectedEof (needed 4) for a short length,
// UnexpectedEof (needed = length) when the characters overrun the value, ValueOutOfRange "CDR
// string length 0 (missing null terminator)", "CDR string missing null terminator" and "CDR
// string is not valid UTF-8".
[[nodiscard]] WireResult<std::string> decode_cdr_string(common::ByteView value, bool little_endian);

// Adds our SHM_LOCATOR parameter to a record produced by a `to_pl_cdr_le`: the trailing
// sentinel is replaced by pid 0x8001 (length rounded up to 4, zero padded) and the sentinel
// again. Errors (ValueOutOfRange): "inject_pid_shm_locator: bytes too short",
// "inject_pid_shm_locator: missing PID_SENTINEL trailer", "inject_pid_shm_locator: locator >
// u16::MAX".
[[nodiscard]] WireResult<common::Bytes> inject_pid_shm_locator(common::ByteView serialized_pl,
                                                               common::ByteView locator_bytes);

// The GUID a builtin record's dispose names in its serialized key: a PL_CDR payload holding the
// record's key parameter (`pid`: PARTICIPANT_GUID or ENDPOINT_GUID), as Cyclone DDS sends it.
// nullopt when the payload is not such a list or lacks the parameter.
std::optional<Guid> guid_from_serialized_key(common::ByteView payload, std::uint16_t pid);
// 00 03 00 00, the GUID under `pid`, and the sentinel.
common::Bytes serialized_key_payload(const Guid& guid, std::uint16_t pid);

}  // namespace halvora::rtps
