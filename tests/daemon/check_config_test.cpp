// --check-config: the configuration a start would use (file, environment, command line), the
// routes as the bridge resolves them, and the start's own error line and exit code.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daemon/check_config.hpp"
#include "daemon/entry.hpp"
#include "support.hpp"

namespace {

using halvora::daemon::check_config;
using halvora::daemon::EarlyExit;
using halvora::daemon::prepare;
using halvora::test_support::ScopedEnv;
using halvora::test_support::TempDir;

// What the process does with these arguments and --check-config: the entry's own preparation,
// then the check.
EarlyExit run_check(std::vector<std::string> args) {
    // The flag is appended last, after any flag the case passes, and prepare must record it as
    // check_config; otherwise the check would not be what the process runs.
    args.push_back("--check-config");
    auto startup = prepare(args);
    // A failure in prepare is already an EarlyExit with code, stdout and stderr, so command-line
    // and file-reading errors come back in the same form as the check's own results.
    if (!startup) return startup.error();
    EXPECT_TRUE(startup->check_config);
    // The path is passed alongside the configuration because the report's first line names the
    // file, or built-in defaults without --config.
    return check_config(startup->config, startup->config_path);
}

}  // namespace

TEST(CheckConfig, ReportsTheExampleAsTheBridgeWouldRunIt) {
    const std::string file = HALVORA_SOURCE_DIR "/examples/bridge.yaml";
    // HALVORA_BROKER is held unset for the scope so the broker line comes from the file and not
    // from the test's environment.
    ScopedEnv env{{"HALVORA_BROKER", std::nullopt}};
    const EarlyExit got = run_check({"--config", file});
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.err, "");
    // Setting labels are padded to eleven columns; the route table follows after an empty line,
    // one row per route, with the ACL column saying what the bridge's subject may do.
    EXPECT_EQ(got.out,
              "config     " + file +
                  "\n"
                  "broker     mqtt://127.0.0.1:1883 (127.0.0.1 port 1883, plain TCP, client id "
                  "halvora-bridge)\n"
                  "domain     0\n"
                  "security   auth-mode none, acl-entries 0, bridge subject halvora-mqtt-bridge\n"
                  "admin      127.0.0.1:9090 (/metrics /catalog /healthz /status)\n"
                  "dds graph  off\n"
                  "routes     3\n"
                  "\n"
                  "DIRECTION  DDS TOPIC       DDS TYPE    MQTT TOPIC     QOS  RETAIN  DDS QOS        "
                  "    ACL\n"
                  "out        Robot::Pose     bench::Msg  robot/pose     1    no      reliable "
                  "volatile  read allowed\n"
                  "in         Robot::Command  bench::Msg  robot/command  1    -       reliable "
                  "volatile  read allowed, write allowed\n"
                  "bidir      Plant::Status   bench::Msg  plant/status   1    no      reliable "
                  "volatile  read allowed, write allowed\n"
                  "configuration ok (the broker was not contacted)\n");
}

