// Routes beyond one topic each: templates whose wildcards capture names both ways, MQTT 5
// properties on what goes to MQTT, and two bridges that share the work.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bridge_fixture.hpp"

namespace halvora {
namespace {

using namespace bridge_testing;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(BridgeRoutes, TemplatesMapBothWaysAndPublishesCarryTheirProperties) {
    Bridge b;
    const std::string routes =
        route("robot_{1}_pose", "robots/+/pose", "out",
              "    metadata:\n      source_properties: true\n      content_type: application/cdr\n"
              "      message_expiry_secs: 120\n") +
        route("cmd_{2}_{1}", "cmds/+/+/go", "in");
    ASSERT_TRUE(b.start(141, routes)) << (b.daemon ? b.daemon->all_text() : "no daemon");

    // DDS -> MQTT: each robot's topic is found by discovery and lands on its own MQTT topic.
    auto sub = b.mqtt_sub("robots/+/pose", 2, {"-V", "mqttv5", "-F", "%t|%C|%E|%P|%x"});
    ASSERT_TRUE(sub);
    ASSERT_TRUE(b.broker->wait_for_log("robots/+/pose", 5000ms));
    for (const std::string robot : {"r1", "r2"}) {
        b.dds({"pub", "--topic", "robot_" + robot + "_pose", "--type", "bench::Msg",
               "--wait-readers", "1", "--linger", "1"},
              hex_of("at-" + robot) + "\n");
    }
    EXPECT_EQ(sub->wait_exit(15000ms), 0) << sub->all_text() << b.daemon->all_text();
    std::map<std::string, std::string> by_topic;
    for (const std::string& line : sub->lines(Stream::out))
        by_topic[line.substr(0, line.find('|'))] = line;
    ASSERT_EQ(by_topic.size(), 2u) << sub->all_text();
    for (const std::string robot : {"r1", "r2"}) {
        const std::string line = by_topic["robots/" + robot + "/pose"];
        SCOPED_TRACE(line);
        EXPECT_TRUE(has(line, "|application/cdr|120|"));
        EXPECT_TRUE(has(line, "dds-writer:"));
        EXPECT_TRUE(has(line, "dds-sequence:1"));
        EXPECT_TRUE(has(line, "dds-source-time:"));
        EXPECT_TRUE(line.ends_with("|" + hex_of("at-" + robot)));
    }

    // MQTT -> DDS: the captures, in the order the DDS name asks for, give the DDS topic.
    auto reader = b.dds_sub("cmd_r7_north", 1);
    ASSERT_TRUE(reader);
    // The bridge's writer for the topic comes with the first message; it waits for the
    // readers discovery already told it about.
    std::this_thread::sleep_for(1000ms);
    ASSERT_TRUE(b.mqtt_pub("cmds/north/r7/go", "go!"));
    ASSERT_TRUE(b.mqtt_pub("cmds/north/r7/stop", "not a route"));
    EXPECT_EQ(reader->wait_exit(15000ms), 0) << reader->all_text() << b.daemon->all_text();
    EXPECT_EQ(reader->lines(Stream::out), (std::vector<std::string>{hex_of("go!")}));
}

TEST(BridgeRoutes, AutomaticRoutesComeAndGoWithTheirRemoteEndpoints) {
    Bridge b;
    const std::string patterns =
        "auto_routes:\n"
        "  - dds_name: \"auto/{1}\"\n    mqtt_topic: \"found/#\"\n    direction: out\n"
        "  - dds_name: \"cmd_{1}\"\n    mqtt_topic: \"orders/+\"\n    direction: in\n";
    ASSERT_TRUE(b.start(143, "", patterns)) << (b.daemon ? b.daemon->all_text() : "no daemon");
    auto catalog_has = [&](const std::string& part) {
        for (int i = 0; i < 50; ++i) {
            if (has(b.curl("/catalog"), part)) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };
    auto catalog_lacks = [&](const std::string& part) {
        for (int i = 0; i < 50; ++i) {
            if (!has(b.curl("/catalog"), part)) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };

    // DDS -> MQTT: a writer on a topic that fits brings a route with its type; it goes with
    // the writer.
    auto sub = b.mqtt_sub("found/#", 1, {"-F", "%t %x"});
    ASSERT_TRUE(sub);
    ASSERT_TRUE(b.broker->wait_for_log("found/#", 5000ms));
    auto writer = PeerProcess::start(
        {bin("halvora-dds"), "pub", "--topic", "auto/a/b", "--type", "bench::Msg", "--domain",
         "143", "--wait-readers", "1", "--linger", "3"},
        hex_of("found it") + "\n");
    ASSERT_TRUE(writer);
    EXPECT_EQ(sub->wait_exit(15000ms), 0) << sub->all_text() << b.daemon->all_text();
    EXPECT_EQ(sub->lines(Stream::out),
              (std::vector<std::string>{"found/a/b " + hex_of("found it")}));
    EXPECT_TRUE(catalog_has(
        "{\"dds_name\":\"auto/a/b\",\"dds_type\":\"bench::Msg\",\"mqtt_topic\":\"found/a/b\","
        "\"direction\":\"out\""));
    EXPECT_EQ(writer->wait_exit(15000ms), 0) << writer->all_text();
    EXPECT_TRUE(b.daemon->wait_line(Stream::err,
                                    "[halvora-mqtt-bridged] stopped bridging auto/a/b to "
                                    "found/a/b: its last remote writer went",
                                    10000ms))
        << b.daemon->all_text();
    EXPECT_TRUE(catalog_lacks("auto/a/b"));

    // MQTT -> DDS: a reader on a topic that fits brings the subscription and a writer; when the
    // reader goes, the bridge unsubscribes.
    auto reader = b.dds_sub("cmd_r9", 1);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(b.broker->wait_for_log("bridge-e2e 1 orders/r9", 10000ms)) << b.daemon->all_text();
    EXPECT_TRUE(catalog_has("\"mqtt_topic\":\"orders/r9\",\"direction\":\"in\""));
    // The bridge's writer matches the reader discovery told it about.
    std::this_thread::sleep_for(1000ms);
    ASSERT_TRUE(b.mqtt_pub("orders/r9", "go!"));
    EXPECT_EQ(reader->wait_exit(15000ms), 0) << reader->all_text() << b.daemon->all_text();
    EXPECT_EQ(reader->lines(Stream::out), (std::vector<std::string>{hex_of("go!")}));
    EXPECT_TRUE(b.broker->wait_for_log("bridge-e2e orders/r9", 10000ms)) << b.daemon->all_text();
    EXPECT_TRUE(catalog_lacks("orders/r9"));
    EXPECT_EQ(b.metric("halvora_mqtt_errors_total"), 0);
}

TEST(BridgeRoutes, InstancesCrossWithTheirKeysAndADisposeClearsTheRetainedMessage) {
    Bridge b;
    const std::string routes =
        route("Lamp", "lamp/state", "out",
              "    retain: true\n    metadata:\n      source_properties: true\n"
              "    lifecycle:\n      clear_retained: true\n") +
        route("LampCmd", "lamp/cmd", "in", "    metadata:\n      key_property: dds-key\n");
    ASSERT_TRUE(b.start(144, routes)) << (b.daemon ? b.daemon->all_text() : "no daemon");
    const std::string key = "00000007000000000000000000000000";

    // DDS -> MQTT: the sample carries its key; the dispose is an empty retained message with it.
    auto sub = b.mqtt_sub("lamp/state", 2, {"-V", "mqttv5", "-F", "%P|%x"});
    ASSERT_TRUE(sub);
    ASSERT_TRUE(b.broker->wait_for_log("lamp/state", 5000ms));
    b.dds({"pub", "--topic", "Lamp", "--type", "bench::Msg", "--keyed", "--wait-readers", "1",
           "--linger", "1"},
          key + " " + hex_of("on") + "\ndispose " + key + "\n");
    EXPECT_EQ(sub->wait_exit(15000ms), 0) << sub->all_text() << b.daemon->all_text();
    const auto lines = sub->lines(Stream::out);
    ASSERT_EQ(lines.size(), 2u) << sub->all_text();
    EXPECT_TRUE(has(lines[0], "dds-key:" + key)) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("|" + hex_of("on"))) << lines[0];
    EXPECT_TRUE(has(lines[1], "dds-key:" + key)) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("|")) << lines[1];
    // Nothing retained is left for a newcomer.
    auto late = test_support::run_process({"mosquitto_sub", "-h", "127.0.0.1", "-p",
                                           std::to_string(b.broker->port()), "-t", "lamp/state",
                                           "-C", "1", "-W", "2", "--retained-only"});
    ASSERT_TRUE(late);
    EXPECT_EQ(late->out, "");

    // MQTT -> DDS: the key property names the instance; an empty message disposes it; a
    // malformed key is dropped and counted. Instances are a keyed topic's: the reader is keyed,
    // and the bridge's writer takes its kind.
    auto reader = PeerProcess::start({bin("halvora-dds"), "sub", "--topic", "LampCmd", "--type",
                                      "bench::Msg", "--domain", "144", "--count", "2",
                                      "--seconds", "15", "--lifecycle", "--keyed"});
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->wait_line(Stream::err, "matched 1", 10000ms)) << reader->all_text();
    std::this_thread::sleep_for(500ms);
    auto pub = [&](const std::string& value, std::vector<std::string> payload) {
        std::vector<std::string> argv{"mosquitto_pub", "-h", "127.0.0.1", "-p",
                                      std::to_string(b.broker->port()), "-V", "mqttv5", "-q", "1",
                                      "-t", "lamp/cmd", "-D", "publish", "user-property",
                                      "dds-key", value};
        argv.insert(argv.end(), payload.begin(), payload.end());
        auto r = test_support::run_process(argv);
        ASSERT_TRUE(r && r->exit_code == 0);
    };
    pub("not-a-key", {"-m", "lost"});
    pub(key, {"-m", "off"});
    pub(key, {"-n"});
    EXPECT_EQ(reader->wait_exit(15000ms), 0) << reader->all_text() << b.daemon->all_text();
    EXPECT_EQ(reader->lines(Stream::out),
              (std::vector<std::string>{hex_of("off"), "dispose " + key}));
    EXPECT_TRUE(has(b.curl("/metrics"),
                    "halvora_mqtt_route_dropped_total{direction=\"in\",reason=\"bad_key\","
                    "route=\"LampCmd\"} 1"));
}

}  // namespace
}  // namespace halvora

