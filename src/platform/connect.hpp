#pragma once
// TCP connect with a timeout, shared by every TCP client of the program (the MQTT session, the
// OTLP exporter, tests' probes). Each attempt is bounded: a peer that never answers the SYN
// costs at most the timeout per address, never a blocked thread.

#include <chrono>
#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "platform/fd.hpp"

namespace halvora::platform {

struct ConnectError {
    enum class Kind : std::uint8_t {
        Resolve,   // the name did not resolve, or to no address
        TimedOut,  // no answer within the timeout
        Os,        // the system refused (refused, unreachable, ...): `os_error` holds errno
    };
    Kind kind = Kind::Os;
    int os_error = 0;
    // What failed, in words: the resolver's text, "connection timed out" or strerror.
    std::string detail;
};

// Connects one address; the socket is blocking again on success.
[[nodiscard]] Result<UniqueFd, ConnectError> connect_addr(const void* addr, unsigned len,
                                                         std::chrono::milliseconds timeout);

// Connects `host` (an IPv4 or IPv6 literal, optionally bracketed, or a name tried address by
// address) on `port`. The error is the last address's.
[[nodiscard]] Result<UniqueFd, ConnectError> connect_tcp(const std::string& host,
                                                        std::uint16_t port,
                                                        std::chrono::milliseconds timeout);

}  // namespace halvora::platform
