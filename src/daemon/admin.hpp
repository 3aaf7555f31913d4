#pragma once
// The admin HTTP/1.1 endpoint: /metrics (Prometheus text of the bridge's registry), /catalog
// (JSON), /healthz and /status (an HTML page), served one connection at a time on its own
// thread.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/result.hpp"
#include "platform/thread.hpp"
#include "daemon/catalog.hpp"
#include "daemon/status_page.hpp"
#include "platform/socket_addr.hpp"
#include "telemetry/metrics.hpp"

namespace halvora::daemon {

using platform::SocketAddr;

// At most this many bytes of a request are read; longer requests are answered from them.
inline constexpr std::size_t ADMIN_MAX_REQUEST = 1024;

// The request target's path: the second white-space separated word of the first line of
// `request` (decoded as UTF-8 with replacement), "/" when there is none, cut at the first '?'.
// The method and the HTTP version are not examined.
std::string admin_request_path(std::string_view request);

// The complete HTTP response (status line, headers, body) for one request's bytes. Pure apart
// from the registry snapshot and the status view; shared by the accept loop and the fuzz
// target. /status is the HTML status page (render_status_page). While unhealthy, /healthz adds
// the view's down_reason (when not empty) as a second line after "DOWN".
std::string admin_response(std::string_view request, const CatalogSnapshot& catalog,
                           const telemetry::Registry& registry, bool healthy,
                           const StatusView* view = nullptr);

struct AdminEndpoint {
    SocketAddr bound;            // the address actually bound (the port chosen when it was 0)
    platform::NamedThread thread;  // "halvora-mqtt-admin"; ends within ~50 ms of the stop flag
};

// Binds a TCP listener to `address` and starts the accept loop on "halvora-mqtt-admin".
// `status` feeds the status page (optional). Returns the system's error when binding,
// listening or starting the thread fails.
[[nodiscard]] Result<AdminEndpoint, std::error_code> serve_admin_endpoints(
    const SocketAddr& address, std::shared_ptr<const LiveCatalog> catalog,
    std::shared_ptr<telemetry::Registry> registry, std::shared_ptr<std::atomic<bool>> health,
    std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<const StatusView> status = nullptr);

}  // namespace halvora::daemon
