// Runs the built halvora-mqtt-bridged and halvora-broker-of and checks what they print and
// return, byte for byte.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"
#include "usage_text.hpp"

namespace {

// Absolute program paths are joined from the build directory macro by literal concatenation, so
// each case runs the binaries of this build tree.
const std::string DAEMON = HALVORA_BINARY_DIR "/bin/halvora-mqtt-bridged";
const std::string BROKER_OF = HALVORA_BINARY_DIR "/bin/halvora-broker-of";

// One run of a program: the name for the trace, the arguments after argv[0], and the exit code,
// standard output and standard error expected byte for byte; the streams are compared whole, so an
// empty string means nothing may be printed there.
struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
};

// Starts the program as a new process for each case, with argv[0] set to its path followed by the
// case's arguments.
void expect_runs(const std::string& program, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // All cases share this loop; the trace tags each failure below with the case it came from.
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = halvora::test_support::run_process(argv);
        // ASSERT returns from expect_runs, so a program that cannot be started skips the remaining
        // cases instead of reporting each of them.
        ASSERT_TRUE(r.has_value()) << r.error();
        // The three checks are separate EXPECTs, so one case can report a wrong exit code and
        // wrong text together.
        EXPECT_EQ(r->exit_code, c.code);
        EXPECT_EQ(r->out, c.out);
        EXPECT_EQ(r->err, c.err);
    }
}

}  // namespace

TEST(DaemonBinary, PrintsAndExitsAsDocumented) {
    // The usage text is printed with one newline added: alone on standard output for help, and
    // after the error line on standard error for command-line errors.
    const std::string usage = std::string(USAGE_TEXT) + "\n";
    // Exit codes as the cases fix them: 0 for help, version and a passing check, 1 for
    // command-line and file errors, 3 for a domain the DDS start rejects; with both -V and -h the
    // usage wins, and --domain=300 shows the joined flag=value form is read.
    expect_runs(
        DAEMON,
        {
            {"help", {"--help"}, 0, usage, ""},
            {"version", {"--version"}, 0, "halvora-mqtt-bridged 1.0\n", ""},
            {"help and version", {"-V", "-h"}, 0, usage, ""},
            {"bad flag", {"--foo=bar"}, 1, "", "error: unknown flag: --foo\n" + usage},
            {"missing value", {"--broker"}, 1, "", "error: flag --broker needs a value\n" + usage},
            {"bad domain",
             {"--domain", "2147483648"},
             1,
             "",
             "error: bad value for --domain: 2147483648\n" + usage},
            {"unreadable config",
             {"--config", "/nonexistent/halvora.yaml"},
             1,
             "",
             "[halvora-mqtt-bridged] io error: config: io: No such file or directory\n"},
            {"config is a directory",
             {"--config", HALVORA_SOURCE_DIR},
             1,
             "",
             "[halvora-mqtt-bridged] io error: config: io: Is a directory\n"},
            {"check the defaults",
             {"--check-config"},
             0,
             "config     built-in defaults\n"
             "broker     mqtt://127.0.0.1:1883 (127.0.0.1 port 1883, plain TCP, client id "
             "halvora-bridge)\n"
             "domain     0\n"
             "security   auth-mode none, acl-entries 0, bridge subject halvora-mqtt-bridge\n"
             "admin      off\n"
             "dds graph  off\n"
             "routes     0\n"
             "configuration ok (the broker was not contacted)\n",
             ""},
            {"check finds what the start would",
             {"--domain=300", "--check-config"},
             3,
             "",
             "[halvora-mqtt-bridged] dds error: BadParameter { what: \"domain_id too large for "
             "SPDP port mapping\" }\n"},
        });
}

// The configuration is built and handed to the bridge server, which in this build refuses to
// start. This case changes when the server arrives.
TEST(DaemonBinary, HandsTheConfigurationToTheServer) {
    // Exit code 2 with the broker error comes after the two start lines, so the configuration was
    // read and handed on before the connect failed.
    expect_runs(DAEMON, {
                             // Nothing listens on the example's broker port in the test
                             // namespace: the runtime starts, the routes register, the
                             // connect is refused.
                             {"example file",
                              {"--config", HALVORA_SOURCE_DIR "/examples/bridge.yaml"},
                              2,
                              "",
                              "[halvora-mqtt-bridged] starting domain=0 "
                              "broker=mqtt://127.0.0.1:1883 topics=3\n"
                              "[halvora-mqtt-bridged] auth-mode=none acl-entries=0 "
                              "broker-tls=false\n"
                              "[halvora-mqtt-bridged] broker error: connect: Connection refused "
                              "(os error 111)\n"},
                         });
}

TEST(BrokerOfBinary, PrintsTheBrokerTheDaemonWouldUse) {
    const std::string usage = std::string(USAGE_TEXT) + "\n";
    // The broker lookup prints host, port and plain or tls; --broker given with --config wins over
    // the file, and an mqtts URL without a port resolves to 8883. Its errors carry the daemon's
    // prefix and exit codes.
    expect_runs(BROKER_OF,
                {
                    {"defaults", {}, 0, "127.0.0.1 1883 plain\n", ""},
                    {"override wins",
                     {"--config", HALVORA_SOURCE_DIR "/examples/bridge.yaml", "--broker",
                      "mqtts://b.example"},
                     0,
                     "b.example 8883 tls\n",
                     ""},
                    {"bad flag", {"--nope"}, 1, "", "error: unknown flag: --nope\n" + usage},
                    {"unreadable config",
                     {"--config", "/nonexistent/halvora.yaml"},
                     1,
                     "",
                     "[halvora-mqtt-bridged] io error: config: io: No such file or directory\n"},
                    {"bad url",
                     {"--broker", "tcp://h:1"},
                     2,
                     "",
                     "[halvora-mqtt-bridged] broker error: bad value for broker_url.scheme: tcp\n"},
                });
}
