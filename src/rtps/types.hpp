#pragma once
// DDSI-RTPS value types: GUIDs, entity ids, sequence and fragment numbers, vendor ids, protocol
// versions, time and locators (DDSI-RTPS 2.5, 8.2 and 9.3).

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvora::rtps {

struct GuidPrefix {
    std::array<std::uint8_t, 12> bytes{};

    bool is_unknown() const { return *this == GuidPrefix{}; }
    friend auto operator<=>(const GuidPrefix&, const GuidPrefix&) = default;
};

// The kind byte of an entity id as this system recognises it. Kind bytes outside this list
// (vendor-specific or reserved) are normalised to Unknown whenever an id is read from the wire.
enum class EntityKind : std::uint8_t {
    Unknown = 0x00,
    UserWriterWithKey = 0x02,
    UserWriterNoKey = 0x03,
    UserReaderNoKey = 0x04,
    UserReaderWithKey = 0x07,
    Participant = 0xC1,
    BuiltinWriterWithKey = 0xC2,
    BuiltinWriterNoKey = 0xC3,
    BuiltinReaderNoKey = 0xC4,
    BuiltinReaderWithKey = 0xC7,
};

// Returns the kind byte unchanged when it is one of EntityKind's values, else 0x00.
constexpr std::uint8_t normalize_entity_kind(std::uint8_t kind) {
    switch (kind) {
        case 0x00:
        case 0x02:
        case 0x03:
        case 0x04:
        case 0x07:
        case 0xC1:
        case 0xC2:
        case 0xC3:
        case 0xC4:
        case 0xC7:
            return kind;
        default:
            return 0x00;
    }
}

struct EntityId {
    std::array<std::uint8_t, 3> entity_key{};
    std::uint8_t entity_kind = 0;

    // Builds an id from its four wire bytes (key0 key1 key2 kind), normalising the kind.
    static constexpr EntityId from_wire(std::array<std::uint8_t, 4> b) {
        return EntityId{{b[0], b[1], b[2]}, normalize_entity_kind(b[3])};
    }
    constexpr std::array<std::uint8_t, 4> to_wire() const {
        return {entity_key[0], entity_key[1], entity_key[2], entity_kind};
    }
    constexpr EntityKind kind() const { return static_cast<EntityKind>(entity_kind); }
    // Whether a user endpoint is of a keyed topic (kinds 02 and 07) or a keyless one (03, 04);
    // nullopt for kinds that do not say (builtin, a vendor's own, unknown).
    constexpr std::optional<bool> user_keyed() const {
        switch (kind()) {
            case EntityKind::UserWriterWithKey:
            case EntityKind::UserReaderWithKey:
                return true;
            case EntityKind::UserWriterNoKey:
            case EntityKind::UserReaderNoKey:
                return false;
            default:
                return std::nullopt;
        }
    }

    friend auto operator<=>(const EntityId&, const EntityId&) = default;
};

// Predefined entity ids (DDSI-RTPS 9.3.1.3), as key0 key1 key2 kind.
inline constexpr EntityId ENTITYID_UNKNOWN{{0x00, 0x00, 0x00}, 0x00};
inline constexpr EntityId ENTITYID_PARTICIPANT{{0x00, 0x00, 0x01}, 0xC1};
inline constexpr EntityId ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER{{0x00, 0x01, 0x00}, 0xC2};
inline constexpr EntityId ENTITYID_SPDP_BUILTIN_PARTICIPANT_READER{{0x00, 0x01, 0x00}, 0xC7};
inline constexpr EntityId ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER{{0x00, 0x00, 0x03}, 0xC2};
inline constexpr EntityId ENTITYID_SEDP_BUILTIN_PUBLICATIONS_READER{{0x00, 0x00, 0x03}, 0xC7};
inline constexpr EntityId ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_WRITER{{0x00, 0x00, 0x04}, 0xC2};
inline constexpr EntityId ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_READER{{0x00, 0x00, 0x04}, 0xC7};
inline constexpr EntityId ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_WRITER{{0x00, 0x02, 0x00}, 0xC2};
inline constexpr EntityId ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_READER{{0x00, 0x02, 0x00}, 0xC7};

struct Guid {
    GuidPrefix prefix;
    EntityId entity_id;

    // The 16 wire bytes: prefix then entity id; the entity kind is normalised.
    static Guid from_bytes(const std::array<std::uint8_t, 16>& bytes);
    std::array<std::uint8_t, 16> to_bytes() const;

    friend auto operator<=>(const Guid&, const Guid&) = default;
};

// 32 lowercase hex digits, prefix then entity id, e.g. "010f7f01ef28324900000000000001c1".
std::string to_hex(const Guid& guid);
std::string to_hex(const GuidPrefix& prefix);
// "UserWriterWithKey", "Participant", ... ("Unknown" for a kind outside EntityKind).
std::string_view entity_kind_name(std::uint8_t kind);
// "EntityId { entity_key: [0, 0, 18], entity_kind: UserWriterNoKey }", as events name it.
std::string debug_text(const EntityId& id);

// Signed 64-bit; on the wire high (i32) then low (u32). The first sample of a writer is 1.
using SequenceNumber = std::int64_t;
inline constexpr SequenceNumber SEQUENCE_NUMBER_UNKNOWN = -(std::int64_t{1} << 32);

// Fragments of a sample are numbered from 1.
using FragmentNumber = std::uint32_t;

struct VendorId {
    std::array<std::uint8_t, 2> bytes{};
    friend auto operator<=>(const VendorId&, const VendorId&) = default;
};
inline constexpr VendorId VENDOR_ID_HALVORA{{0x01, 0xF0}};
inline constexpr VendorId VENDOR_ID_UNKNOWN{{0x00, 0x00}};

struct ProtocolVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    friend auto operator<=>(const ProtocolVersion&, const ProtocolVersion&) = default;
};
inline constexpr ProtocolVersion PROTOCOL_VERSION_2_5{2, 5};

// Wire time: seconds and fractions of 2^-32 s.
struct Time {
    std::int32_t seconds = 0;
    std::uint32_t fraction = 0;
    friend auto operator<=>(const Time&, const Time&) = default;
};

// Same layout as Time; used for lease durations and QoS periods.
struct Duration {
    std::int32_t seconds = 0;
    std::uint32_t fraction = 0;
    friend auto operator<=>(const Duration&, const Duration&) = default;
};
// The infinite duration (all ones but the sign bit); conversions are in rtps/wire_time.hpp.
inline constexpr Duration DURATION_INFINITE{0x7FFFFFFF, 0xFFFFFFFF};

enum class LocatorKind : std::int32_t {
    Invalid = -1,
    Reserved = 0,
    UdpV4 = 1,
    UdpV6 = 2,
    Tcpv4 = 4,
    Tcpv6 = 8,
    // This system's own kinds, in the vendor-specific range.
    Shm = static_cast<std::int32_t>(0x81000000u),
    Uds = static_cast<std::int32_t>(0x81000001u),
    Tsn = static_cast<std::int32_t>(0x81000002u),
};

// True when the value is one of LocatorKind's.
bool is_known_locator_kind(std::int32_t value);

struct Locator {
    LocatorKind kind = LocatorKind::Invalid;
    std::uint32_t port = 0;
    // IPv4 addresses sit in the last four bytes, the first twelve are zero.
    std::array<std::uint8_t, 16> address{};

    static Locator udpv4(std::array<std::uint8_t, 4> ip, std::uint32_t port);

    friend auto operator<=>(const Locator&, const Locator&) = default;
};

}  // namespace halvora::rtps
