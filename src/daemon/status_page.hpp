#pragma once
// The admin endpoint's /status page: the routes with their state and counters, the broker
// connection and the DDS participants seen, as one HTML page without external assets. The
// server renders it complete from the same data /metrics and /catalog serve, so it reads as a
// static table with JavaScript off; a small inline script then refreshes the counters from
// /metrics every two seconds and shows rates.

#include <functional>
#include <string>
#include <vector>

#include "daemon/catalog.hpp"
#include "telemetry/metrics.hpp"

namespace halvora::daemon {

struct ParticipantSeen {
    std::string guid_prefix;  // 24 lower-case hex digits
    std::string vendor;       // "xx.yy"
};

// What the page shows beyond the registry and the catalog: a read-only view of the running
// bridge, handed to the admin endpoint at start. `participants` is called on the admin thread
// for each page; it must not block for long.
struct StatusView {
    std::string broker_url;
    std::function<std::vector<ParticipantSeen>()> participants;
    // Why the bridge is not healthy (the broker connection lost, the stop), for /healthz and
    // the page; may be empty.
    std::function<std::string()> down_reason;
};

// The page for the current registry snapshot. Without a view the broker URL and the
// participants are shown as unknown.
std::string render_status_page(const CatalogSnapshot& catalog,
                               const telemetry::RegistrySnapshot& metrics,
                               const StatusView* view);

// `text` with &, <, >, " and ' replaced by their character references.
std::string html_escape(std::string_view text);

}  // namespace halvora::daemon
