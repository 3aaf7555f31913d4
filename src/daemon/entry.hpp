#pragma once
// The process entry: command line, configuration, hand-over to the bridge, exit codes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"
#include "config/config.hpp"
#include "daemon/error.hpp"

namespace halvora::daemon {

// How the process ends when it does not go on to run the bridge: what it writes to standard
// output and standard error, and its exit code.
struct EarlyExit {
    std::uint8_t code = 0;
    std::string out;
    std::string err;

    bool operator==(const EarlyExit&) const = default;
};

// What the command line asks for once the configuration is built.
struct Startup {
    config::DaemonConfig config;
    std::optional<std::string> config_path;  // --config; the built-in defaults without it
    bool check_config = false;               // --check-config: report and exit, start nothing
};

// The entry's steps before the bridge starts, as configure() below, keeping what else the
// command line asked for.
[[nodiscard]] Result<Startup, EarlyExit> prepare(std::span<const std::string> args);

// The entry's steps before the bridge starts, shared with the tools that must see exactly the
// configuration the daemon would run with: parse the arguments (without the program name),
// answer --help and --version, load the --config file or take the development defaults, then
// apply the command-line overrides. A command-line error exits 1 with "error: <message>" and the
// usage; a configuration error exits 1 as DaemonError::Io "config: <message>".
[[nodiscard]] Result<config::DaemonConfig, EarlyExit> configure(std::span<const std::string> args);

// The line and exit code for a start-up failure: io 1, broker 2, dds 3, tls 4, auth 5, each
// printed as "[halvora-mqtt-bridged] <kind> error: <message>".
EarlyExit exit_for(const DaemonError& error);

// Runs the daemon: prepare(), then server::start() (or, with --check-config, check_config()). After a successful start it prints
// "[halvora-mqtt-bridged] running" and keeps the main thread waiting for the life of the
// process; otherwise it prints what the process ends with and returns the exit code.
int run_entry(std::span<const std::string> args);

}  // namespace halvora::daemon
