#pragma once
// The hand-over from the process entry to the bridge: server::start turns a configuration into
// a running bridge and returns the handle that keeps it alive.

#include <atomic>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "config/config.hpp"
#include "daemon/error.hpp"
#include "mqtt/client.hpp"

namespace halvora::daemon {

// Owns what a running bridge is made of. Not copyable; destroying it stops the bridge.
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

// The exit-code case and text of an MQTT client error at start-up.
DaemonError map_client_err(const mqtt::ClientError& error);

namespace server {

// Starts the bridge for `config`. Fails with the DaemonError whose kind gives the exit code.
[[nodiscard]] Result<DaemonHandle, DaemonError> start(config::DaemonConfig config);

}  // namespace server
}  // namespace halvora::daemon
