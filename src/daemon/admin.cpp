#include "daemon/admin.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <thread>

#include "common/utf8.hpp"
#include "platform/fd.hpp"

namespace halvora::daemon {

std::string admin_request_path(std::string_view request) {
    const std::string text = common::utf8_lossy(request);
    std::string_view line = text;
    if (const auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
    auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    std::size_t i = 0;
    std::string_view target = "/";
    for (int word = 0; word < 2; ++word) {
        while (i < line.size() && is_space(line[i]))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_space(line[i]))
            ++i;
        if (i == start) break;
        if (word == 1) target = line.substr(start, i - start);
    }
    if (const auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
    return std::string(target);
}

std::string admin_response(std::string_view request, const CatalogSnapshot& catalog,
                           const telemetry::Registry& registry, bool healthy,
                           const StatusView* view) {
    constexpr std::string_view TEXT = "text/plain; charset=utf-8";
    const std::string path = admin_request_path(request);
    std::string_view status = "200 OK";
    std::string_view content_type = TEXT;
    std::string body;
    if (path == "/") {
        body = std::string(SERVICE_NAME) + "\nendpoints: /catalog /healthz /metrics\n";
    } else if (path == "/metrics") {
        content_type = "text/plain; version=0.0.4; charset=utf-8";
        body = telemetry::render_prometheus(registry.snapshot());
    } else if (path == "/catalog") {
        content_type = "application/json";
        body = catalog.render_json();
    } else if (path == "/status") {
        content_type = "text/html; charset=utf-8";
        body = render_status_page(catalog, registry.snapshot(), view);
    } else if (path == "/healthz") {
        if (healthy) {
            body = "OK\n";
        } else {
            status = "503 Service Unavailable";
            body = "DOWN\n";
            // A second line says why, for people and scripts that look.
            if (view && view->down_reason) {
                if (const std::string reason = view->down_reason(); !reason.empty()) {
                    body += reason;
                    body += '\n';
                }
            }
        }
    } else {
        status = "404 Not Found";
    }
    std::string out;
    out.reserve(128 + body.size());
    out += "HTTP/1.1 ";
    out += status;
    out += "\r\nContent-Type: ";
    out += content_type;
    out += "\r\nContent-Length: ";
    out += std::to_string(body.size());
    out += "\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

namespace {

// How long the accepting thread waits for a connection before it looks at the stop flag again.
constexpr int ACCEPT_WAIT_MS = 100;

void set_timeouts(int fd, std::chrono::milliseconds d) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(d.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void send_all(int fd, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL: a client that went away must never raise SIGPIPE.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// Closing a socket whose receive queue still holds bytes makes the kernel send RST, and a
// client that gets RST may drop our response before reading it. So after answering, we half-
// close and discard what the client still sends (bounded in bytes and time) before closing.
void lingering_close(platform::UniqueFd fd) {
    (void)::shutdown(fd.get(), SHUT_WR);
    // Bounded in bytes and in total time, so a client that trickles bytes cannot hold the
    // admin thread here.
    constexpr auto LINGER = std::chrono::milliseconds(500);
    const auto deadline = std::chrono::steady_clock::now() + LINGER;
    set_timeouts(fd.get(), std::chrono::milliseconds(200));
    char sink[4096];
    std::size_t drained = 0;
    while (drained < 256 * 1024 && std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::recv(fd.get(), sink, sizeof sink, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
    }
}

void serve_connection(platform::UniqueFd conn, const CatalogSnapshot& catalog,
                      const telemetry::Registry& registry, const std::atomic<bool>& health,
                      const StatusView* status) {
    const int flags = ::fcntl(conn.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(conn.get(), F_SETFL, flags & ~O_NONBLOCK);
    set_timeouts(conn.get(), std::chrono::seconds(2));
    char buf[ADMIN_MAX_REQUEST];
    ssize_t n;
    do {
        n = ::recv(conn.get(), buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return;  // read error or a client that sent nothing within 2 s
    const std::string response = admin_response(std::string_view(buf, static_cast<std::size_t>(n)),
                                                catalog, registry, health.load(), status);
    send_all(conn.get(), response);
    lingering_close(std::move(conn));
}

}  // namespace

Result<AdminEndpoint, std::error_code> serve_admin_endpoints(
    const SocketAddr& address, std::shared_ptr<const LiveCatalog> catalog,
    std::shared_ptr<telemetry::Registry> registry, std::shared_ptr<std::atomic<bool>> health,
    std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<const StatusView> status) {
    auto sys_error = [](int e) { return unexpected(std::error_code(e, std::generic_category())); };
    platform::UniqueFd listener(
        ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) return sys_error(errno);
    const int one = 1;
    (void)::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener.get(), address.sockaddr_ptr(), address.length) != 0) {
        return sys_error(errno);
    }
    if (::listen(listener.get(), 64) != 0) return sys_error(errno);
    auto bound = SocketAddr::local_of(listener.get());
    if (!bound) return sys_error(bound.error());

    auto thread = platform::NamedThread::spawn(
        "halvora-mqtt-admin",
        [fd = std::make_shared<platform::UniqueFd>(std::move(listener)), catalog = std::move(catalog),
         registry = std::move(registry), health = std::move(health), stop = std::move(stop),
         status = std::move(status)] {
            while (!stop->load()) {
                // Waits for a connection, not a fixed time: a scrape is answered at once. The
                // timeout only bounds how late the stop flag is seen.
                pollfd p{fd->get(), POLLIN, 0};
                if (::poll(&p, 1, ACCEPT_WAIT_MS) <= 0) continue;
                const int c = ::accept4(fd->get(), nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) {
                    // Gone before we took it (EAGAIN), or out of descriptors: not a busy loop.
                    if (errno != EAGAIN && errno != EWOULDBLOCK) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    }
                    continue;
                }
                serve_connection(platform::UniqueFd(c), *catalog->current(), *registry, *health,
                                 status.get());
            }
        });
    if (!thread) return unexpected(thread.error());
    return AdminEndpoint{*bound, std::move(*thread)};
}

}  // namespace halvora::daemon
