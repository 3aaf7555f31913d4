#include "daemon/signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/fd.hpp"

namespace halvora::daemon {
namespace {

sigset_t shutdown_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

Result<void, std::error_code> block_shutdown_signals() {
    const sigset_t set = shutdown_set();
    if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
        return unexpected(std::error_code(rc, std::generic_category()));
    }
    return {};
}

Result<platform::NamedThread, std::error_code> install_signal_watcher(
    std::shared_ptr<std::atomic<bool>> stop) {
    if (auto r = block_shutdown_signals(); !r) return unexpected(r.error());
    // A signalfd only reports signals that are blocked in the threads they could go to: with
    // the mask set process-wide, a process-directed signal stays pending until read here.
    const sigset_t set = shutdown_set();
    platform::UniqueFd fd(::signalfd(-1, &set, SFD_CLOEXEC));
    if (!fd) return unexpected(std::error_code(errno, std::generic_category()));
    return platform::NamedThread::spawn(
        "halvora-mqtt-signals",
        [fd = std::make_shared<platform::UniqueFd>(std::move(fd)), stop = std::move(stop)] {
            for (;;) {
                signalfd_siginfo info{};
                const ssize_t n = ::read(fd->get(), &info, sizeof info);
                if (n < 0 && errno == EINTR) continue;
                if (n != static_cast<ssize_t>(sizeof info)) return;  // fd broken: give up
                if (info.ssi_signo == SIGHUP) continue;
                if (info.ssi_signo == SIGINT || info.ssi_signo == SIGTERM) {
                    // The first asks for an orderly stop; a second one, while that is under
                    // way, means now.
                    if (stop->exchange(true)) std::_Exit(128 + static_cast<int>(info.ssi_signo));
                }
            }
        });
}

}  // namespace halvora::daemon
