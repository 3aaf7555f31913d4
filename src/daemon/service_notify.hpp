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

    // Called often (every few tens of milliseconds). While the bridge is `working` (its threads
    // make progress: forwarding, or queueing and reconnecting while the broker is away), sends
    // "WATCHDOG=1" every half watchdog period. When it is not (stuck), the pings stop and the
    // status says so: the service manager's watchdog then restarts the bridge. A broker that
    // is away is no reason for a restart, which would only lose what the routes hold: when
    // `trouble` changes, the status line tells it (empty: connected again).
    void keep_alive(bool working, std::string_view trouble,
                    std::chrono::steady_clock::time_point now);

    // "STOPPING=1" with a status line.
    void stopping(std::string_view status);

    std::optional<std::chrono::microseconds> watchdog_period() const { return period_; }

  private:
    void send(const std::string& state);

    std::optional<std::chrono::microseconds> period_;
    std::optional<std::chrono::steady_clock::time_point> last_ping_;
    bool stalled_ = false;
    std::string trouble_;
    bool reported_error_ = false;
};

}  // namespace halvora::daemon
