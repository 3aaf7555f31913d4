/*
 * Turns the daemon's argument list into a CliArgs and lays the values it sets over a
 * configuration. parse walks the words once. The three switches are matched by name, and every
 * other word must name an entry of VALUE_OPTIONS, whose setter stores the value and may fail.
 * apply_overrides runs after the configuration is loaded, so a flag given on the command line wins
 * over the file.
 */
#include "daemon/cli.hpp"

#include <array>
#include <utility>

#include "common/parse.hpp"
#include "config/config.hpp"

namespace halvora::daemon::cli {
namespace {

constexpr std::string_view USAGE =
    "halvora-mqtt-bridged 1.0 \u2014 DDS\u2194MQTT-5 bridge daemon\n"
    "\n"
    "USAGE:\n"
    "    halvora-mqtt-bridged [OPTIONS]\n"
    "\n"
    "OPTIONS:\n"
    "    --config <FILE>        Path to the config file (YAML)\n"
    "    --broker <URL>         MQTT broker URL (mqtt://, mqtts://)\n"
    "    --client-id <ID>       MQTT client ID\n"
    "    --domain <ID>          DDS domain ID (default 0)\n"
    "    --username <USER>      MQTT username\n"
    "    --password <PASS>      MQTT password\n"
    "    --tls-ca <FILE>        CA cert \u2014 L5 stub\n"
    "    --tls-cert <FILE>      Client cert \u2014 L5 stub\n"
    "    --tls-key <FILE>       Client key \u2014 L5 stub\n"
    "    --topic <DDS:MQTT>     Topic override (repeatable)\n"
    "    --log-level <LEVEL>    trace/debug/info/warn/error\n"
    "    --metrics <ADDR>       Prometheus listen \u2014 L5 stub\n"
    "    --check-config         Check the configuration, print the routes, exit\n"
    "    --version              Version info\n"
    "    --help                 Help\n"
    "\n"
    "EXIT CODES:\n"
    "    0   normal shutdown\n"
    "    1   config error\n"
    "    2   broker connect error\n"
    "    3   DDS discovery error\n"
    "    4   TLS error\n"
    "    5   auth error\n";

using Setter = Result<void, CliError> (*)(CliArgs&, std::string_view flag, std::string_view value);

// The field is a template argument, so each instantiation has the plain Setter signature and fits
// in the table; a repeated flag overwrites, so the last one wins.
template <std::optional<std::string> CliArgs::*field>
Result<void, CliError> set_text(CliArgs& args, std::string_view, std::string_view value) {
    args.*field = std::string(value);
    return {};
}

// BadValue keeps the flag and the raw text so message() can show both.
Result<void, CliError> set_domain(CliArgs& args, std::string_view flag, std::string_view value) {
    auto domain = common::parse_i32(value);
    if (!domain) {
        return unexpected(
            CliError{CliError::Kind::BadValue, std::string(flag), std::string(value)});
    }
    args.domain = *domain;
    return {};
}

// Each --topic appends, so "--topic a:b --topic=c:d" yields two entries in that order.
Result<void, CliError> add_topic(CliArgs& args, std::string_view, std::string_view value) {
    args.topics.emplace_back(value);
    return {};
}

struct ValueOption {
    std::string_view name;
    Setter set;
};

// Holds only the options that take a value; the switches are tested before this lookup. The array
// size must match the entry count whenever one is added or removed.
constexpr std::array<ValueOption, 12> VALUE_OPTIONS = {{
    {"--config", set_text<&CliArgs::config_path>},
    {"--broker", set_text<&CliArgs::broker>},
    {"--client-id", set_text<&CliArgs::client_id>},
    {"--domain", set_domain},
    {"--username", set_text<&CliArgs::username>},
    {"--password", set_text<&CliArgs::password>},
    {"--tls-ca", set_text<&CliArgs::tls_ca>},
    {"--tls-cert", set_text<&CliArgs::tls_cert>},
    {"--tls-key", set_text<&CliArgs::tls_key>},
    {"--topic", add_topic},
    {"--log-level", set_text<&CliArgs::log_level>},
    {"--metrics", set_text<&CliArgs::metrics>},
}};

}  // namespace

// The trailing return is reached only for a kind outside the three enumerators and gives an empty
// string.
std::string CliError::message() const {
    switch (kind) {
        case Kind::UnknownFlag:
            return "unknown flag: " + flag;
        case Kind::MissingValue:
            return "flag " + flag + " needs a value";
        case Kind::BadValue:
            return "bad value for " + flag + ": " + value;
    }
    return {};
}

Result<CliArgs, CliError> parse(std::span<const std::string> args) {
    CliArgs out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // Only the first '=' splits, so "--password=a=b" gives name "--password" and value "a=b";
        // without '=' eq is npos and name is the whole word.
        const std::size_t eq = arg.find('=');
        const std::string_view name = arg.substr(0, eq);
        // Flags ignore an inline value ("--version=x" prints the version).
        if (name == "-h" || name == "--help") {
            out.help = true;
            continue;
        }
        if (name == "-V" || name == "--version") {
            out.version = true;
            continue;
        }
        if (name == "--check-config") {
            out.check_config = true;
            continue;
        }
        // A word that is neither a switch nor a table name, including a bare word such as "foo",
        // ends the parse with UnknownFlag.
        const ValueOption* option = nullptr;
        for (const ValueOption& o : VALUE_OPTIONS) {
            if (o.name == name) option = &o;
        }
        if (option == nullptr) {
            return unexpected(CliError{CliError::Kind::UnknownFlag, std::string(name), {}});
        }
        std::string_view value;
        // An inline value wins even when empty ("--broker=" stores an empty broker). Otherwise the
        // next word is taken whatever it looks like, so "--broker --help" stores "--help" as the
        // broker and i skips past it.
        if (eq != std::string_view::npos) {
            value = arg.substr(eq + 1);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            return unexpected(CliError{CliError::Kind::MissingValue, std::string(name), {}});
        }
        auto set = option->set(out, name, value);
        if (!set) return unexpected(std::move(set.error()));
    }
    return out;
}

// Only set fields overwrite, so a value from the config file survives when its flag is absent.
void apply_overrides(const CliArgs& args, config::DaemonConfig& cfg) {
    if (args.broker) cfg.broker_url = *args.broker;
    if (args.client_id) cfg.client_id = *args.client_id;
    if (args.domain) cfg.domain_id = *args.domain;
    if (args.username) cfg.username = *args.username;
    if (args.password) cfg.password = *args.password;
    if (args.log_level) cfg.log_level = *args.log_level;
}

std::string_view usage() {
    return USAGE;
}

std::string_view version() {
    return "halvora-mqtt-bridged 1.0";
}

}  // namespace halvora::daemon::cli
