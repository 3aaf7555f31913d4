#pragma once
// The bridge's side of the service manager's notify protocol: readiness once the bridge
// forwards, watchdog pings while it keeps forwarding, and a stopping notice. Without a service
// manager (no NOTIFY_SOCKET) every call does nothing.
//
// Not thread-safe: one thread (the entry's waiting main thread) drives it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace halvora::daemon {

class ServiceNotifier {
  public:
    // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID.
    static ServiceNotifier from_env();

    // "READY=1" with a status line. Called once the broker is connected, the routes are
    // registered and subscribed and the forwarding threads run. The watchdog period counts
    // from `now`.
    void ready(std::string_view status, std::chrono::steady_clock::time_point now);

    // Called often (every few tens of milliseconds). While `forwarding` holds, sends
    // "WATCHDOG=1" every half watchdog period. Once it does not (the broker connection is lost,
    // so nothing forwards any more), the pings stop and the status says why: the service
    // manager's watchdog then restarts the bridge. Pings resume when it forwards again.
    void keep_alive(bool forwarding, std::chrono::steady_clock::time_point now);

    // "STOPPING=1" with a status line.
    void stopping(std::string_view status);

    std::optional<std::chrono::microseconds> watchdog_period() const { return period_; }

  private:
    void send(const std::string& state);

    std::optional<std::chrono::microseconds> period_;
    std::optional<std::chrono::steady_clock::time_point> last_ping_;
    bool stalled_ = false;
    bool reported_error_ = false;
};

}  // namespace halvora::daemon
