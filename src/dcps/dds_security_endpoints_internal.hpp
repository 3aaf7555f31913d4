#pragma once
// DDS side: the runtime's secure builtin endpoints (not the broker side's TLS, see
// bridge_security).
//
// The runtime's secure builtin endpoints (dds_security_endpoints.cpp): the stack of pure endpoint
// objects under one lock, the hooks of the installed security stack, and counters. Not a public
// header: the rest of the program uses dcps/runtime.hpp and dcps/dds_security_hooks.hpp.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/result.hpp"
#include "dcps/dds_security_hooks.hpp"
#include "dcps/error.hpp"
#include "dds_security/builtin_endpoints.hpp"
#include "dds_security/builtin_stack.hpp"
#include "rtps/types.hpp"

namespace halvora::dcps {

struct SecureEndpoints {
    SecureEndpoints(std::shared_ptr<const SecurityStack> hooks_in,
                    dds_security::SecurityBuiltinStack stack_in)
        : hooks(std::move(hooks_in)), stack(std::move(stack_in)) {}

    // Builds the endpoints of `participant` for an installed stack. BadParameter "security
    // stack without an authentication plugin", "security identity token: " and the token
    // decoder's text. The stack's writers count in `writer_metrics` (the runtime's registry).
    [[nodiscard]] static Result<std::unique_ptr<SecureEndpoints>, DdsError> create(
        std::shared_ptr<const SecurityStack> hooks, const rtps::Guid& participant,
        const telemetry::RtpsMetrics& writer_metrics);

    const std::shared_ptr<const SecurityStack> hooks;
    // Taken before `mu`, never after it: see RuntimeCore::security_handle. Lock order 3 of
    // the runtime (runtime_core_internal.hpp): no other runtime lock is held with it, and what
    // the stack answers is sent once it is released.
    std::mutex delivery_mu;
    // Guards `stack`; taken under delivery_mu or alone.
    std::mutex mu;
    dds_security::SecurityBuiltinStack stack;  // under mu

    std::atomic<std::uint64_t> handshake_messages{0};
    std::atomic<std::uint64_t> volatile_messages{0};
    std::atomic<std::uint64_t> malformed{0};
    std::atomic<std::uint64_t> failures{0};
};

}  // namespace halvora::dcps