namespace halvora {
namespace {

using namespace bridge_testing;

// Lines of a DDS reader that runs for `seconds`, counted per body.
std::map<std::string, int> counts(PeerProcess& reader) {
    std::map<std::string, int> n;
    for (const std::string& line : reader.lines(Stream::out))
        ++n[line];
    return n;
}

TEST(BridgeRoutes, TwoBridgesForwardEachMessageOnceAndOneTakesOverInbound) {
    std::string routes;
    for (const char* t : {"s_a", "s_b", "s_c", "s_d", "s_e", "s_f"})
        routes += route(t, std::string("shard/") + t, "out");
    routes += route("s_in", "shared/in/#", "in");
    routes += route("s_bi", "shared/bi", "bidir");
    // Without a session that outlives the connection, a stopped bridge's share of the shared
    // subscription goes to the others at once instead of waiting for it at the broker.
    const std::string no_session = "  session_expiry_secs: 0\n";
    Bridge one;
    ASSERT_TRUE(one.launch(142, routes, no_session,
                           "scale_out:\n  group: pair\n  instance: 0\n  instances: 2\n"));
    ASSERT_TRUE(one.daemon->wait_line(Stream::err, "[halvora-mqtt-bridged] running", 10000ms))
        << one.daemon->all_text();
    Bridge two;
    two.client_id = "bridge-e2e-2";
    two.broker_url = "mqtt://127.0.0.1:" + std::to_string(one.broker->port());
    two.broker = nullptr;
    ASSERT_TRUE(two.launch(142, routes, no_session, "scale_out:\n  group: pair\n  instance: 1\n  instances: 2\n"));
    ASSERT_TRUE(two.daemon->wait_line(Stream::err, "[halvora-mqtt-bridged] running", 10000ms))
        << two.daemon->all_text();

    // DDS -> MQTT: each topic is forwarded by the one bridge that owns it.
    auto sub = one.mqtt_sub("shard/#", 7);  // one more than expected: ends on -W
    ASSERT_TRUE(sub);
    ASSERT_TRUE(one.broker->wait_for_log("shard/#", 5000ms));
    for (const char* t : {"s_a", "s_b", "s_c", "s_d", "s_e", "s_f"}) {
        one.dds(
            {"pub", "--topic", t, "--type", "bench::Msg", "--wait-readers", "1", "--linger", "1"},
            hex_of(t) + "\n");
    }
    sub->wait_exit(25000ms);
    std::vector<std::string> got = sub->lines(Stream::out);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{hex_of("s_a"), hex_of("s_b"), hex_of("s_c"),
                                             hex_of("s_d"), hex_of("s_e"), hex_of("s_f")}));

