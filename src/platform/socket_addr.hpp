#pragma once
// A parsed IPv4 or IPv6 socket address ("127.0.0.1:9090", "[::1]:9090").

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace halvora::platform {

struct SocketAddr {
    sockaddr_storage storage{};
    socklen_t length = 0;

    // "a.b.c.d:port" or "[v6]:port"; no host names. The error text is
    // "invalid socket address syntax".
    [[nodiscard]] static Result<SocketAddr, std::string> parse(std::string_view text);
    // Reads the local address of a bound socket.
    [[nodiscard]] static Result<SocketAddr, int> local_of(int fd);

    const sockaddr* sockaddr_ptr() const { return reinterpret_cast<const sockaddr*>(&storage); }
    int family() const { return storage.ss_family; }
    std::uint16_t port() const;
    // The same forms parse() reads.
    std::string to_string() const;
};

}  // namespace halvora::platform
