/*
 * Table-driven tests of the daemon's command-line parser. Each case feeds an argument vector to
 * cli::parse and compares the result with either a whole expected CliArgs or an error's kind and
 * message. The helper with builds each expected value from a default CliArgs and one edit, so a
 * case names only the fields it changes. A further test checks which parsed options
 * apply_overrides copies into a DaemonConfig, and the last one fixes the usage and version texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.hpp"
#include "daemon/cli.hpp"
#include "usage_text.hpp"

using halvora::daemon::cli::CliArgs;
using halvora::daemon::cli::CliError;
namespace cli = halvora::daemon::cli;

namespace {

// Takes a plain function pointer, so only capture-less lambdas convert to it. The edit runs on a
// default-constructed CliArgs, which is then returned.
CliArgs with(void (*edit)(CliArgs&)) {
    CliArgs a;
    edit(a);
    return a;
}

}  // namespace

TEST(Cli, ParsesOptions) {
    struct Case {
        std::vector<std::string> args;
        CliArgs expected;
    };
    // The cases fix these rules. Both "--name=value" and "--name value" work, and only the first
    // '=' splits ("a=b" stays whole). An empty value after '=' is kept. --domain accepts a leading
    // '+' and the full int range; its lowest value is written as -2147483647 - 1 so the expression
    // stays an int. A repeated single option keeps its last value. Flags ignore any "=value".
    const Case cases[] = {
        {{}, CliArgs{}},
        {{"--broker=mqtt://h:1883"}, with([](CliArgs& a) { a.broker = "mqtt://h:1883"; })},
        {{"--broker", "mqtt://h:1883"}, with([](CliArgs& a) { a.broker = "mqtt://h:1883"; })},
        // The next argument is the value whatever it looks like.
        {{"--broker", "--help"}, with([](CliArgs& a) { a.broker = "--help"; })},
        {{"--client-id="}, with([](CliArgs& a) { a.client_id = ""; })},
        {{"--password=a=b"}, with([](CliArgs& a) { a.password = "a=b"; })},
        {{"--domain", "+7"}, with([](CliArgs& a) { a.domain = 7; })},
        {{"--domain=-3"}, with([](CliArgs& a) { a.domain = -3; })},
        {{"--domain", "-2147483648"}, with([](CliArgs& a) { a.domain = -2147483647 - 1; })},
        {{"--username", "u", "--username", "v"}, with([](CliArgs& a) { a.username = "v"; })},
        {{"--topic", "A:a", "--topic=B:b"}, with([](CliArgs& a) {
             // --topic accumulates instead of overwriting, in the order given, whichever of the
             // two forms each occurrence uses.
             a.topics = {"A:a", "B:b"};
         })},
        {{"--config", "f.yaml", "--log-level", "debug", "--metrics", "0.0.0.0:9"},
         with([](CliArgs& a) {
             a.config_path = "f.yaml";
             a.log_level = "debug";
             a.metrics = "0.0.0.0:9";
         })},
        {{"--tls-ca", "ca", "--tls-cert", "c", "--tls-key", "k"}, with([](CliArgs& a) {
             a.tls_ca = "ca";
             a.tls_cert = "c";
             a.tls_key = "k";
         })},
        {{"-h", "--version"}, with([](CliArgs& a) { a.help = a.version = true; })},
        {{"--version=x", "-V"}, with([](CliArgs& a) { a.version = true; })},
        {{"--help=1"}, with([](CliArgs& a) { a.help = true; })},
        {{"--config", "f.yaml", "--check-config"}, with([](CliArgs& a) {
             a.config_path = "f.yaml";
             a.check_config = true;
         })},
        // A flag, not a value option: the next argument stays an option of its own.
        {{"--check-config", "--domain", "4"}, with([](CliArgs& a) {
             a.check_config = true;
             a.domain = 4;
         })},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& a : c.args)
            trace += a + " ";
        SCOPED_TRACE(trace);
        auto parsed = cli::parse(c.args);
        // ASSERT returns from the whole test, so a parse failure ends the loop before the empty
        // result could be dereferenced.
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
        EXPECT_EQ(*parsed, c.expected);
    }
}

TEST(Cli, StopsAtTheFirstError) {
    struct Case {
        std::vector<std::string> args;
        CliError::Kind kind;
        const char* message;
    };
    // Anything not a known option is UnknownFlag, including a bare word, an empty string, a name
    // in the wrong case and short options other than -h and -V. The message names only the part
    // before '='. A value option at the end is MissingValue even after a flag. For --domain, a
    // value out of int range, an empty value, a lone sign, trailing junk or a leading space is
    // BadValue, and the raw text is echoed.
    const Case cases[] = {
        {{"--foo=bar"}, CliError::Kind::UnknownFlag, "unknown flag: --foo"},
        {{"config.yaml"}, CliError::Kind::UnknownFlag, "unknown flag: config.yaml"},
        {{""}, CliError::Kind::UnknownFlag, "unknown flag: "},
        {{"-v"}, CliError::Kind::UnknownFlag, "unknown flag: -v"},
        {{"--Broker", "x"}, CliError::Kind::UnknownFlag, "unknown flag: --Broker"},
        {{"-c", "x"}, CliError::Kind::UnknownFlag, "unknown flag: -c"},
        {{"--broker"}, CliError::Kind::MissingValue, "flag --broker needs a value"},
        {{"--help", "--topic"}, CliError::Kind::MissingValue, "flag --topic needs a value"},
        {{"--tls-ca"}, CliError::Kind::MissingValue, "flag --tls-ca needs a value"},
        {{"--metrics"}, CliError::Kind::MissingValue, "flag --metrics needs a value"},
        {{"--domain", "2147483648"},
         CliError::Kind::BadValue,
         "bad value for --domain: 2147483648"},
        {{"--domain="}, CliError::Kind::BadValue, "bad value for --domain: "},
        {{"--domain", "-"}, CliError::Kind::BadValue, "bad value for --domain: -"},
        {{"--domain", "1x"}, CliError::Kind::BadValue, "bad value for --domain: 1x"},
        {{"--domain", " 1"}, CliError::Kind::BadValue, "bad value for --domain:  1"},
        // The first error wins; later arguments are not looked at.
        {{"--domain", "x", "--foo"}, CliError::Kind::BadValue, "bad value for --domain: x"},
        {{"--foo", "--domain", "x"}, CliError::Kind::UnknownFlag, "unknown flag: --foo"},
    };
    for (const auto& c : cases) {
        std::string trace;
        // The brackets make empty arguments and leading spaces visible in the failure trace.
        for (const auto& a : c.args)
            trace += "[" + a + "] ";
        SCOPED_TRACE(trace);
        auto parsed = cli::parse(c.args);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().kind, c.kind);
        EXPECT_EQ(parsed.error().message(), c.message);
    }
}

TEST(Cli, OverridesOnlyWhatWasGiven) {
    halvora::config::DaemonConfig cfg;
    cfg.client_id = "from-file";
    cfg.tls_ca_file = "/file/ca.pem";
    cfg.metrics_address = "127.0.0.1:1";
    // Gives the file one topic, so the test can show that --topic neither replaces nor extends the
    // list.
    cfg.topics.push_back({"T", "T", "t", "bidir", "", "", 0, false, 0, "", 0, 0});
    // Snapshot of the file-side values; every later expectation is built from it, not from cfg.
    const halvora::config::DaemonConfig file = cfg;

    // The TLS options, --topic and --metrics change nothing.
    auto inert =
        cli::parse(std::vector<std::string>{"--tls-ca", "x", "--tls-cert", "y", "--tls-key", "z",
                                            "--topic", "A:b", "--metrics", "0.0.0.0:9"});
    ASSERT_TRUE(inert.has_value());
    cli::apply_overrides(*inert, cfg);
    EXPECT_EQ(cfg, file);

    auto all = cli::parse(std::vector<std::string>{"--broker", "mqtts://b", "--client-id", "x",
                                                   "--domain", "9", "--username", "u", "--password",
                                                   "", "--log-level", "trace"});
    ASSERT_TRUE(all.has_value());
    cli::apply_overrides(*all, cfg);
    // Starting from the snapshot means tls_ca_file, metrics_address and topics must still hold
    // their file values after both apply_overrides calls.
    halvora::config::DaemonConfig want = file;
    want.broker_url = "mqtts://b";
    want.client_id = "x";
    want.domain_id = 9;
    want.username = "u";
    want.password = "";
    want.log_level = "trace";
    EXPECT_EQ(cfg, want);
}

TEST(Cli, UsageAndVersionTexts) {
    // USAGE_TEXT comes from a shared header, so the entry tests compare against the same text.
    EXPECT_EQ(cli::usage(), USAGE_TEXT);
    EXPECT_EQ(cli::version(), "halvora-mqtt-bridged 1.0");
}
