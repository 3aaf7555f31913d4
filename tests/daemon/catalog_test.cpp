/*
 * Checks the daemon's route catalog, the bridge metric set and socket address parsing against
 * exact text. CatalogSnapshot is built from a configuration or filled directly, and render_json
 * writes it with a fixed key order and JSON escaping. LiveCatalog hands out the current snapshot
 * through current() and replaces it on each automatic route added or removed, so a pointer taken
 * earlier keeps its old content. BridgeMetrics::register_in puts nine metrics in a registry whose
 * Prometheus text is compared whole, and SocketAddr::parse is checked on accepted and rejected
 * inputs.
 */
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "bridge/bridge_metrics.hpp"
#include "daemon/catalog.hpp"
#include "platform/socket_addr.hpp"

using namespace halvora;
using namespace halvora::daemon;
using halvora::bridge::BridgeMetrics;

TEST(Catalog, RendersRoutesInConfigurationOrderWithEscapedStrings) {
    config::DaemonConfig config = config::DaemonConfig::default_for_dev();
    config::TopicConfig a;
    // The name holds a tab, a backslash, a quote and byte 0x01, one per escaping branch: the
    // expected text shows a named tab escape, a backslash before the backslash and before the
    // quote, and a u0001 escape.
    a.dds_name = "Tab\there\\\"q\x01";
    a.dds_type = "T";
    a.mqtt_topic = "x/y";
    a.direction = "bidir";
    a.reliability = "best_effort";
    a.durability = "transient_local";
    // INT32_MIN is written as -2147483647 - 1 because 2147483648 does not fit in int before the
    // minus applies; it must render as -2147483648.
    a.history_depth = -2147483647 - 1;
    a.mqtt_qos = 2;
    config::TopicConfig b = a;
    // A two-byte UTF-8 sequence must come out unchanged, not as u escapes.
    b.dds_name = "Zweite \xc3\xa9";
    b.history_depth = 5;
    config.topics = {a, b};
    const CatalogSnapshot c = CatalogSnapshot::from_config(config);
    config.topics.clear();  // the snapshot is a copy taken once
    EXPECT_EQ(c.render_json(),
              "{\"service\":\"halvora-mqtt-bridged\",\"version\":\"1.0.0-rc.6\",\"topics\":["
              "{\"dds_name\":\"Tab\\there\\\\\\\"q\\u0001\",\"dds_type\":\"T\",\"mqtt_topic\":"
              "\"x/y\",\"direction\":\"bidir\",\"qos\":{\"mqtt_qos\":2,\"reliability\":"
              "\"best_effort\",\"durability\":\"transient_local\",\"history_depth\":-2147483648}},"
              "{\"dds_name\":\"Zweite \xc3\xa9\",\"dds_type\":\"T\",\"mqtt_topic\":\"x/y\","
              "\"direction\":\"bidir\",\"qos\":{\"mqtt_qos\":2,\"reliability\":\"best_effort\","
              "\"durability\":\"transient_local\",\"history_depth\":5}}]}");
    // push_json_str appends to the buffer and keeps the '>' already in it; carriage return and
    // newline get named escapes, 0x1f a u escape, and '/' stays as it is.
    std::string buf = ">";
    push_json_str(buf, "\r\n\x1f/");
    EXPECT_EQ(buf, ">\\r\\n\\u001f/");
}

TEST(Catalog, AutomaticRoutesFollowTheConfiguredOnesAndEachChangeMakesANewSnapshot) {
    config::TopicConfig fixed;
    fixed.dds_name = "Fixed";
    fixed.dds_type = "T";
    fixed.mqtt_topic = "f";
    CatalogSnapshot initial;
    initial.routes = {fixed};
    // The configured route comes first in the rendering; automatic routes follow it.
    LiveCatalog live(initial);
    const auto before = live.current();
    config::TopicConfig found = fixed;
    found.dds_name = "rt/a";
    found.mqtt_topic = "ros/rt/a";
    found.direction = "out";
    // Same name twice with different directions: both are kept, since removing by name and
    // direction below leaves the in route.
    live.add_automatic(found);
    found.direction = "in";
    live.add_automatic(found);
    live.remove_automatic("rt/a", "out");
    // A TopicConfig with only three fields set renders mqtt_qos 0, empty reliability and
    // durability, and history_depth 0; its direction renders as bidir.
    const std::string qos =
        "\"qos\":{\"mqtt_qos\":0,\"reliability\":\"\",\"durability\":\"\",\"history_depth\":0}";
    // Only the automatic route carries "automatic":true, placed after qos; the configured route
    // has no such key.
    EXPECT_EQ(live.current()->render_json(),
              "{\"service\":\"halvora-mqtt-bridged\",\"version\":\"1.0.0-rc.6\",\"topics\":["
              "{\"dds_name\":\"Fixed\",\"dds_type\":\"T\",\"mqtt_topic\":\"f\",\"direction\":"
              "\"bidir\"," + qos + "},{\"dds_name\":\"rt/a\",\"dds_type\":\"T\",\"mqtt_topic\":"
              "\"ros/rt/a\",\"direction\":\"in\"," + qos + ",\"automatic\":true}]}");
    // A reader's snapshot stays as it was.
    EXPECT_TRUE(before->automatic.empty());
}

