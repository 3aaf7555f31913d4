#include "daemon/entry.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>
#include <utility>

#include "daemon/check_config.hpp"
#include "daemon/cli.hpp"
#include "daemon/server.hpp"
#include "daemon/service_notify.hpp"
#include "daemon/signals.hpp"

namespace halvora::daemon {
namespace {

constexpr std::string_view PREFIX = "[halvora-mqtt-bridged] ";

void write_all(std::FILE* stream, std::string_view text) {
    if (text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void print(const EarlyExit& exit) {
    write_all(stdout, exit.out);
    write_all(stderr, exit.err);
}

}  // namespace

EarlyExit exit_for(const DaemonError& error) {
    std::string_view label;
    std::uint8_t code = 1;
    switch (error.kind) {
        case DaemonError::Kind::Broker:
            label = "broker error: ";
            code = 2;
            break;
        case DaemonError::Kind::Dds:
            label = "dds error: ";
            code = 3;
            break;
        case DaemonError::Kind::Tls:
            label = "tls error: ";
            code = 4;
            break;
        case DaemonError::Kind::Auth:
            label = "auth error: ";
            code = 5;
            break;
        case DaemonError::Kind::Io:
            label = "io error: ";
            code = 1;
            break;
    }
    std::string line;
    line.append(PREFIX).append(label).append(error.message()).append("\n");
    return EarlyExit{code, {}, std::move(line)};
}

Result<Startup, EarlyExit> prepare(std::span<const std::string> args) {
    auto parsed = cli::parse(args);
    if (!parsed) {
        std::string err = "error: " + parsed.error().message() + "\n";
        err.append(cli::usage()).append("\n");
        return unexpected(EarlyExit{1, {}, std::move(err)});
    }
    const cli::CliArgs& cli_args = *parsed;
    if (cli_args.help) {
        return unexpected(EarlyExit{0, std::string(cli::usage()) + "\n", {}});
    }
    if (cli_args.version) {
        return unexpected(EarlyExit{0, std::string(cli::version()) + "\n", {}});
    }
    Startup out{config::DaemonConfig::default_for_dev(), cli_args.config_path,
                cli_args.check_config};
    if (cli_args.config_path) {
        auto loaded = config::DaemonConfig::load_from_file(*cli_args.config_path);
        if (!loaded) {
            return unexpected(exit_for(DaemonError::io("config: " + loaded.error().message())));
        }
        out.config = std::move(*loaded);
    }
    cli::apply_overrides(cli_args, out.config);
    return out;
}

Result<config::DaemonConfig, EarlyExit> configure(std::span<const std::string> args) {
    auto startup = prepare(args);
    if (!startup) return unexpected(std::move(startup.error()));
    return std::move(startup->config);
}

int run_entry(std::span<const std::string> args) {
    // Before any thread exists: SIGINT, SIGTERM and SIGHUP stay blocked in every thread the
    // process starts, so none of them can take its default action (SIGHUP would end the
    // daemon); the signal watcher receives them instead.
    if (auto blocked = block_shutdown_signals(); !blocked) {
        write_all(stderr, std::string(PREFIX) + "signal mask: " + blocked.error().message() + "\n");
    }
    auto startup = prepare(args);
    if (!startup) {
        print(startup.error());
        return startup.error().code;
    }
    if (startup->check_config) {
        const EarlyExit report = check_config(startup->config, startup->config_path);
        print(report);
        return report.code;
    }
    const std::string status = "forwarding " + std::to_string(startup->config.topics.size()) +
                               " route(s), broker " + startup->config.broker_url;
    auto handle = server::start(std::move(startup->config));
    if (!handle) {
        const EarlyExit exit = exit_for(handle.error());
        print(exit);
        return exit.code;
    }
    write_all(stderr, std::string(PREFIX) + "running\n");
    // The start returned once the broker was connected, the routes registered and subscribed and
    // the forwarding threads running: that is when a service manager may call us ready.
    ServiceNotifier notifier = ServiceNotifier::from_env();
    notifier.ready(status, std::chrono::steady_clock::now());
    // The bridge runs on its own threads; the main thread waits for SIGINT or SIGTERM (the
    // signal watcher raises the stop flag), then stops the bridge in order: forwarding ends,
    // what is in flight reaches the broker, the DDS peers hear that we leave.
    const auto stop = handle->stop_flag();
    // A tenth of a second (a quarter of a short watchdog period at most): quick enough for a
    // stop and the pings, rare enough to leave an idle bridge asleep.
    std::chrono::microseconds wait = std::chrono::milliseconds(100);
    if (auto period = notifier.watchdog_period())
        wait = std::clamp(*period / 4, std::chrono::microseconds(1000), wait);
    while (!stop->load()) {
        std::this_thread::sleep_for(wait);
        notifier.keep_alive(handle->working(), handle->broker_trouble(),
                            std::chrono::steady_clock::now());
    }
    write_all(stderr, std::string(PREFIX) + "stopping\n");
    notifier.stopping("stopping");
    handle->shutdown();
    return 0;
}

}  // namespace halvora::daemon
