#pragma once
// Talking to the service manager that started us (systemd with Type=notify): state changes go
// as one datagram of newline-separated assignments to the socket named by NOTIFY_SOCKET.

#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/result.hpp"

namespace halvora::platform {

// Sends `state` (for example "READY=1\nSTATUS=forwarding") to $NOTIFY_SOCKET: a path, or an
// abstract socket name when it starts with '@'. Returns false without sending when the variable
// is unset (not started by a service manager), true once sent, or the system's error when the
// name is unusable or the send fails.
[[nodiscard]] Result<bool, std::error_code> notify_service_manager(std::string_view state);

// The period the service manager expects "WATCHDOG=1" within: $WATCHDOG_USEC, when it is a
// positive decimal and $WATCHDOG_PID is unset or our process id.
std::optional<std::chrono::microseconds> service_watchdog_period();

}  // namespace halvora::platform
