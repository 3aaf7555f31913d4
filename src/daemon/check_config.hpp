#pragma once
// --check-config: what a start would do with a configuration, without starting anything.

#include <optional>
#include <string>

#include "config/config.hpp"
#include "daemon/entry.hpp"

namespace halvora::daemon {

// Runs the checks a start runs before it opens a connection, with the start's own code: the
// security context (tls error, exit 4), the broker URL (broker error, exit 2; mqtts:// without
// TLS is a tls error, exit 4) and the DDS domain's port mapping (dds error, exit 3). On a
// failure the result is the start's own failure line and exit code. Otherwise it is exit code
// 0 and, on standard output, the settings and one row per route: direction, DDS topic and type,
// MQTT topic, the QoS and retain flag the bridge uses on the MQTT side, the DDS QoS, and what
// the ACL lets the bridge do on the route, with a warning line for each denial and each route
// the start skips. The broker is not contacted: connection and authentication failures (exit
// codes 2 and 5 at a start) cannot show here. `config_path` is only printed.
EarlyExit check_config(const config::DaemonConfig& config,
                       const std::optional<std::string>& config_path);

}  // namespace halvora::daemon
