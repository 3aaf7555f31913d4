/*
 * Speaks the service manager's notify protocol for the daemon, keeping just enough state to send a
 * message only when something changed or a watchdog ping is due. from_env reads the watchdog
 * period once. ready records the first ping time, and keep_alive compares later times against it.
 * send reports only the first failed notification.
 */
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

void ServiceNotifier::keep_alive(bool working, std::string_view trouble,
                                 std::chrono::steady_clock::time_point now) {
    std::string message;
    // trouble_ starts empty, so nothing is sent until the broker first reports trouble; an empty
    // trouble afterwards announces recovery.
    if (trouble != trouble_) {
        trouble_ = std::string(trouble);
        message = trouble.empty() ? "STATUS=forwarding again"
                                  : "STATUS=" + trouble_ + "; reconnecting, samples wait in the "
                                                           "routes' queues";
    }
    if (!working) {
        if (period_ && !stalled_) {
            stalled_ = true;
            message = "STATUS=stalled: forwarding made no progress; watchdog pings stopped";
        }
        if (!message.empty()) send(message);
        return;
    }
    // With a 30 s period, a ping goes out once 15 s have passed since the last one. After a stall
    // it goes out at once, led by "working again" unless a trouble line is already in the message.
    if (period_ && (stalled_ || !last_ping_ || now - *last_ping_ >= *period_ / 2)) {
        if (stalled_ && message.empty()) message = "STATUS=working again";
        stalled_ = false;
        message += message.empty() ? "WATCHDOG=1" : "\nWATCHDOG=1";
        last_ping_ = now;
    }
    if (!message.empty()) send(message);
}

void ServiceNotifier::stopping(std::string_view status) {
    send("STOPPING=1\nSTATUS=" + std::string(status));
}

}  // namespace halvora::daemon
