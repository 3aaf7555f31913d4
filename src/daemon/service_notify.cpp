#include "daemon/service_notify.hpp"

#include <cstdio>

#include "platform/service_manager.hpp"

namespace halvora::daemon {

ServiceNotifier ServiceNotifier::from_env() {
    ServiceNotifier n;
    n.period_ = platform::service_watchdog_period();
    return n;
}

void ServiceNotifier::send(const std::string& state) {
    auto sent = platform::notify_service_manager(state);
    // A broken notify socket is said once: the service manager will act on the missing
    // message (a start timeout, a watchdog restart) and the log should say why.
    if (!sent && !reported_error_) {
        reported_error_ = true;
        const std::string line =
            "[halvora-mqtt-bridged] service manager notify failed: " + sent.error().message() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
}

void ServiceNotifier::ready(std::string_view status, std::chrono::steady_clock::time_point now) {
    send("READY=1\nSTATUS=" + std::string(status));
    last_ping_ = now;
}

void ServiceNotifier::keep_alive(bool forwarding, std::chrono::steady_clock::time_point now) {
    if (!period_) return;
    if (!forwarding) {
        if (!stalled_) {
            stalled_ = true;
            send("STATUS=not forwarding: the broker connection is lost; watchdog pings stopped");
        }
        return;
    }
    if (stalled_) {
        stalled_ = false;
        send("STATUS=forwarding again\nWATCHDOG=1");
        last_ping_ = now;
        return;
    }
    if (last_ping_ && now - *last_ping_ < *period_ / 2) return;
    send("WATCHDOG=1");
    last_ping_ = now;
}

void ServiceNotifier::stopping(std::string_view status) {
    send("STOPPING=1\nSTATUS=" + std::string(status));
}

}  // namespace halvora::daemon
