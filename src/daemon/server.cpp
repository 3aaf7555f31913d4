#include "daemon/server.hpp"

#include <utility>

namespace halvora::daemon {

// This build forwards nothing yet, so a handle holds nothing.
struct DaemonHandle::State {};

DaemonHandle::DaemonHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}
DaemonHandle::DaemonHandle(DaemonHandle&&) noexcept = default;
DaemonHandle& DaemonHandle::operator=(DaemonHandle&&) noexcept = default;
DaemonHandle::~DaemonHandle() = default;

void DaemonHandle::shutdown() {}

namespace server {

Result<DaemonHandle, DaemonError> start(config::DaemonConfig config) {
    (void)config;
    return unexpected(DaemonError::dds("forwarding is not part of this build yet"));
}

}  // namespace server
}  // namespace halvora::daemon
