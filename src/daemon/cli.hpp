#pragma once
// The daemon's command line.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace halvora::config {
struct DaemonConfig;
}

namespace halvora::daemon::cli {

struct CliArgs {
    std::optional<std::string> config_path;  // --config
    std::optional<std::string> broker;       // --broker
    std::optional<std::string> client_id;    // --client-id
    std::optional<std::int32_t> domain;      // --domain
    std::optional<std::string> username;     // --username
    std::optional<std::string> password;     // --password
    std::optional<std::string> tls_ca;       // --tls-ca (accepted, no effect)
    std::optional<std::string> tls_cert;     // --tls-cert (accepted, no effect)
    std::optional<std::string> tls_key;      // --tls-key (accepted, no effect)
    std::vector<std::string> topics;         // --topic, repeatable (accepted, no effect)
    std::optional<std::string> log_level;    // --log-level
    std::optional<std::string> metrics;      // --metrics (accepted, no effect)
    bool version = false;                    // --version, -V
    bool help = false;                       // --help, -h
    bool check_config = false;               // --check-config

    bool operator==(const CliArgs&) const = default;
};

struct CliError {
    enum class Kind : std::uint8_t { UnknownFlag, MissingValue, BadValue };

    Kind kind = Kind::UnknownFlag;
    std::string flag;   // the option name as written, without an inline "=value"
    std::string value;  // BadValue only

    // "unknown flag: <flag>", "flag <flag> needs a value" or "bad value for <flag>: <value>".
    std::string message() const;

    bool operator==(const CliError&) const = default;
};

// Reads the arguments (without the program name) left to right. "--name=value" and
// "--name value" are the same; a value option takes the next argument whatever it looks like;
// the last of repeated options wins (--topic appends). The first error ends the scan:
// UnknownFlag for any other word, MissingValue at the end of the list, BadValue for a --domain
// that is not a signed 32-bit decimal.
[[nodiscard]] Result<CliArgs, CliError> parse(std::span<const std::string> args);

// Overwrites the configuration fields the command line sets: broker, client id, domain, MQTT
// user name and password, log level. The TLS options, --topic and --metrics change nothing.
void apply_overrides(const CliArgs& args, config::DaemonConfig& cfg);

// The text printed for --help; every line, the last included, ends in a line feed.
std::string_view usage();

// "halvora-mqtt-bridged 1.0", printed for --version.
std::string_view version();

}  // namespace halvora::daemon::cli
