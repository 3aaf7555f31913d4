/*
 * Parses, reads back and prints IPv4 and IPv6 socket addresses held in a sockaddr_storage together
 * with its used length. parse and local_of fill the storage and length; port and to_string read
 * the family to choose the sockaddr_in or sockaddr_in6 view, copying it out with memcpy rather
 * than casting the storage.
 */
#include "platform/socket_addr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "common/parse.hpp"

namespace halvora::platform {

Result<SocketAddr, std::string> SocketAddr::parse(std::string_view text) {
    const std::string error = "invalid socket address syntax";
    // The last colon splits host from port, so the colons inside a bracketed IPv6 host stay in the
    // host: "[::1]:9090" gives host "[::1]" and port "9090". An unbracketed "::1:9090" reaches the
    // IPv4 branch and fails there.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return unexpected(error);
    const std::string_view host = text.substr(0, colon);
    // Ports are plain digits here: no sign.
    const std::string_view port_text = text.substr(colon + 1);
    if (port_text.empty() || port_text.front() == '+') return unexpected(error);
    const auto port = common::parse_u16(port_text);
    if (!port) return unexpected(error);
    SocketAddr a;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        // inet_pton needs a NUL-terminated string, hence the copies here and in the IPv4 branch.
        const std::string inner(host.substr(1, host.size() - 2));
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(*port);
        if (inet_pton(AF_INET6, inner.c_str(), &v6.sin6_addr) != 1) return unexpected(error);
        std::memcpy(&a.storage, &v6, sizeof v6);
        a.length = sizeof v6;
        return a;
    }
    const std::string h(host);
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(*port);
    if (inet_pton(AF_INET, h.c_str(), &v4.sin_addr) != 1) return unexpected(error);
    std::memcpy(&a.storage, &v4, sizeof v4);
    a.length = sizeof v4;
    return a;
}

Result<SocketAddr, int> SocketAddr::local_of(int fd) {
    SocketAddr a;
    // getsockname takes the buffer size in and returns the address's real size in the same field.
    a.length = sizeof a.storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length) != 0) {
        return unexpected(errno);
    }
    return a;
}

std::uint16_t SocketAddr::port() const {
    // Any family other than AF_INET6 is read as IPv4.
    if (family() == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, &storage, sizeof v6);
        return ntohs(v6.sin6_port);
    }
    sockaddr_in v4{};
    std::memcpy(&v4, &storage, sizeof v4);
    return ntohs(v4.sin_port);
}

std::string SocketAddr::to_string() const {
    // INET6_ADDRSTRLEN is large enough for the text of either family.
    char buf[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, &storage, sizeof v6);
        inet_ntop(AF_INET6, &v6.sin6_addr, buf, sizeof buf);
        std::string out = "[";
        out.append(buf).append("]:").append(std::to_string(ntohs(v6.sin6_port)));
        return out;
    }
    sockaddr_in v4{};
    std::memcpy(&v4, &storage, sizeof v4);
    inet_ntop(AF_INET, &v4.sin_addr, buf, sizeof buf);
    std::string out(buf);
    out.append(":").append(std::to_string(ntohs(v4.sin_port)));
    return out;
}

}  // namespace halvora::platform
