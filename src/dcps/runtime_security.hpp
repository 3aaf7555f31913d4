#pragma once
// The runtime's secure builtin endpoints (runtime_security.cpp): the stack of pure endpoint
// objects under one lock, the hooks of the installed security stack, and counters. Not a public
// header: the rest of the program uses dcps/runtime.hpp and dcps/security.hpp.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/result.hpp"
#include "dcps/error.hpp"
#include "dcps/security.hpp"
#include "dds_security/builtin_endpoints.hpp"
#include "dds_security/builtin_stack.hpp"
#include "rtps/types.hpp"

namespace halvora::dcps {

// Secure SEDP publications and subscriptions writers and readers: the SEDP stack serves them,
// and matches a peer's only when a security stack is installed.
inline constexpr std::uint32_t SECURE_SEDP_ENDPOINTS = 0x000F0000;

// The builtin endpoint set we announce: `base`, plus the secure endpoints we serve when a
// security stack is installed. Nothing secure without one, whatever `base` says: announcing
// endpoints nobody serves would have peers send handshakes and key exchanges into the void.
constexpr std::uint32_t announced_builtin_endpoints(std::uint32_t base, bool installed) {
    constexpr std::uint32_t all_secure = 0x0FFF0000;
    return installed ? (base & ~all_secure) | SECURE_SEDP_ENDPOINTS |
                           dds_security::SECURE_MESSAGE_ENDPOINTS
                     : base & ~all_secure;
}

struct SecureEndpoints {
    SecureEndpoints(std::shared_ptr<const SecurityStack> hooks_in,
                    dds_security::SecurityBuiltinStack stack_in)
        : hooks(std::move(hooks_in)), stack(std::move(stack_in)) {}

    // Builds the endpoints of `participant` for an installed stack. BadParameter "security
    // stack without an authentication plugin", "security identity token: " and the token
    // decoder's text.
    [[nodiscard]] static Result<std::unique_ptr<SecureEndpoints>, DdsError> create(
        std::shared_ptr<const SecurityStack> hooks, const rtps::Guid& participant);

    const std::shared_ptr<const SecurityStack> hooks;
    // Taken before `mu`, never after it: see RuntimeCore::security_handle.
    std::mutex delivery_mu;
    std::mutex mu;
    dds_security::SecurityBuiltinStack stack;  // under mu

    std::atomic<std::uint64_t> handshake_messages{0};
    std::atomic<std::uint64_t> volatile_messages{0};
    std::atomic<std::uint64_t> malformed{0};
    std::atomic<std::uint64_t> failures{0};
};

}  // namespace halvora::dcps