TEST(BridgeMetrics, NineMetricsWithTheirHelpTexts) {
    telemetry::Registry r;
    const BridgeMetrics m = BridgeMetrics::register_in(r);
    // One counter is raised by 100 and one by 1; the other seven render as 0, so every metric
    // appears even before use.
    m.bytes_in->add(100);
    m.connections_total->inc();
    EXPECT_EQ(telemetry::render_prometheus(r.snapshot()),
              "# HELP halvora_mqtt_bytes_in_total MQTT bytes received\n"
              "# TYPE halvora_mqtt_bytes_in_total counter\n"
              "halvora_mqtt_bytes_in_total 100\n"
              "# HELP halvora_mqtt_bytes_out_total MQTT bytes sent\n"
              "# TYPE halvora_mqtt_bytes_out_total counter\n"
              "halvora_mqtt_bytes_out_total 0\n"
              "# HELP halvora_mqtt_connections_active Active broker connections\n"
              "# TYPE halvora_mqtt_connections_active gauge\n"
              "halvora_mqtt_connections_active 0\n"
              "# HELP halvora_mqtt_connections_total Lifetime broker connect attempts\n"
              "# TYPE halvora_mqtt_connections_total counter\n"
              "halvora_mqtt_connections_total 1\n"
              "# HELP halvora_mqtt_dds_samples_in_total Samples written into DDS via MQTT\n"
              "# TYPE halvora_mqtt_dds_samples_in_total counter\n"
              "halvora_mqtt_dds_samples_in_total 0\n"
              "# HELP halvora_mqtt_dds_samples_out_total Samples published from DDS to MQTT\n"
              "# TYPE halvora_mqtt_dds_samples_out_total counter\n"
              "halvora_mqtt_dds_samples_out_total 0\n"
              "# HELP halvora_mqtt_errors_total Wire/codec/socket errors\n"
              "# TYPE halvora_mqtt_errors_total counter\n"
              "halvora_mqtt_errors_total 0\n"
              "# HELP halvora_mqtt_frames_in_total MQTT frames received from broker\n"
              "# TYPE halvora_mqtt_frames_in_total counter\n"
              "halvora_mqtt_frames_in_total 0\n"
              "# HELP halvora_mqtt_frames_out_total MQTT frames sent to broker\n"
              "# TYPE halvora_mqtt_frames_out_total counter\n"
              "halvora_mqtt_frames_out_total 0\n");
    // Registering again in the same registry hands out the same counters.
    EXPECT_EQ(BridgeMetrics::register_in(r).bytes_in.get(), m.bytes_in.get());
}

// An address needs a port, IPv6 must be bracketed, and to_string gives the same form back.
TEST(SocketAddr, ParsesIpv4AndBracketedIpv6Only) {
    struct Case {
        const char* text;
        const char* canonical;  // nullptr: rejected
    };
    // Rejected: no port, an empty port, 65536 past the 16-bit range, a signed port, a host name,
    // unbracketed IPv6, a bracketed address without port, and the empty string.
    const Case cases[] = {
        {"127.0.0.1:9090", "127.0.0.1:9090"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"[::1]:9100", "[::1]:9100"},
        {"[::ffff:10.0.0.1]:1", "[::ffff:10.0.0.1]:1"},
        {"127.0.0.1", nullptr},
        {"127.0.0.1:", nullptr},
        {"127.0.0.1:65536", nullptr},
        {"127.0.0.1:+80", nullptr},
        {"localhost:9090", nullptr},
        {"::1:9090", nullptr},
        {"[::1]", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto a = platform::SocketAddr::parse(c.text);
        if (c.canonical == nullptr) {
            ASSERT_FALSE(a.has_value());
            // Every rejection gives this one message, whatever part of the text failed.
            EXPECT_EQ(a.error(), "invalid socket address syntax");
        } else {
            ASSERT_TRUE(a.has_value());
            EXPECT_EQ(a->to_string(), c.canonical);
        }
    }
}
