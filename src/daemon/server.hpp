#pragma once
// The hand-over from the process entry to the bridge: server::start turns a configuration into
// a running bridge and returns the handle that keeps it alive.

#include <memory>

#include "common/result.hpp"
#include "config/config.hpp"
#include "daemon/error.hpp"

namespace halvora::daemon {

// Owns what a running bridge is made of. Its state is private to the server, so the server's
// implementation can grow without touching the entry. Not copyable; destroying it does not
// stop the bridge (call shutdown()).
class DaemonHandle {
  public:
    struct State;

    explicit DaemonHandle(std::unique_ptr<State> state);
    DaemonHandle(DaemonHandle&&) noexcept;
    DaemonHandle& operator=(DaemonHandle&&) noexcept;
    ~DaemonHandle();

    // Stops the bridge's threads and waits for them.
    void shutdown();

  private:
    std::unique_ptr<State> state_;
};

namespace server {

// Starts the bridge for `config`. Fails with the DaemonError whose kind gives the exit code.
[[nodiscard]] Result<DaemonHandle, DaemonError> start(config::DaemonConfig config);

}  // namespace server
}  // namespace halvora::daemon
