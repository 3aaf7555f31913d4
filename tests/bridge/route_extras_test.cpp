// Route extras: the properties of outbound publishes, where inbound messages of a template go,
// and how routes are split between bridges.

#include "bridge/route_extras.hpp"

#include <gtest/gtest.h>

namespace halvora::bridge {
namespace {

using namespace std::chrono_literals;
using Users = std::vector<std::pair<std::string, std::string>>;

// Only the two names are set, so every extra option keeps its default.
config::TopicConfig route(const std::string& dds_name, const std::string& mqtt_topic) {
    config::TopicConfig t;
    t.dds_name = dds_name;
    t.mqtt_topic = mqtt_topic;
    return t;
}

TEST(RouteExtras, OutboundProperties) {
    SampleFacts s;
    // The prefix bytes 1..12 followed by entity 00 00 01 03 print as
    // "0102030405060708090a0b0c00000103" in the dds-writer property.
    s.writer.prefix.bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    s.writer.entity_id = rtps::EntityId{{0, 0, 1}, 0x03};
    s.sequence_number = 42;
    // The fraction 0x80000000 is half a second, printed with nine digits as 1700000000.500000000.
    s.source_timestamp = rtps::Time{1'700'000'000, 0x80000000};  // .5 s
    const auto now = std::chrono::nanoseconds(1'700'000'001'000'000'000);  // 0.5 s later
    config::TopicConfig plain = route("T", "t");
    // A plain route wants properties only when a bridge group name is given, which adds the
    // "halvora-bridge" user property.
    EXPECT_FALSE(wants_properties(plain, ""));
    EXPECT_TRUE(wants_properties(plain, "g"));

    config::TopicConfig source = plain;
    source.source_properties = true;
    source.content_type = "application/cdr";
    source.message_expiry_secs = 60;
    auto p = outbound_properties(source, s, now, "");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->content_type, "application/cdr");
    EXPECT_EQ(p->message_expiry_secs, std::optional<std::uint32_t>(60));
    EXPECT_EQ(p->user, (Users{{"dds-writer", "0102030405060708090a0b0c00000103"},
                              {"dds-sequence", "42"},
                              {"dds-source-time", "1700000000.500000000"}}));
    // The key hash goes with the sample when the writer sent one.
    SampleFacts keyed = s;
    // When present, the key hash is appended as a fourth user property in lowercase hex.
    keyed.key_hash = rtps::KeyHash{0xde, 0xad, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xbe, 0xef};
    p = outbound_properties(source, keyed, now, "");
    ASSERT_TRUE(p.has_value());
    ASSERT_EQ(p->user.size(), 4u);
    EXPECT_EQ(p->user[3], (std::pair<std::string, std::string>{"dds-key",
                                                               "dead000000000000000000000000beef"}));

    struct Case {
        const char* name;
        std::optional<std::chrono::nanoseconds> lifespan;
        std::optional<std::uint32_t> expiry;  // of the publish
        bool published;
    };
    // The expiry is the lifespan minus the sample's age (now minus source time, 0.5 s here),
    // rounded up to whole seconds. For example, 10 s - 0.5 s = 9.5 s gives 10. An age that equals
    // or exceeds the lifespan yields no publish at all.
    const Case cases[] = {
        {"infinite lifespan: no expiry", std::nullopt, std::nullopt, true},
        {"10 s lifespan, 0.5 s gone: 9.5 s left, rounded up", 10s, 10, true},
        {"1.2 s lifespan: 0.7 s left gives 1 s", 1200ms, 1, true},
        {"exactly used up", 500ms, std::nullopt, false},
        {"long gone", 100ms, std::nullopt, false},
    };
    config::TopicConfig lifespan = plain;
    lifespan.expiry_from_lifespan = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SampleFacts f = s;
        f.lifespan = c.lifespan;
        // Without source_properties, the group name is the only user property.
        auto q = outbound_properties(lifespan, f, now, "grp");
        ASSERT_EQ(q.has_value(), c.published);
        if (!q) continue;
        EXPECT_EQ(q->message_expiry_secs, c.expiry);
        EXPECT_EQ(q->user, (Users{{"halvora-bridge", "grp"}}));
    }
}

TEST(RouteExtras, InboundTargets) {
    // The "+" level fills {1} in the DDS name, so "robots/r7/pose" goes to robot_r7_pose.
    config::TopicConfig by_name = route("robot_{1}_pose", "robots/+/pose");
    config::TopicConfig by_partition = route("Pose", "site/+/robots/#");
    // Here {1} fills the partition from the first "+" level; the levels under "#" are ignored.
    by_partition.dds_partition = "{1}";
    config::TopicConfig by_property = route("Pose", "pose");
    // The user property "zone" chooses the partition, and "default_zone" is used when the message
    // lacks it.
    by_property.partition_property = "zone";
    by_property.dds_partition = "default_zone";
    mqtt::PublishProperties zone;
    zone.user = {{"zone", "z9"}};
    struct Case {
        const char* name;
        const config::TopicConfig* route;
        const char* topic;
        const mqtt::PublishProperties* props;
        std::optional<InboundTarget> target;
    };
    const Case cases[] = {
        {"name capture", &by_name, "robots/r7/pose", nullptr, InboundTarget{"robot_r7_pose", ""}},
        {"empty level", &by_name, "robots//pose", nullptr, std::nullopt},
        {"partition capture", &by_partition, "site/north/robots/a/b", nullptr,
         InboundTarget{"Pose", "north"}},
        {"property chooses", &by_property, "pose", &zone, InboundTarget{"Pose", "z9"}},
        {"property absent", &by_property, "pose", nullptr, InboundTarget{"Pose", "default_zone"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(inbound_target(*c.route, c.topic, c.props), c.target);
    }
    // These two routes resolve each message to its own name or partition; a route with neither
    // option does not.
    EXPECT_TRUE(per_target_writers(by_name));
    EXPECT_TRUE(per_target_writers(by_property));
    EXPECT_FALSE(per_target_writers(route("Pose", "pose")));
}

TEST(RouteExtras, InboundKeys) {
    config::TopicConfig keyed = route("Pose", "pose");
    keyed.key_property = "dds-key";
    auto props = [](const char* value) {
        mqtt::PublishProperties p;
        p.user = {{"other", "x"}, {"dds-key", value}};
        return p;
    };
    // The 32 hex digits make 16 bytes, and upper-case digits are accepted too.
    const auto good = props("DEAD000000000000000000000000beef");
    const auto short_key = props("dead");
    const auto not_hex = props("zz00000000000000000000000000beef");
    mqtt::PublishProperties none;
    struct Case {
        const char* name;
        const config::TopicConfig* route;
        const mqtt::PublishProperties* props;
        std::optional<rtps::KeyHash> key;
        bool malformed;
    };
    const config::TopicConfig plain = route("Pose", "pose");
    // Only a present but bad key value is malformed. A missing property, no properties at all, or
    // a route without key_property give no key and no error.
    const Case cases[] = {
        {"either case of hex digits", &keyed, &good,
         rtps::KeyHash{0xde, 0xad, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xbe, 0xef}, false},
        {"too short", &keyed, &short_key, std::nullopt, true},
        {"not hex", &keyed, &not_hex, std::nullopt, true},
        {"message names none", &keyed, &none, std::nullopt, false},
        {"no properties at all", &keyed, nullptr, std::nullopt, false},
        {"route without key_property", &plain, &good, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const InboundKey k = inbound_key(*c.route, c.props);
        EXPECT_EQ(k.key, c.key);
        EXPECT_EQ(k.malformed, c.malformed);
    }
}

TEST(RouteExtras, OutboundTemplateTopics) {
    // The template runs in reverse: the text matching {1} becomes the "+" level. A capture that is
    // empty or contains "/" cannot fill one level and yields nothing.
    const config::TopicConfig t = route("robot_{1}_pose", "robots/+/pose");
    EXPECT_EQ(outbound_topic(t, "robot_r7_pose"), std::optional<std::string>("robots/r7/pose"));
    EXPECT_EQ(outbound_topic(t, "robot_pose"), std::nullopt);
    EXPECT_EQ(outbound_topic(t, "robot_a/b_pose"), std::nullopt);  // not one level
    EXPECT_EQ(outbound_topic(t, "Other"), std::nullopt);
}

TEST(RouteExtras, ScaleOutSplitsEveryTopicToExactlyOneBridge) {
    // For each bridge count n, each of the 200 names must have exactly one owner among indexes
    // 0..n-1, and each index must own some.
    for (std::uint32_t n : {1u, 2u, 3u, 7u}) {
        std::vector<int> per_bridge(n, 0);
        for (int i = 0; i < 200; ++i) {
            const std::string name = "topic_" + std::to_string(i);
            int owners = 0;
            for (std::uint32_t k = 0; k < n; ++k) {
                if (owns_outbound(name, k, n)) {
                    ++owners;
                    ++per_bridge[k];
                }
            }
            ASSERT_EQ(owners, 1) << name << " of " << n;
        }
        // Stable and spread: no bridge idles.
        for (int count : per_bridge)
            EXPECT_GT(count, 0);
    }
    // An empty group leaves the filter as it is; a group turns it into an MQTT shared subscription
    // under "$share/<group>/".
    EXPECT_EQ(subscription_filter("", "a/+"), "a/+");
    EXPECT_EQ(subscription_filter("bridges", "a/+"), "$share/bridges/a/+");
}

}  // namespace
}  // namespace halvora::bridge
