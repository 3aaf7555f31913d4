/*
 * Checks that DaemonConfig loads YAML text into fields with the expected defaults. It covers
 * ${VAR} and ${VAR:-default} substitution from the environment, lenient numeric fallbacks for some
 * keys and strict BadValue errors for others. It also covers route defaults, wildcard templates,
 * ACL patterns, automatic routes and the exact text of every error. The helpers the loader relies
 * on, parse_bool, default_mqtt_slug and parse_broker_url, are checked on their own. load_ok and
 * load_error record a failure when the outcome is the other one, so each case fits on one line.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.hpp"
#include "support.hpp"

using namespace halvora::config;

namespace {

// Loads `text` and fails the test when it does not load.
DaemonConfig load_ok(const std::string& text) {
    // On failure the defaults are returned, so the caller's comparisons fail visibly instead of
    // reading an absent value. The streamed message is only evaluated when the expectation fails,
    // so error() is called only when there is no value.
    auto cfg = DaemonConfig::load_from_str(text);
    EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
    return cfg.has_value() ? *cfg : DaemonConfig{};
}

std::string load_error(const std::string& text) {
    auto cfg = DaemonConfig::load_from_str(text);
    EXPECT_FALSE(cfg.has_value());
    // "(loaded)" never equals an expected message, so an unexpected success still fails the
    // caller's comparison.
    return cfg.has_value() ? std::string("(loaded)") : cfg.error().message();
}

TopicConfig only_route(const std::string& text) {
    DaemonConfig cfg = load_ok(text);
    EXPECT_EQ(cfg.topics.size(), 1u);
    // An empty route list yields a default TopicConfig, so the field checks fail rather than
    // reading past the end.
    return cfg.topics.empty() ? TopicConfig{} : cfg.topics.front();
}

using halvora::test_support::TempDir;

}  // namespace

// Messages are the kind as text, a colon and the detail. bad_value puts the field path after "for"
// and the raw value after the colon.
TEST(ConfigError, MessagesNameTheKindAndTheValue) {
    EXPECT_EQ(ConfigError::io("No such file").message(), "io: No such file");
    EXPECT_EQ(ConfigError::syntax("seq misindent").message(), "syntax: seq misindent");
    EXPECT_EQ(ConfigError::missing_field("topics[].dds_name").message(),
              "missing field: topics[].dds_name");
    EXPECT_EQ(ConfigError::bad_value("domain", "1.5").message(), "bad value for domain: 1.5");
}

TEST(DaemonConfig, DefaultsForDevelopment) {
    const DaemonConfig d = DaemonConfig::default_for_dev();
    EXPECT_EQ(d.log_level, "info");
    EXPECT_EQ(d.broker_url, "mqtt://127.0.0.1:1883");
    EXPECT_EQ(d.client_id, "halvora-bridge");
    EXPECT_EQ(d.domain_id, 0);
    EXPECT_EQ(d.keep_alive_secs, 60);
    EXPECT_TRUE(d.clean_start);
    EXPECT_FALSE(d.username || d.password || d.bearer_token || d.bearer_subject ||
                 d.auth_username || d.auth_password);
    EXPECT_FALSE(d.tls_enabled);
    EXPECT_TRUE(d.tls_ca_file.empty() && d.tls_client_cert_file.empty() &&
                d.tls_client_key_file.empty() && d.tls_server_name.empty());
    EXPECT_EQ(d.auth_mode, "none");
    EXPECT_TRUE(d.sasl_users.empty() && d.acl.empty() && d.topics.empty());
    EXPECT_FALSE(d.metrics_enabled);
    EXPECT_TRUE(d.metrics_address.empty());

    // An empty file, comments only, or only keys the daemon does not read: the same defaults.
    for (const char* text : {"", "# nothing\n\n", "unknown: 1\nmore:\n  - x\n"}) {
        SCOPED_TRACE(text);
        // Unknown keys, even with nested lists below them, are skipped without error.
        EXPECT_EQ(load_ok(text), d);
    }
}

TEST(DaemonConfig, LoadsEveryKey) {
    ::setenv("HV_CFG_PASSWORD", "s3cret", 1);
    ::unsetenv("HV_CFG_UNSET");
    // ${HV_CFG_UNSET:-...} takes the text after ':-' because that variable is unset, and
    // ${HV_CFG_PASSWORD} takes the value set above. Unknown keys, the scalar ACL entry, the nested
    // sasl_users value and the scalar route item are all dropped. The last route gets every
    // default.
    const std::string text = R"(# every key the daemon reads
log_level: debug
domain: 42
mqtt:
  broker_url: ${HV_CFG_UNSET:-mqtts://broker.local:8884}
  client_id: "plant 7"
  username: bridge
  password: ${HV_CFG_PASSWORD}
  keep_alive_secs: +30
  clean_start: no
  session_expiry_secs: 0
  receive_maximum: 16
  reconnect:
    min_delay_ms: 100
    max_delay_ms: 2000
  ignored: 1
  tls:
    enabled: YES
    ca_file: /etc/ca.pem
    client_cert_file: /etc/c.pem
    client_key_file: /etc/k.pem
    server_name: broker.local
auth:
  mode: bearer
  bearer_token: tok
  bearer_subject: svc
  username: au
  password: ap
  sasl_users:
    alice: pa
    bob:
      nested: skipped
acl:
  RobotPose:
    read: a , b
    extra: 1
  RobotCmd:
    write: x,,y
  Skipped: text
metrics:
  enabled: true
  address: 127.0.0.1:9100
  routes: false
topics:
  - just a scalar
  - dds_name: Robot::Pose
    dds_type: geometry::Pose
    mqtt_topic: r/pose
    direction: out
    mqtt_qos: 2
    retain: true
    qos:
      reliability: best_effort
      durability: transient_local
      history:
        depth: 5
        kind: keep_last
    queue:
      max_messages: 100
      max_bytes: 65536
  - dds_name: Robot::Cmd
forwarding:
  queue_max_messages: 9
  queue_max_bytes: 4096
)";
    DaemonConfig want = DaemonConfig::default_for_dev();
    want.log_level = "debug";
    want.domain_id = 42;
    want.broker_url = "mqtts://broker.local:8884";
    want.client_id = "plant 7";
    want.username = "bridge";
    want.password = "s3cret";
    want.keep_alive_secs = 30;
    want.clean_start = false;
    want.tls_enabled = true;
    want.tls_ca_file = "/etc/ca.pem";
    want.tls_client_cert_file = "/etc/c.pem";
    want.tls_client_key_file = "/etc/k.pem";
    want.tls_server_name = "broker.local";
    want.auth_mode = "bearer";
    want.bearer_token = "tok";
    want.bearer_subject = "svc";
    want.auth_username = "au";
    want.auth_password = "ap";
    want.sasl_users = {{"alice", "pa"}};
    // "a , b" is split on commas with each part trimmed, and "x,,y" keeps the empty middle
    // pattern.
    want.acl = {{"RobotPose", AclEntry{{"a", "b"}, {}}},
                {"RobotCmd", AclEntry{{}, {"x", "", "y"}}}};
    want.metrics_enabled = true;
    want.metrics_address = "127.0.0.1:9100";
    want.route_metrics = false;
    want.session_expiry_secs = 0;
    want.receive_maximum = 16;
    want.reconnect_min_delay_ms = 100;
    want.reconnect_max_delay_ms = 2000;
    want.queue_max_messages = 9;
    want.queue_max_bytes = 4096;
    // The fields are in aggregate order: name, type, MQTT topic, direction, reliability,
    // durability, history depth, retain, MQTT QoS, history kind, then the queue message and byte
    // limits. The second route shows the defaults: the type copies the name, the topic is the slug
    // of the name, and the direction is bidir.
    want.topics = {
        TopicConfig{"Robot::Pose", "geometry::Pose", "r/pose", "out", "best_effort",
                    "transient_local", 5, true, 2, "keep_last", 100, 65536},
        TopicConfig{"Robot::Cmd", "Robot::Cmd", "robot/cmd", "bidir", "", "", 0, false, 0, "", 0, 0},
    };
    const DaemonConfig got = load_ok(text);
    // Comparing topics and ACLs first narrows a failure before the whole-struct comparison reports
    // it.
    EXPECT_EQ(got.topics, want.topics);
    EXPECT_EQ(got.acl, want.acl);
    EXPECT_EQ(got, want);
}

// These keys fall back instead of failing the load. keep_alive_secs parses as u16, so 70000, -1
// and non-numbers keep the default 60. mqtt_qos parses as u8 with no 0 to 2 limit here, so +30
// gives 30 and 256 gives 0. History depth parses as i32 and keeps -1; malformed or overflowing
// text falls back to 10.
TEST(DaemonConfig, NumbersFallBackWhereTheFileIsLenient) {
    struct Case {
        const char* value;
        std::uint16_t keep_alive;
        std::uint8_t mqtt_qos;
        std::int32_t depth;
    };
    const Case cases[] = {
        {"+30", 30, 30, 30},        {"70000", 60, 0, 70000}, {"256", 256, 0, 256},
        {"65535", 65535, 0, 65535}, {"-1", 60, 0, -1},       {"x", 60, 0, 10},
        {"''", 60, 0, 10},          {"1.5", 60, 0, 10},      {"2147483648", 60, 0, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string v = c.value;
        EXPECT_EQ(load_ok("mqtt:\n  keep_alive_secs: " + v).keep_alive_secs, c.keep_alive);
        const TopicConfig route = only_route("topics:\n  - dds_name: T\n    mqtt_qos: " + v +
                                             "\n    qos:\n      history:\n        depth: " + v);
        EXPECT_EQ(route.mqtt_qos, c.mqtt_qos);
        EXPECT_EQ(route.history_depth, c.depth);
    }
    // An empty keep_alive_secs is malformed too.
    EXPECT_EQ(load_ok("mqtt:\n  keep_alive_secs:").keep_alive_secs, 60);
}

TEST(DaemonConfig, RouteDefaults) {
    const TopicConfig r = only_route("topics:\n  - dds_name: Robot::Pose\n");
    EXPECT_EQ(
        r, (TopicConfig{"Robot::Pose", "Robot::Pose", "robot/pose", "bidir", "", "", 0, false, 0,
                        "", 0, 0}));

    // Depth is 0 unless qos.history.depth is there; a non-map qos or history is ignored.
    struct Case {
        const char* qos;
        std::int32_t depth;
    };
    // Only a scalar depth inside a history map inside a qos map is read. A malformed scalar gives
    // 10, while a list or a non-map level leaves the absent value 0.
    const Case cases[] = {
        {"    qos:\n      reliability: reliable\n", 0},
        {"    qos:\n      history:\n        keep: all\n", 0},
        {"    qos: reliable\n", 0},
        {"    qos:\n      history: 4\n", 0},
        {"    qos:\n      history:\n        depth: x\n", 10},
        {"    qos:\n      history:\n        depth:\n          - 3\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.qos);
        EXPECT_EQ(only_route(std::string("topics:\n  - dds_name: T\n") + c.qos).history_depth,
                  c.depth);
    }

    // Explicitly empty texts: an empty type and topic are replaced, an empty direction is kept;
    // a direction that is not a scalar keeps the default.
    const TopicConfig e = only_route(
        "topics:\n  - dds_name: A.b c\n    dds_type: ''\n    mqtt_topic:\n    direction: ''\n");
    // The empty topic becomes the slug of "A.b c", in which dots and spaces turn into '_'.
    EXPECT_EQ(e.dds_type, "A.b c");
    EXPECT_EQ(e.mqtt_topic, "a_b_c");
    EXPECT_EQ(e.direction, "");
    EXPECT_EQ(only_route("topics:\n  - dds_name: T\n    direction:\n      x: 1\n").direction,
              "bidir");
}

// The parse_bool rules apply: "maybe" and "on" are false, and quoted ' TRUE ' is trimmed and
// matched regardless of case. An absent clean_start keeps the default true.
TEST(DaemonConfig, BooleansAndSkippedEntries) {
    EXPECT_FALSE(load_ok("mqtt:\n  clean_start: maybe").clean_start);
    EXPECT_TRUE(load_ok("mqtt:\n  client_id: x").clean_start);
    EXPECT_TRUE(load_ok("mqtt:\n  clean_start: ' TRUE '").clean_start);
    EXPECT_TRUE(only_route("topics:\n  - dds_name: T\n    retain: 1").retain);
    EXPECT_FALSE(only_route("topics:\n  - dds_name: T\n    retain: on").retain);

    // Wrong kinds are ignored: a scalar mqtt section, a scalar topics list, non-map items.
    EXPECT_EQ(load_ok("mqtt: mqtt://other:1\ntopics: none\nauth: x\nmetrics: y\nacl: z"),
              DaemonConfig::default_for_dev());
    // Scalar items, including the empty one from the lone dash, are skipped, leaving only the map
    // route.
    const DaemonConfig cfg = load_ok("topics:\n  - scalar\n  -\n  - dds_name: B\n");
    ASSERT_EQ(cfg.topics.size(), 1u);  // the lone dash is an empty scalar item
    EXPECT_EQ(cfg.topics[0].dds_name, "B");
}

// A list under read is ignored, so t2 has no read patterns, and ',' gives two empty write
// patterns. The flow-style t3 produces no entry at all.
TEST(DaemonConfig, AclPatterns) {
    const DaemonConfig cfg = load_ok(
        "acl:\n  t1:\n    read: a , b\n  t2:\n    read:\n      - x\n    write: ','\n"
        "  t3: {read: a}\n  t4:\n    read:\n");
    const std::map<std::string, AclEntry> want = {
        {"t1", AclEntry{{"a", "b"}, {}}},
        {"t2", AclEntry{{}, {"", ""}}},
        {"t4", AclEntry{{""}, {}}},  // an empty text is one empty pattern
    };
    EXPECT_EQ(cfg.acl, want);
}

// Unlike keep_alive_secs, domain is strict: text that is not an i32 fails the load. The first
// failing route aborts the whole load. In the last two cases several keys are bad, and the error
// reported is the one from the key visited first.
TEST(DaemonConfig, LoadErrors) {
    struct Case {
        const char* name;
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"domain -1 is fine, 1.5 is not", "domain: 1.5", "bad value for domain: 1.5"},
        {"domain overflow", "domain: 2147483648", "bad value for domain: 2147483648"},
        {"empty domain", "domain:", "bad value for domain: "},
        {"domain not a scalar", "domain:\n  a: 1", "syntax: expected scalar"},
        {"log_level not a scalar", "log_level:\n  - debug", "syntax: expected scalar"},
        {"route without dds_name", "topics:\n  - scalar\n  - mqtt_topic: x",
         "missing field: topics[].dds_name"},
        {"route with an empty dds_name", "topics:\n  - dds_name: ''",
         "missing field: topics[].dds_name"},
        {"lone dash item without dds_name", "topics:\n  -\n    direction: in",
         "missing field: topics[].dds_name"},
        {"a later route fails the whole load",
         "topics:\n  - dds_name: A\n  - dds_name:", "missing field: topics[].dds_name"},
        {"reader errors come back unchanged", "topics:\n- dds_name: a",
         "syntax: unexpected seq marker in map"},
        // Root keys are visited in byte order: domain < log_level < topics.
        {"domain first", "topics:\n  - x: 1\nlog_level:\n  a: b\ndomain: x",
         "bad value for domain: x"},
        {"log_level before topics", "topics:\n  - x: 1\nlog_level:\n  a: b",
         "syntax: expected scalar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load_error(c.text), c.message);
    }
    // Both -1 and +7 parse, so domain takes a signed value with an optional sign.
    EXPECT_EQ(load_ok("domain: -1").domain_id, -1);
    EXPECT_EQ(load_ok("domain: +7").domain_id, 7);
}

// A secret from the environment must not reach standard error through a syntax error.
TEST(DaemonConfig, SecretsStayOutOfErrorMessages) {
    ::setenv("HV_CFG_SECRET", "hunter2", 1);
    // Each text misindents the line holding the substitution so the reader fails on it. The
    // message must contain <redacted> and never the substituted value.
    for (const char* text : {"mqtt:\n  client_id: x\n   password: ${HV_CFG_SECRET}",
                             "auth:\n  mode: bearer\n     bearer_token: ${HV_CFG_SECRET}",
                             "auth:\n  sasl_users:\n    bob: b\n     alice: ${HV_CFG_SECRET}"}) {
        SCOPED_TRACE(text);
        const std::string message = load_error(text);
        EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
        EXPECT_NE(message.find("<redacted>"), std::string::npos) << message;
    }
}

// TempDir::write returns the path of the written file. I/O failures give io errors carrying the
// system's text, and content that is not UTF-8 is rejected as an io error. Content errors are the
// same ones load_from_str gives.
TEST(DaemonConfig, LoadFromFile) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    auto good = DaemonConfig::load_from_file(dir.write("ok.yaml", "mqtt:\n  client_id: f\n"));
    ASSERT_TRUE(good.has_value()) << good.error().message();
    EXPECT_EQ(good->client_id, "f");

    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {dir.path() + "/missing.yaml", "io: No such file or directory"},
        {dir.path(), "io: Is a directory"},
        {dir.write("latin1.yaml", "client_id: caf\xE9\n"),
         "io: stream did not contain valid UTF-8"},
        {dir.write("bad.yaml", "domain: x\n"), "bad value for domain: x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto cfg = DaemonConfig::load_from_file(c.path);
        ASSERT_FALSE(cfg.has_value());
        EXPECT_EQ(cfg.error().message(), c.message);
    }
}

// The example shipped with the daemon must keep loading, with the routes the README shows.
TEST(DaemonConfig, ShippedExampleLoads) {
    ::unsetenv("HALVORA_BROKER");
    // The variable is unset so the environment cannot change the broker URL the example is checked
    // against. The source-directory macro is a string literal joined to the relative path by
    // literal concatenation.
    auto cfg = DaemonConfig::load_from_file(HALVORA_SOURCE_DIR "/examples/bridge.yaml");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->broker_url, "mqtt://127.0.0.1:1883");
    ASSERT_EQ(cfg->topics.size(), 3u);
    EXPECT_EQ(cfg->topics[0].mqtt_topic, "robot/pose");
    EXPECT_EQ(cfg->topics[0].history_depth, 10);
    EXPECT_EQ(cfg->topics[1].direction, "in");
    EXPECT_EQ(cfg->topics[2].mqtt_topic, "plant/status");
}

// Surrounding white space is trimmed and case is ignored. Only 1, yes and true are accepted, so
// on, y, 01 and truee are all false.
TEST(ParseBool, TrueOnlyForOneYesTrue) {
    for (const char* t : {"1", "yes", "true", "TRUE", " Yes\t", "tRuE\r\n"}) {
        SCOPED_TRACE(t);
        EXPECT_TRUE(parse_bool(t));
    }
    for (const char* t : {"", "0", "no", "false", "on", "y", "t", "2", "truee", "01"}) {
        SCOPED_TRACE(t);
        EXPECT_FALSE(parse_bool(t));
    }
}

// Letters are lower-cased, and each "::" becomes one '/', paired left to right, so ":::" gives
// "/_". Dots, spaces, MQTT wildcards, a lone ':' and each byte of a multi-byte character become
// '_'. Hyphens, underscores, slashes and digits are kept.
TEST(DefaultMqttSlug, MapsNamesToTopicLevels) {
    struct Case {
        const char* name;
        const char* slug;
    };
    const Case cases[] = {
        {"Sensors::Temp", "sensors/temp"},
        {"a.b c", "a_b_c"},
        {"x:::y", "x/_y"},
        {"::", "/"},
        {":", "_"},
        {"A-B_c/d9", "a-b_c/d9"},
        {"caf\xC3\xA9", "caf__"},  // each byte of a multi-byte character
        {"#+", "__"},              // MQTT wildcards never reach the topic
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(default_mqtt_slug(c.name), c.slug);
    }
}

// Only lower-case mqtt and mqtts are accepted, and mqtts sets the TLS flag. An absent port
// defaults to 1883 or 8883. The port is parsed strictly as u16, with '+' allowed, and everything
// after the first ':' following the scheme is the port. A trailing slash or a bracketed IPv6
// address therefore fails on the port. An empty host is accepted, and each failure is a BadValue
// naming the part that failed.
TEST(ParseBrokerUrl, SplitsSchemeHostAndPort) {
    struct Case {
        const char* url;
        std::optional<BrokerAddress> address;
        const char* error;
    };
    const Case cases[] = {
        {"mqtt://127.0.0.1:1883", BrokerAddress{"127.0.0.1", 1883, false}, ""},
        {"mqtt://h", BrokerAddress{"h", 1883, false}, ""},
        {"mqtts://h", BrokerAddress{"h", 8883, true}, ""},
        {"mqtts://h:+1", BrokerAddress{"h", 1, true}, ""},
        {"mqtt://:1", BrokerAddress{"", 1, false}, ""},
        {"mqtt://", BrokerAddress{"", 1883, false}, ""},
        {"h:1883", std::nullopt, "bad value for broker_url: h:1883"},
        {"tcp://h:1", std::nullopt, "bad value for broker_url.scheme: tcp"},
        {"MQTT://h", std::nullopt, "bad value for broker_url.scheme: MQTT"},
        {"mqtt://h:99999", std::nullopt, "bad value for broker_url.port: 99999"},
        {"mqtt://h:", std::nullopt, "bad value for broker_url.port: "},
        {"mqtt://h:1883/", std::nullopt, "bad value for broker_url.port: 1883/"},
        {"mqtt://[::1]:1883", std::nullopt, "bad value for broker_url.port: :1]:1883"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto got = parse_broker_url(c.url);
        if (c.address) {
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_EQ(*got, *c.address);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind, ConfigError::Kind::BadValue);
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
}

// These keys fail the load instead of falling back. session_expiry_secs takes the full u32 range,
// and receive_maximum rejects 0 and 65536. The reconnect maximum may not be below the minimum. The
// minimum delay and the queue limits have lower bounds, so 5 ms, 0 messages, 100 bytes and a route
// limit of 1023 bytes all fail. The default byte limit 8u << 20 is 8 MiB.
TEST(DaemonConfig, ReconnectQueueAndFlowControlSettingsAreCheckedNumbers) {
    const DaemonConfig d = DaemonConfig::default_for_dev();
    EXPECT_EQ(d.session_expiry_secs, 300u);
    EXPECT_EQ(d.receive_maximum, 256u);
    EXPECT_EQ(d.reconnect_min_delay_ms, 500u);
    EXPECT_EQ(d.reconnect_max_delay_ms, 30000u);
    EXPECT_EQ(d.queue_max_messages, 4096u);
    EXPECT_EQ(d.queue_max_bytes, 8u << 20);
    EXPECT_TRUE(d.route_metrics);
    struct Case {
        const char* text;
        const char* error;  // empty: loads
    };
    const Case cases[] = {
        {"mqtt:\n  session_expiry_secs: 4294967295\n", ""},
        {"mqtt:\n  session_expiry_secs: 4294967296\n",
         "bad value for mqtt.session_expiry_secs: 4294967296"},
        {"mqtt:\n  receive_maximum: 0\n", "bad value for mqtt.receive_maximum: 0"},
        {"mqtt:\n  receive_maximum: 65536\n", "bad value for mqtt.receive_maximum: 65536"},
        {"mqtt:\n  receive_maximum: ten\n", "bad value for mqtt.receive_maximum: ten"},
        {"mqtt:\n  reconnect:\n    min_delay_ms: 5\n", "bad value for mqtt.reconnect.min_delay_ms: 5"},
        {"mqtt:\n  reconnect:\n    min_delay_ms: 2000\n    max_delay_ms: 1000\n",
         "bad value for mqtt.reconnect.max_delay_ms: 1000"},
        {"forwarding:\n  queue_max_messages: 0\n", "bad value for forwarding.queue_max_messages: 0"},
        {"forwarding:\n  queue_max_bytes: 100\n", "bad value for forwarding.queue_max_bytes: 100"},
        {"topics:\n  - dds_name: T\n    qos:\n      history:\n        kind: all\n",
         "bad value for topics[].qos.history.kind: all"},
        {"topics:\n  - dds_name: T\n    queue:\n      max_messages: -1\n",
         "bad value for topics[].queue.max_messages: -1"},
        {"topics:\n  - dds_name: T\n    queue:\n      max_bytes: 1023\n",
         "bad value for topics[].queue.max_bytes: 1023"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = DaemonConfig::load_from_str(c.text);
        // An empty error text marks a case that must load.
        if (*c.error == 0) {
            EXPECT_TRUE(got.has_value()) << got.error().message();
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
}

// enabled follows the boolean rules, and a scalar dds_graph is ignored. A trailing '/' is removed
// from the prefix before it is checked, so "/" becomes empty and fails, with the error showing the
// trimmed value. Prefixes containing MQTT wildcards fail.
TEST(DaemonConfig, DdsGraphIsOffByDefaultAndItsPrefixIsATopicName) {
    const DaemonConfig d = DaemonConfig::default_for_dev();
    EXPECT_FALSE(d.graph_enabled);
    EXPECT_EQ(d.graph_topic_prefix, "halvora/graph");
    struct Case {
        const char* text;
        bool enabled;
        const char* prefix;  // nullptr: the load fails with `error`
        const char* error;
    };
    const Case cases[] = {
        {"dds_graph:\n  enabled: true\n", true, "halvora/graph", ""},
        {"dds_graph:\n  enabled: yes\n  topic_prefix: plant/dds/\n", true, "plant/dds", ""},
        {"dds_graph:\n  topic_prefix: g\n", false, "g", ""},
        {"dds_graph: on\n", false, "halvora/graph", ""},
        {"dds_graph:\n  topic_prefix: a/+/b\n", false, nullptr,
         "bad value for dds_graph.topic_prefix: a/+/b"},
        {"dds_graph:\n  topic_prefix: \"graph/#\"\n", false, nullptr,
         "bad value for dds_graph.topic_prefix: graph/#"},
        {"dds_graph:\n  topic_prefix: /\n", false, nullptr,
         "bad value for dds_graph.topic_prefix: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.prefix == nullptr) {
            EXPECT_EQ(load_error(c.text), c.error);
            continue;
        }
        const DaemonConfig got = load_ok(c.text);
        EXPECT_EQ(got.graph_enabled, c.enabled);
        EXPECT_EQ(got.graph_topic_prefix, c.prefix);
    }
}

TEST(DaemonConfig, RouteTemplatesMetadataAndScaleOut) {
    const DaemonConfig d = DaemonConfig::default_for_dev();
    EXPECT_EQ(d.share_group, "");
    EXPECT_EQ(d.scale_instance, 0u);
    EXPECT_EQ(d.scale_instances, 1u);
    const TopicConfig plain = load_ok("topics:\n  - dds_name: T\n").topics.at(0);
    EXPECT_FALSE(plain.source_properties);
    EXPECT_FALSE(plain.message_expiry_secs.has_value());
    EXPECT_FALSE(plain.expiry_from_lifespan);
    EXPECT_FALSE(plain.clear_retained);
    EXPECT_EQ(plain.dds_partition, "");

    // In route names and partitions, {N} refers to the Nth wildcard of the MQTT filter, counted
    // from 1. An inbound route may name only some wildcards, as route 0 names {1} of two while its
    // partition names {2}. message_expiry_secs takes either a number, which sets the optional
    // value, or lifespan, which sets expiry_from_lifespan instead.
    const DaemonConfig c = load_ok(
        "scale_out:\n  group: bridges\n  instance: 1\n  instances: 3\n"
        "topics:\n"
        "  - dds_name: robot_{1}_pose\n    direction: in\n"
        "    dds_partition: site_{2}\n    mqtt_topic: \"robots/+/pose/+\"\n"
        "    metadata:\n      partition_property: zone\n      key_property: dds-key\n"
        "  - dds_name: Pose\n    direction: out\n    metadata:\n      source_properties: yes\n"
        "      content_type: application/cdr\n      message_expiry_secs: lifespan\n"
        "    lifecycle:\n      clear_retained: true\n"
        "  - dds_name: Temp\n    metadata:\n      message_expiry_secs: 60\n");
    EXPECT_EQ(c.share_group, "bridges");
    EXPECT_EQ(c.scale_instance, 1u);
    EXPECT_EQ(c.scale_instances, 3u);
    ASSERT_EQ(c.topics.size(), 3u);
    EXPECT_EQ(c.topics[0].dds_partition, "site_{2}");
    EXPECT_EQ(c.topics[0].partition_property, "zone");
    EXPECT_EQ(c.topics[0].key_property, "dds-key");
    EXPECT_TRUE(c.topics[1].source_properties);
    EXPECT_EQ(c.topics[1].content_type, "application/cdr");
    EXPECT_TRUE(c.topics[1].expiry_from_lifespan);
    EXPECT_TRUE(c.topics[1].clear_retained);
    EXPECT_EQ(c.topics[2].message_expiry_secs, std::optional<std::uint32_t>(60));

    // The key kind: empty and "auto" follow the peers, "none" is keyless, members make it keyed.
    EXPECT_EQ(plain.key, "");
    // "auto" is stored as "", the same as an absent key, while "none" and member lists are kept as
    // written.
    const DaemonConfig keys = load_ok(
        "topics:\n  - dds_name: A\n    key: auto\n  - dds_name: B\n    key: none\n"
        "  - dds_name: C\n    key: \"id, site.zone\"\n");
    EXPECT_EQ(keys.topics.at(0).key, "");
    EXPECT_EQ(keys.topics.at(1).key, "none");
    EXPECT_EQ(keys.topics.at(2).key, "id, site.zone");

    struct Case {
        const char* text;
        const char* error;
    };
    // '#' must end the filter, each reference needs a matching wildcard, and a '{' must open a
    // reference. A route towards MQTT (out here) must reference every wildcard in its DDS name. An
    // expiry of 0, a trailing comma or ';' in the key list, and key_property with key none all
    // fail. scale_out needs a non-empty group without '/', at least one instance, and an instance
    // index below the count.
    const Case cases[] = {
        {"topics:\n  - dds_name: r_{1}\n    mqtt_topic: \"r/+/#/x\"\n    direction: in\n",
         "bad value for topics[].mqtt_topic: r/+/#/x ('#' must be the last level)"},
        {"topics:\n  - dds_name: r_{2}\n    mqtt_topic: \"r/+\"\n    direction: in\n",
         "bad value for topics[].dds_name: r_{2} ({2} names no wildcard of the MQTT filter (it has "
         "1))"},
        {"topics:\n  - dds_name: r_{1}\n    mqtt_topic: r/x\n    direction: in\n",
         "bad value for topics[].dds_name: r_{1} ({1} names no wildcard of the MQTT filter (it has "
         "0))"},
        {"topics:\n  - dds_name: r\n    dds_partition: p_{1\n    mqtt_topic: \"r/+\"\n",
         "bad value for topics[].dds_partition: p_{1 ('{' must open a reference such as {1})"},
        {"topics:\n  - dds_name: r_{1}\n    mqtt_topic: \"r/+/+\"\n    direction: out\n",
         "bad value for topics[].dds_name: r_{1} (a route towards MQTT must name every wildcard of "
         "r/+/+ in its DDS name, and only there)"},
        {"topics:\n  - dds_name: T\n    metadata:\n      message_expiry_secs: 0\n",
         "bad value for topics[].metadata.message_expiry_secs: 0"},
        {"topics:\n  - dds_name: T\n    key: \"id,\"\n", "bad value for topics[].key: id,"},
        {"topics:\n  - dds_name: T\n    key: \"id; x\"\n", "bad value for topics[].key: id; x"},
        {"topics:\n  - dds_name: T\n    key: none\n    metadata:\n      key_property: k\n",
         "bad value for topics[].metadata.key_property: k (names an instance key, but the route "
         "says key: none)"},
        {"scale_out:\n  group: a/b\n", "bad value for scale_out.group: a/b"},
        {"scale_out:\n  group: \"\"\n", "bad value for scale_out.group: "},
        {"scale_out:\n  instances: 0\n", "bad value for scale_out.instances: 0"},
        {"scale_out:\n  instance: 2\n  instances: 2\n",
         "bad value for scale_out.instance: 2 (instances are numbered from 0 to 1)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(load_error(k.text), k.error);
    }
}

TEST(DaemonConfig, AutomaticRoutes) {
    EXPECT_TRUE(DaemonConfig::default_for_dev().auto_routes.empty());
    // Automatic routes load into auto_routes and leave topics empty, and an absent direction
    // defaults to bidir as for topics.
    const DaemonConfig c = load_ok(
        "auto_routes:\n"
        "  - dds_name: \"rt/{1}\"\n    mqtt_topic: \"ros/#\"\n    direction: out\n"
        "    mqtt_qos: 1\n"
        "  - dds_name: \"cmd_{1}\"\n    mqtt_topic: \"cmd/+\"\n    direction: in\n"
        "    dds_type: Command\n"
        "  - dds_name: Status\n    mqtt_topic: plant/status\n");
    EXPECT_TRUE(c.topics.empty());
    ASSERT_EQ(c.auto_routes.size(), 3u);
    EXPECT_EQ(c.auto_routes[0].dds_name, "rt/{1}");
    EXPECT_EQ(c.auto_routes[0].mqtt_topic, "ros/#");
    EXPECT_EQ(c.auto_routes[0].mqtt_qos, 1);
    // The type comes from discovery unless one is set.
    EXPECT_EQ(c.auto_routes[0].dds_type, "");
    EXPECT_EQ(c.auto_routes[1].dds_type, "Command");
    EXPECT_EQ(c.auto_routes[2].direction, "bidir");

    struct Case {
        const char* text;
        const char* error;
    };
    // Automatic routes reject captures in the partition, partition_property, and the direction
    // word both. A missing dds_name is reported under the auto_routes[] path.
    const Case cases[] = {
        // Inbound too, the DDS name gives the MQTT topic: every wildcard must be named.
        {"auto_routes:\n  - dds_name: \"c_{1}\"\n    mqtt_topic: \"c/+/+\"\n    direction: in\n",
         "bad value for auto_routes[].dds_name: c_{1} (a route towards MQTT must name every "
         "wildcard of c/+/+ in its DDS name, and only there)"},
        {"auto_routes:\n  - dds_name: \"c_{1}\"\n    mqtt_topic: \"c/#/x\"\n",
         "bad value for auto_routes[].mqtt_topic: c/#/x ('#' must be the last level)"},
        {"auto_routes:\n  - dds_name: \"c_{1}\"\n    mqtt_topic: \"c/+\"\n    dds_partition: "
         "\"p{1}\"\n",
         "bad value for auto_routes[].dds_partition: p{1} (an automatic route takes no captures "
         "in its partition)"},
        {"auto_routes:\n  - dds_name: \"c_{1}\"\n    mqtt_topic: \"c/+\"\n    metadata:\n"
         "      partition_property: zone\n",
         "bad value for auto_routes[].metadata.partition_property: zone (an automatic route "
         "writes to the partitions its DDS readers ask for)"},
        {"auto_routes:\n  - dds_name: \"c_{1}\"\n    mqtt_topic: \"c/+\"\n    direction: both\n",
         "bad value for auto_routes[].direction: both"},
        {"auto_routes:\n  - mqtt_topic: \"c/+\"\n", "missing field: auto_routes[].dds_name"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(load_error(k.text), k.error);
    }
}
