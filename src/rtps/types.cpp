/*
 * Converts GUIDs to and from their 16 wire bytes and renders GUIDs, prefixes and entity ids as
 * text. Both byte directions put the 12 prefix bytes first and the four entity-id bytes last.
 * Reading normalises the kind byte, so an unrecognised kind comes back as 0x00 after a round trip.
 */
#include "rtps/types.hpp"

#include <algorithm>

#include "common/hex.hpp"

namespace halvora::rtps {

Guid Guid::from_bytes(const std::array<std::uint8_t, 16>& bytes) {
    Guid g;
    std::copy_n(bytes.begin(), 12, g.prefix.bytes.begin());
    // Bytes 12 to 15 are key0 key1 key2 kind; from_wire turns a kind outside EntityKind, such as
    // 0x42, into 0x00.
    g.entity_id = EntityId::from_wire({bytes[12], bytes[13], bytes[14], bytes[15]});
    return g;
}

std::array<std::uint8_t, 16> Guid::to_bytes() const {
    std::array<std::uint8_t, 16> out{};
    std::copy_n(prefix.bytes.begin(), 12, out.begin());
    auto id = entity_id.to_wire();
    std::copy_n(id.begin(), 4, out.begin() + 12);
    return out;
}

std::string to_hex(const GuidPrefix& prefix) {
    std::string out;
    // Twelve bytes give 24 hex digits.
    out.reserve(24);
    common::append_hex(out, prefix.bytes);
    return out;
}

std::string to_hex(const Guid& guid) {
    std::string out = to_hex(guid.prefix);
    auto id = guid.entity_id.to_wire();
    // The four entity-id bytes add eight digits, for 32 in all.
    common::append_hex(out, id);
    return out;
}

std::string_view entity_kind_name(std::uint8_t kind) {
    // Normalising first means any byte outside EntityKind arrives as Unknown and falls through to
    // the final return.
    switch (static_cast<EntityKind>(normalize_entity_kind(kind))) {
        case EntityKind::UserWriterWithKey: return "UserWriterWithKey";
        case EntityKind::UserWriterNoKey: return "UserWriterNoKey";
        case EntityKind::UserReaderNoKey: return "UserReaderNoKey";
        case EntityKind::UserReaderWithKey: return "UserReaderWithKey";
        case EntityKind::Participant: return "Participant";
        case EntityKind::BuiltinWriterWithKey: return "BuiltinWriterWithKey";
        case EntityKind::BuiltinWriterNoKey: return "BuiltinWriterNoKey";
        case EntityKind::BuiltinReaderNoKey: return "BuiltinReaderNoKey";
        case EntityKind::BuiltinReaderWithKey: return "BuiltinReaderWithKey";
        case EntityKind::Unknown: break;
    }
    return "Unknown";
}

std::string debug_text(const EntityId& id) {
    std::string out = "EntityId { entity_key: [";
    for (std::size_t i = 0; i < id.entity_key.size(); ++i) {
        if (i > 0) out += ", ";
        // Key bytes print in decimal, so key {0, 0, 18} gives "[0, 0, 18]".
        out += std::to_string(id.entity_key[i]);
    }
    out += "], entity_kind: ";
    out += entity_kind_name(id.entity_kind);
    out += " }";
    return out;
}

bool is_known_locator_kind(std::int32_t value) {
    // Any value that is not an enumerator, such as 3, matches no case and reaches the false
    // return.
    switch (static_cast<LocatorKind>(value)) {
        case LocatorKind::Invalid:
        case LocatorKind::Reserved:
        case LocatorKind::UdpV4:
        case LocatorKind::UdpV6:
        case LocatorKind::Tcpv4:
        case LocatorKind::Tcpv6:
        case LocatorKind::Shm:
        case LocatorKind::Uds:
        case LocatorKind::Tsn:
            return true;
    }
    return false;
}

Locator Locator::udpv4(std::array<std::uint8_t, 4> ip, std::uint32_t port) {
    Locator l;
    l.kind = LocatorKind::UdpV4;
    l.port = port;
    // The IPv4 bytes fill the last four address bytes; the first twelve stay zero from Locator's
    // initialiser.
    std::copy_n(ip.begin(), 4, l.address.begin() + 12);
    return l;
}

}  // namespace halvora::rtps
