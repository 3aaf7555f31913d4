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
              hex("at-" + robot) + "\n");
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
        EXPECT_TRUE(line.ends_with("|" + hex("at-" + robot)));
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
    EXPECT_EQ(reader->lines(Stream::out), (std::vector<std::string>{hex("go!")}));
}

}  // namespace
}  // namespace halvora
