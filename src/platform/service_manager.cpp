#include "platform/service_manager.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "common/parse.hpp"
#include "platform/env.hpp"
#include "platform/fd.hpp"

namespace halvora::platform {

Result<bool, std::error_code> notify_service_manager(std::string_view state) {
    const auto path = env_var("NOTIFY_SOCKET");
    if (!path) return false;
    auto fail = [](int e) { return unexpected(std::error_code(e, std::generic_category())); };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path must be absolute; '@' names a socket in the abstract namespace, whose name starts
    // with a NUL byte and is as long as the address length says.
    if (path->size() < 2 || path->size() > sizeof addr.sun_path ||
        (path->front() != '/' && path->front() != '@')) {
        return fail(EINVAL);
    }
    std::memcpy(addr.sun_path, path->data(), path->size());
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path->size());
    // A path name is NUL-terminated when there is room; the kernel accepts either form.
    if (path->front() == '/' && path->size() < sizeof addr.sun_path) ++length;

    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(errno);
    ssize_t sent;
    do {
        sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&addr), length);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return fail(errno);
    if (static_cast<std::size_t>(sent) != state.size()) return fail(EMSGSIZE);
    return true;
}

std::optional<std::chrono::microseconds> service_watchdog_period() {
    const auto usec = env_var("WATCHDOG_USEC");
    if (!usec) return std::nullopt;
    if (const auto pid = env_var("WATCHDOG_PID")) {
        const auto p = common::parse_u64(*pid);
        if (!p || *p != static_cast<std::uint64_t>(::getpid())) return std::nullopt;
    }
    const auto period = common::parse_u64(*usec);
    if (!period || *period == 0 ||
        *period > static_cast<std::uint64_t>(std::chrono::microseconds::max().count())) {
        return std::nullopt;
    }
    return std::chrono::microseconds(static_cast<std::int64_t>(*period));
}

}  // namespace halvora::platform
