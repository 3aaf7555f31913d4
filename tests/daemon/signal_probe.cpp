// A small process for the signal tests: it runs several busy threads, installs the signal
// watcher, says "ready", and says "stopped" once the watcher raised the stop flag.
//
//   daemon_signal_probe            block the signals first, as the daemon's entry does
//   daemon_signal_probe --late     start the busy threads before blocking (the mistake)

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/signals.hpp"

int main(int argc, char** argv) {
    const bool late = argc > 1 && std::strcmp(argv[1], "--late") == 0;
    if (!late && !halvora::daemon::block_shutdown_signals()) return 10;

    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> work{0};
    std::vector<std::thread> busy;
    for (int i = 0; i < 4; ++i) {
        busy.emplace_back([&] {
            while (!done.load()) {
                for (int k = 0; k < 1000; ++k)
                    work.fetch_add(1, std::memory_order_relaxed);
                std::this_thread::yield();
            }
        });
    }
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto watcher = halvora::daemon::install_signal_watcher(stop);
    if (!watcher) return 11;
    std::printf("ready\n");
    std::fflush(stdout);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stop->load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool stopped = stop->load();
    if (stopped) {
        std::printf("stopped\n");
        std::fflush(stdout);
    }
    done = true;
    for (auto& t : busy)
        t.join();
    // The watcher stays for a second signal, which would end the process at once.
    watcher->detach();
    if (stopped && argc > 1 && std::string_view(argv[1]) == "--second") {
        std::printf("waiting\n");
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(20));
        return 13;  // the second signal should have ended us long before
    }
    return stopped ? 0 : 12;
}