    // MQTT -> DDS: the shared subscription gives each message to one of the two.
    auto reader = one.dds_sub("s_in", 1000, 12);
    ASSERT_TRUE(reader);
    std::this_thread::sleep_for(1500ms);  // both bridges' writers match the reader
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(one.mqtt_pub("shared/in/" + std::to_string(i % 3), "m" + std::to_string(i)));
    reader->wait_exit(20000ms);
    auto seen = counts(*reader);
    EXPECT_EQ(seen.size(), 20u) << reader->all_text();
    for (const auto& [body, n] : seen)
        EXPECT_EQ(n, 1) << body;
    // Both took a share.
    EXPECT_GT(one.metric("halvora_mqtt_dds_samples_in_total"), 0);
    EXPECT_GT(two.metric("halvora_mqtt_dds_samples_in_total"), 0);

    // A bidirectional route: what one bridge wrote into DDS is not taken back to MQTT by the
    // bridge that forwards the topic towards MQTT, so each message shows once on each side.
    auto bi_reader = one.dds_sub("s_bi", 1000, 8);
    auto bi_sub = one.mqtt_sub("shared/bi", 11);  // one more than expected: ends on -W
    ASSERT_TRUE(bi_reader && bi_sub);
    ASSERT_TRUE(one.broker->wait_for_log("shared/bi", 5000ms));
    std::this_thread::sleep_for(1500ms);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(one.mqtt_pub("shared/bi", "bi" + std::to_string(i)));
    bi_reader->wait_exit(15000ms);
    bi_sub->wait_exit(25000ms);
    EXPECT_EQ(counts(*bi_reader).size(), 10u) << bi_reader->all_text();
    for (const auto& [body, n] : counts(*bi_reader))
        EXPECT_EQ(n, 1) << body;
    EXPECT_EQ(bi_sub->lines(Stream::out).size(), 10u) << bi_sub->all_text();

    // One bridge stops: the other takes every inbound message.
    EXPECT_EQ(one.daemon->stop(10000ms), 0);
    auto after = two.dds_sub("s_in", 1000, 8);
    ASSERT_TRUE(after);
    std::this_thread::sleep_for(1500ms);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(one.mqtt_pub("shared/in/x", "late" + std::to_string(i)));
    after->wait_exit(15000ms);
    auto late = counts(*after);
    EXPECT_EQ(late.size(), 10u) << after->all_text() << two.daemon->all_text();
    for (const auto& [body, n] : late)
        EXPECT_EQ(n, 1) << body;
}

}  // namespace
}  // namespace halvora