// Good files: each row is one route line of the table (or a setting line), as the bridge
// resolves it: QoS from mqtt_qos or the reliability, retain from the flag or transient_local,
// and what the ACL lets the bridge's subject do.
TEST(CheckConfig, ResolvesRoutesAndAcl) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string yaml;
        std::vector<std::string> args;
        // Compared as whole lines, not substrings, so column padding counts.
        std::vector<std::string> lines;  // each must appear as a whole line
    };
    // As the expected rows show, a route with only dds_name gets that name as its DDS type and the
    // name in lower case as its MQTT topic; in routes show retain as -, and a skipped route shows
    // - in every QoS column.
    const std::vector<Case> cases = {
        {"defaults: reliable publishes with QoS 1, not retained",
         "topics:\n  - dds_name: A\n",
         {},
         {"bidir      A          A         a           1    no      reliable volatile  read "
          "allowed, write allowed"}},
        {"best effort gives QoS 0; mqtt_qos wins; transient_local retains",
         "topics:\n"
         "  - dds_name: Be\n    direction: out\n    qos:\n      reliability: best_effort\n"
         "  - dds_name: Q2\n    direction: in\n    mqtt_qos: 2\n    qos:\n"
         "      reliability: best_effort\n"
         "  - dds_name: Tl\n    direction: out\n    qos:\n      durability: transient_local\n"
         "  - dds_name: R\n    direction: out\n    retain: yes\n",
         {},
         {"out        Be         Be        be          0    no      best_effort volatile      "
          "read allowed",
          "in         Q2         Q2        q2          2    -       best_effort volatile      "
          "read allowed, write allowed",
          "out        Tl         Tl        tl          1    yes     reliable transient_local  "
          "read allowed",
          "out        R          R         r           1    yes     reliable volatile         "
          "read allowed"}},
        {"an unknown direction is skipped, as the start skips it",
         "topics:\n  - dds_name: S\n    direction: sideways\n",
         {},
         {"skipped    S          S         s           -    -       -        -",
          "warning: route S is skipped: direction \"sideways\" is not out, in or bidir"}},
        {"ACL: the bridge's subject may write but not read; no entry denies all",
         "auth:\n  bearer_subject: bridge-7\n"
         "acl:\n  Cmd:\n    read: ops\n    write: bridge-7, ops\n"
         "topics:\n  - dds_name: Cmd\n    direction: in\n  - dds_name: Other\n    direction: out\n",
         {},
         {"security   auth-mode none, acl-entries 1, bridge subject bridge-7",
          "in         Cmd        Cmd       cmd         1    -       reliable volatile  read "
          "denied, write allowed",
          "out        Other      Other     other       1    no      reliable volatile  read denied",
          "warning: route Cmd: cmd is not subscribed (acl-skip-subscribe): the ACL denies "
          "bridge-7 reading Cmd",
          "warning: route Other: samples from DDS are dropped: the ACL denies bridge-7 reading "
          "Other"}},
        {"environment references and the command line, as at a start",
         "domain: ${HALVORA_CHECK_DOMAIN:-9}\nmetrics:\n  address: 127.0.0.1:0\n"
         "mqtt:\n  broker_url: ${HALVORA_CHECK_BROKER}\n",
         {"--client-id", "cli-id"},
         {"broker     mqtts://b.example (b.example port 8883, TLS, client id cli-id)",
          "domain     9", "admin      127.0.0.1:0 (/metrics /catalog /healthz /status)",
          "routes     0"}},
        {"automatic routes are listed as their patterns",
         "auto_routes:\n  - dds_name: \"rt/{1}\"\n    mqtt_topic: \"ros/#\"\n    direction: out\n"
         "  - dds_name: \"cmd_{1}\"\n    dds_type: Cmd\n    mqtt_topic: \"orders/+\"\n"
         "    direction: in\n",
         {},
         {"automatic routes  2",
          "out        rt/{1}      as discovered  ros/#       1    no      as discovered",
          "in         cmd_{1}     Cmd            orders/+    1    -       as discovered"}},
        {"an admin address that does not parse only loses the endpoint",
         "metrics:\n  address: nowhere\n",
         {},
         {"admin      off: nowhere is not an address"}},
    };
    // The TLS case needs a CA certificate for the connector to build.
    const std::string ca = dir.file("ca.pem");
    // A self-signed EC certificate valid for one day is made with openssl in the temporary
    // directory; only the case whose broker URL comes from the environment uses it.
    auto made = halvora::test_support::run_process(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", dir.file("ca.key"), "-out", ca, "-days", "1", "-subj", "/CN=ca"});
    // made holds an error text if openssl could not run and a result with stderr if it ran but
    // failed; either is printed.
    ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for each case: HALVORA_CHECK_DOMAIN unset so ${HALVORA_CHECK_DOMAIN:-9} takes its
        // default 9, and the broker an mqtts URL without port, which the expected row shows as
        // port 8883 with TLS.
        ScopedEnv env{{"HALVORA_CHECK_DOMAIN", std::nullopt},
                      {"HALVORA_CHECK_BROKER", "mqtts://b.example"}};
        std::string yaml = c.yaml;
        // The TLS block is appended only to that case's file; its broker_url line is last, under
        // mqtt:, so the two-space indent puts tls inside mqtt.
        if (yaml.find("CHECK_BROKER") != std::string::npos) {
            yaml += "  tls:\n    enabled: true\n    ca_file: " + ca + "\n";
        }
        // Every case writes the same file name, overwriting the previous case's file.
        const std::string file = dir.write("c.yaml", yaml);
        std::vector<std::string> args = c.args;
        // --config goes first so the case's flags, such as --client-id, come after it and override
        // the file, as the expected broker line shows.
        args.insert(args.begin(), {"--config", file});
        const EarlyExit got = run_check(args);
        // A failing check stops the loop, and its error text is printed.
        ASSERT_EQ(got.code, 0) << got.err;
        EXPECT_EQ(got.err, "");
        for (const std::string& line : c.lines)
            EXPECT_NE(("\n" + got.out).find("\n" + line + "\n"), std::string::npos)
                << "missing line: " << line << "\nin:\n"
                << got.out;
        // Every case must still end with the success line, warnings and skipped routes included.
        EXPECT_TRUE(got.out.ends_with("configuration ok (the broker was not contacted)\n"));
    }
}

