/*
 * connect_tcp turns an IPv4 or IPv6 literal, with surrounding brackets stripped, straight into a
 * socket address. Any other host is resolved with getaddrinfo, and each address is tried in turn
 * until one connects. connect_addr starts a non-blocking connect, polls for writability up to the
 * timeout, reads SO_ERROR to learn the outcome, and then clears O_NONBLOCK so the caller gets a
 * blocking socket.
 */
#include "platform/connect.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

namespace halvora::platform {
namespace {

ConnectError os_error(int e) { return ConnectError{ConnectError::Kind::Os, e, std::strerror(e)}; }

}  // namespace

Result<UniqueFd, ConnectError> connect_addr(const void* addr_bytes, unsigned len,
                                            std::chrono::milliseconds timeout) {
    const auto* addr = static_cast<const sockaddr*>(addr_bytes);
    // With SOCK_NONBLOCK, connect returns EINPROGRESS at once instead of blocking, which lets poll
    // apply the timeout.
    UniqueFd fd(::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return unexpected(os_error(errno));
    if (::connect(fd.get(), addr, len) != 0) {
        if (errno != EINPROGRESS) return unexpected(os_error(errno));
        pollfd pfd{fd.get(), POLLOUT, 0};
        int r;
        do {
            r = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
        } while (r < 0 && errno == EINTR);
        if (r == 0) {
            return unexpected(
                ConnectError{ConnectError::Kind::TimedOut, ETIMEDOUT, "connection timed out"});
        }
        if (r < 0) return unexpected(os_error(errno));
        int err = 0;
        socklen_t err_len = sizeof err;
        // Writability only means the attempt finished; SO_ERROR tells whether it succeeded (0) or
        // which errno it failed with.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) {
            return unexpected(os_error(errno));
        }
        if (err != 0) return unexpected(os_error(err));
    }
    // Callers rely on blocking I/O bounded by socket timeouts, so the non-blocking flag is removed
    // before returning.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return unexpected(os_error(errno));
    }
    return fd;
}

Result<UniqueFd, ConnectError> connect_tcp(const std::string& host, std::uint16_t port,
                                           std::chrono::milliseconds timeout) {
    std::string literal = host;
    // For example, "[::1]" becomes "::1" for inet_pton.
    if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
        literal = literal.substr(1, literal.size() - 2);
    }
    sockaddr_in v4{};
    if (::inet_pton(AF_INET, literal.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        return connect_addr(&v4, sizeof v4, timeout);
    }
    sockaddr_in6 v6{};
    if (::inet_pton(AF_INET6, literal.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        return connect_addr(&v6, sizeof v6, timeout);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        return unexpected(ConnectError{ConnectError::Kind::Resolve, 0, ::gai_strerror(rc)});
    }
    // The address list is freed with freeaddrinfo on every return path.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(list, ::freeaddrinfo);
    std::optional<ConnectError> last;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        auto fd = connect_addr(ai->ai_addr, ai->ai_addrlen, timeout);
        if (fd) return std::move(*fd);
        last = fd.error();
    }
    // Reached only when getaddrinfo succeeded but returned an empty list.
    if (!last) {
        return unexpected(
            ConnectError{ConnectError::Kind::Resolve, 0, "could not resolve to any addresses"});
    }
    return unexpected(*last);
}

}  // namespace halvora::platform
