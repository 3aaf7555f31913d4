#pragma once
// Shutdown signals. SIGINT, SIGTERM and SIGHUP are blocked in every thread of the process (the
// entry blocks them before it starts any thread; threads inherit the mask), so none of them
// ever takes its default action; one watcher thread receives them through a signalfd.

#include <atomic>
#include <memory>
#include <system_error>

#include "common/result.hpp"
#include "platform/thread.hpp"

namespace halvora::daemon {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread. Call it first thing in main(),
// before any thread exists, so that every later thread inherits the blocked mask.
// Returns the system's error when the mask cannot be changed.
[[nodiscard]] Result<void, std::error_code> block_shutdown_signals();

// Starts "halvora-mqtt-signals": SIGHUP is consumed and ignored; the first SIGINT or SIGTERM
// sets `stop`; another one after that ends the process at once (exit code 128 + signal). Also blocks the
// three signals in the calling thread. Returns the system's error when the signalfd or the
// thread cannot be created. The thread lives until a stop signal arrives: a caller that does
// not wait for that must detach() the handle (its destructor would join).
[[nodiscard]] Result<platform::NamedThread, std::error_code> install_signal_watcher(
    std::shared_ptr<std::atomic<bool>> stop);

}  // namespace halvora::daemon
