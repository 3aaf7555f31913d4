#pragma once
// The hand-over from the process entry to the bridge: server::start starts the bridge for a
// configuration and, around it, what the process serves (the admin endpoint with its catalog
// and status page, the signal watcher, the OTLP exporter), and returns the handle that keeps
// them alive.

#include <atomic>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "config/config.hpp"
#include "daemon/error.hpp"

namespace halvora::daemon {

// Owns the running bridge and the process's services around it. Not copyable; destroying it
// stops them.
class DaemonHandle {
  public:
    struct State;

    explicit DaemonHandle(std::unique_ptr<State> state);
    DaemonHandle(DaemonHandle&&) noexcept;
    DaemonHandle& operator=(DaemonHandle&&) noexcept;
    ~DaemonHandle();

    // Stops forwarding, lets what is in flight reach the broker (bounded), tells the DDS peers
    // that we leave and waits for every thread. Idempotent.
    void shutdown();

    // Raised by SIGINT or SIGTERM (the signal watcher) or by shutdown.
    std::shared_ptr<std::atomic<bool>> stop_flag() const;

    // Whether the bridge's session thread made progress lately (reading from the broker, or
    // waiting for it and reconnecting): what a service manager's watchdog should hear about.
    bool working() const;
    // Why the broker connection is down (empty while it is up).
    std::string broker_trouble() const;

  private:
    std::unique_ptr<State> state_;
};

namespace server {

// Starts the bridge for `config`. Fails with the DaemonError whose kind gives the exit code.
[[nodiscard]] Result<DaemonHandle, DaemonError> start(config::DaemonConfig config);

}  // namespace server
}  // namespace halvora::daemon
