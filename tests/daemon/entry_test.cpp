/*
 * Tests the daemon entry point. configure turns an argument vector into either a DaemonConfig or
 * an EarlyExit that holds a code and two texts: the first text carries help and version output,
 * the second carries error lines. exit_for maps each DaemonError kind to its own code and one line
 * prefixed with the program name. Configuration files are written to the temporary directory and
 * removed after use. The cases fix the precedence rules: help before version, parse errors
 * followed by the usage text, file errors as io errors, and command-line values before file
 * values.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/entry.hpp"
#include "usage_text.hpp"

using halvora::config::DaemonConfig;
using halvora::daemon::configure;
using halvora::daemon::DaemonError;
using halvora::daemon::EarlyExit;
using halvora::daemon::exit_for;

namespace {

// The process id in the name keeps concurrent test runs apart. The temporary ofstream is flushed
// and closed at the end of its statement, so the file is complete before the path is returned.
std::string write_temp(const std::string& name, const std::string& text) {
    auto path = std::filesystem::temp_directory_path() /
                ("hvdaemon-" + std::to_string(::getpid()) + "-" + name);
    std::ofstream(path) << text;
    return path.string();
}

}  // namespace

TEST(Entry, FailureLinesAndExitCodes) {
    struct Case {
        DaemonError error;
        std::uint8_t code;
        const char* line;
    };
    // Codes run from 1 to 5 in the order io, broker, dds, tls, auth. The first text stays empty,
    // and the line ends with a newline.
    const Case cases[] = {
        {DaemonError::io("config: io: gone"), 1,
         "[halvora-mqtt-bridged] io error: config: io: gone\n"},
        {DaemonError::broker("refused"), 2, "[halvora-mqtt-bridged] broker error: refused\n"},
        {DaemonError::dds("no ports"), 3, "[halvora-mqtt-bridged] dds error: no ports\n"},
        {DaemonError::tls("bad ca"), 4, "[halvora-mqtt-bridged] tls error: bad ca\n"},
        {DaemonError::auth("connack reason 0x86"), 5,
         "[halvora-mqtt-bridged] auth error: connack reason 0x86\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(exit_for(c.error), (EarlyExit{c.code, "", c.line}));
    }
}

TEST(Entry, EarlyExits) {
    // Help output is the usage text plus a trailing newline.
    const std::string usage = std::string(USAGE_TEXT) + "\n";
    // Three files, one for each kind of config failure: malformed YAML, a topic without dds_name,
    // and a non-integer domain.
    const std::string bad_yaml = write_temp("bad.yaml", "topics:\n- dds_name: a\n");
    const std::string no_name = write_temp("noname.yaml", "topics:\n  - direction: in\n");
    const std::string bad_domain = write_temp("domain.yaml", "domain: 1.5\n");
    struct Case {
        std::vector<std::string> args;
        EarlyExit expected;
    };
    // Parsing continues past --help, so "--help --broker" still fails with a missing value. Parse
    // errors print "error: " and the message, then the full usage, all with exit code 1.
    const Case cases[] = {
        {{"--help"}, {0, usage, ""}},
        {{"--version", "-h"}, {0, usage, ""}},  // help wins over version
        {{"-V"}, {0, "halvora-mqtt-bridged 1.0\n", ""}},
        {{"--version=x"}, {0, "halvora-mqtt-bridged 1.0\n", ""}},
        {{"--foo=bar"}, {1, "", "error: unknown flag: --foo\n" + usage}},
        {{"--help", "--broker"}, {1, "", "error: flag --broker needs a value\n" + usage}},
        {{"--domain", "1x"}, {1, "", "error: bad value for --domain: 1x\n" + usage}},
        // Every configuration error is an io error with exit code 1, whatever its kind.
        {{"--config", bad_yaml},
         {1, "",
          "[halvora-mqtt-bridged] io error: config: syntax: unexpected seq marker in map\n"}},
        {{"--config", no_name},
         {1, "", "[halvora-mqtt-bridged] io error: config: missing field: topics[].dds_name\n"}},
        {{"--config", bad_domain},
         {1, "", "[halvora-mqtt-bridged] io error: config: bad value for domain: 1.5\n"}},
        {{"--config", "/nonexistent/halvora.yaml"},
         {1, "", "[halvora-mqtt-bridged] io error: config: io: No such file or directory\n"}},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& a : c.args)
            trace += a + " ";
        SCOPED_TRACE(trace);
        auto got = configure(c.args);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.expected);
    }
    for (const auto& f : {bad_yaml, no_name, bad_domain})
        std::remove(f.c_str());
}

TEST(Entry, ConfigurationFromDefaultsFileAndOverrides) {
    // With no arguments no file is read, and the result equals the development defaults.
    auto defaults = configure(std::vector<std::string>{});
    ASSERT_TRUE(defaults.has_value());
    EXPECT_EQ(*defaults, DaemonConfig::default_for_dev());

    const std::string file =
        write_temp("ok.yaml", "domain: 4\nmqtt:\n  client_id: from-file\n  username: file-user\n");
    auto from_file = configure(std::vector<std::string>{"--config", file});
    ASSERT_TRUE(from_file.has_value());
    EXPECT_EQ(from_file->client_id, "from-file");
    EXPECT_EQ(from_file->domain_id, 4);

    // The command line wins over the file, in whatever order the options come.
    auto overridden = configure(
        std::vector<std::string>{"--client-id", "x", "--config=" + file, "--domain", "-3"});
    ASSERT_TRUE(overridden.has_value());
    // Built from the file result, so every field other than the two overrides must keep its file
    // value.
    DaemonConfig want = *from_file;
    want.client_id = "x";
    want.domain_id = -3;
    EXPECT_EQ(*overridden, want);
    std::remove(file.c_str());
}
