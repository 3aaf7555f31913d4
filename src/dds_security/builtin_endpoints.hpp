#pragma once
// Entity ids and builtin-endpoint-set bits of the secure builtin endpoints that carry
// participant generic messages (DDS-Security 7.3.5, 7.4.7.1).

#include <cstdint>

#include "rtps/types.hpp"

namespace halvora::dds_security {

inline constexpr rtps::EntityId ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_WRITER{
    {0x00, 0x02, 0x01}, 0xC3};
inline constexpr rtps::EntityId ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_READER{
    {0x00, 0x02, 0x01}, 0xC4};
inline constexpr rtps::EntityId ENTITYID_P2P_BUILTIN_PARTICIPANT_VOLATILE_SECURE_WRITER{
    {0xFF, 0x02, 0x02}, 0xC3};
inline constexpr rtps::EntityId ENTITYID_P2P_BUILTIN_PARTICIPANT_VOLATILE_SECURE_READER{
    {0xFF, 0x02, 0x02}, 0xC4};

inline constexpr std::uint32_t BUILTIN_PARTICIPANT_STATELESS_MESSAGE_WRITER = 1u << 22;
inline constexpr std::uint32_t BUILTIN_PARTICIPANT_STATELESS_MESSAGE_READER = 1u << 23;
inline constexpr std::uint32_t BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_WRITER = 1u << 24;
inline constexpr std::uint32_t BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_READER = 1u << 25;

// The four endpoints above: what a participant with a security stack installed adds to its
// builtin endpoint set, and what one without must neither announce nor act on when a peer
// announces it.
inline constexpr std::uint32_t SECURE_MESSAGE_ENDPOINTS =
    BUILTIN_PARTICIPANT_STATELESS_MESSAGE_WRITER | BUILTIN_PARTICIPANT_STATELESS_MESSAGE_READER |
    BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_WRITER |
    BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_READER;

// The secure SEDP publications and subscriptions writers and readers (bits 16 to 19), which a
// participant with a security stack serves beside the message endpoints.
inline constexpr std::uint32_t SECURE_SEDP_ENDPOINTS = 0x000F0000;
// Every secure builtin endpoint bit: secure SEDP, secure participant messages, the message
// endpoints above and secure SPDP (bits 16 to 27).
inline constexpr std::uint32_t ALL_SECURE_ENDPOINTS = 0x0FFF0000;

// The builtin endpoint set to announce: `base` with the secure SEDP and message endpoints added
// when a stack is installed; without one, every secure bit removed, whatever `base` says:
// announcing endpoints nobody serves would have peers send handshakes and key exchanges into
// the void.
constexpr std::uint32_t announced_builtin_endpoints(std::uint32_t base, bool stack_installed) {
    return stack_installed ? (base | SECURE_SEDP_ENDPOINTS | SECURE_MESSAGE_ENDPOINTS)
                           : (base & ~ALL_SECURE_ENDPOINTS);
}

}  // namespace halvora::dds_security