// Every kind of error a start finds before it connects, with the start's line and exit code.
TEST(CheckConfig, FailsWithTheStartsLineAndExitCode) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string yaml;  // empty: no --config
        std::vector<std::string> args;
        // The code groups errors: 1 for the command line and the file (reading, syntax, missing
        // field, bad value), 2 for the broker URL, 3 for a domain the DDS start rejects, 4 for TLS
        // and security.
        int code;
        std::string err;
        // Only the start of standard error: the usage text follows a command-line error, the
        // system's message a file error.
        bool prefix = false;
    };
    const std::vector<Case> cases = {
        {"command line", "", {"--domain", "x"}, 1, "error: bad value for --domain: x\n", true},
        {"unreadable file", "", {"--config", "/nonexistent/b.yaml"}, 1,
         "[halvora-mqtt-bridged] io error: config: io: No such file or directory\n"},
        {"syntax", "topics:\n- dds_name: a\n", {}, 1,
         "[halvora-mqtt-bridged] io error: config: syntax: unexpected seq marker in map\n"},
        {"missing field", "topics:\n  - direction: in\n", {}, 1,
         "[halvora-mqtt-bridged] io error: config: missing field: topics[].dds_name\n"},
        {"bad value", "domain: 1.5\n", {}, 1,
         "[halvora-mqtt-bridged] io error: config: bad value for domain: 1.5\n"},
        {"broker url", "mqtt:\n  broker_url: tcp://h:1\n", {}, 2,
         "[halvora-mqtt-bridged] broker error: bad value for broker_url.scheme: tcp\n"},
        {"broker url from the environment", "mqtt:\n  broker_url: ${HALVORA_CHECK_BROKER}\n", {}, 2,
         "[halvora-mqtt-bridged] broker error: bad value for broker_url.port: 99999\n"},
        {"broker url from the command line", "", {"--broker", "mqtt"}, 2,
         "[halvora-mqtt-bridged] broker error: bad value for broker_url: mqtt\n"},
        {"domain past the port mapping", "domain: 233\n", {}, 3,
         "[halvora-mqtt-bridged] dds error: BadParameter { what: \"domain_id too large for SPDP "
         "port mapping\" }\n"},
        {"negative domain from the command line", "", {"--domain", "-1"}, 3,
         "[halvora-mqtt-bridged] dds error: BadParameter { what: \"domain_id too large for SPDP "
         "port mapping\" }\n"},
        {"mqtts without TLS", "mqtt:\n  broker_url: mqtts://h\n", {}, 4,
         "[halvora-mqtt-bridged] tls error: mqtts:// scheme requires mqtt.tls.enabled=true and "
         "ca_file\n"},
        {"unknown auth mode", "auth:\n  mode: kerberos\n", {}, 4,
         "[halvora-mqtt-bridged] tls error: security: unknown auth-mode: kerberos\n"},
        {"CA file missing", "mqtt:\n  tls:\n    enabled: true\n    ca_file: /nonexistent/ca.pem\n",
         {}, 4, "[halvora-mqtt-bridged] tls error: security: tls: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for every case, though only the environment case reads it.
        ScopedEnv env{{"HALVORA_CHECK_BROKER", "mqtt://h:99999"}};
        std::vector<std::string> args = c.args;
        // Cases with empty yaml pass no --config, so the built-in defaults apply with only the
        // command line on top.
        if (!c.yaml.empty()) args.insert(args.begin(), {"--config", dir.write("e.yaml", c.yaml)});
        const EarlyExit got = run_check(args);
        EXPECT_EQ(got.code, c.code);
        // A failed check prints nothing on standard output.
        EXPECT_EQ(got.out, "");
        if (c.prefix) {
            // Prefix cases are the command-line error followed by usage and the missing CA file
            // followed by the system's message.
            EXPECT_TRUE(got.err.starts_with(c.err)) << got.err;
            // Exactly one newline unless the code is 1: the code-1 case has the usage text after
            // its error line, while the code-4 case must stay on a single line after the system
            // message.
            EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n') == 1, c.code != 1);
        } else {
            EXPECT_EQ(got.err, c.err);
        }
    }
}
