// Route templates: MQTT filters that capture, names that refer to the captures, and the way
// back from a name to its topic.

#include "config/topic_template.hpp"

#include <gtest/gtest.h>

namespace halvora::config {
namespace {

using Caps = std::vector<std::string>;

// Each case pairs a filter with the exact message filter_fault returns, or nullptr when none is
// expected. Levels are split at '/', so "a//b" and "/" have empty levels and are still accepted.
TEST(TopicTemplate, FilterFaults) {
    struct Case {
        const char* filter;
        const char* fault;  // nullptr: well-formed
    };
    const Case cases[] = {
        {"a/b", nullptr},
        {"a/+/c", nullptr},
        {"a/#", nullptr},
        {"#", nullptr},
        {"+", nullptr},
        {"+/+", nullptr},
        {"a//b", nullptr},  // an empty level is a level
        {"/", nullptr},
        {"$SYS/#", nullptr},
        {"", "an empty topic filter"},
        {"a/#/b", "'#' must be the last level"},
        {"a/b#", "'#' must be a whole level"},
        {"#a", "'#' must be a whole level"},
        {"a/+b", "'+' must be a whole level"},
        {"a+/b", "'+' must be a whole level"},
        {"##", "'#' must be a whole level"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        const auto fault = filter_fault(c.filter);
        if (c.fault == nullptr) {
            // gtest evaluates a streamed message only when the check fails, so *fault is read only
            // when a fault is actually present.
            EXPECT_FALSE(fault.has_value()) << *fault;
        } else {
            // value_or turns an unexpected "no fault" into a comparable placeholder string instead
            // of an empty optional.
            EXPECT_EQ(fault.value_or("well-formed"), c.fault);
        }
    }
    // The explicit length 3 keeps the embedded NUL. A plain literal would end at it and test only
    // "a".
    EXPECT_EQ(filter_fault(std::string_view("a\0b", 3)).value_or(""), "a NUL character");
}

// capture yields one string per wildcard in filter order, or nullopt when the topic does not
// match. For example, "+/+/#" against "x/y/z/w" gives "x" and "y" for the two '+' levels and "z/w"
// for the rest.
TEST(TopicTemplate, CaptureFollowsTopicLevels) {
    struct Case {
        const char* filter;
        const char* topic;
        std::optional<Caps> captures;
    };
    const Case cases[] = {
        {"robots/+/pose", "robots/r7/pose", Caps{"r7"}},
        {"robots/+/pose", "robots/r7/pose/x", std::nullopt},
        {"robots/+/pose", "robots/pose", std::nullopt},
        {"robots/+/pose", "robots//pose", Caps{""}},  // an empty level is captured empty
        {"a/b", "a/b", Caps{}},
        {"a/b", "a/c", std::nullopt},
        {"a/#", "a/b/c", Caps{"b/c"}},
        {"a/#", "a", Caps{""}},  // "#" includes the parent level
        {"a/#", "a/", Caps{""}},
        {"a/#", "ab/c", std::nullopt},  // levels, not text prefixes
        {"+/+/#", "x/y/z/w", Caps{"x", "y", "z/w"}},
        {"+/+/#", "x", std::nullopt},
        {"#", "a/b", Caps{"a/b"}},
        {"#", "$SYS/x", std::nullopt},  // wildcards first do not match $ topics
        {"+/x", "$SYS/x", std::nullopt},
        {"$SYS/+", "$SYS/x", Caps{"x"}},
        {"a/+", "a/$x", Caps{"$x"}},  // "$" matters in the first level only
        {"+", "/", std::nullopt},
        {"+/+", "/", Caps{"", ""}},
        {"a/+", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.filter) + " vs " + c.topic);
        // Optionals keep "matched with no captures" (Caps{}, as for "a/b") apart from "no match"
        // (nullopt).
        EXPECT_EQ(capture(c.filter, c.topic), c.captures);
    }
}

// References are 1-based {n}, each used at most once, and n must be at most the filter's wildcard
// count. "{1000}" is reported as a malformed reference rather than an out-of-range one.
TEST(TopicTemplate, PatternFaults) {
    struct Case {
        const char* pattern;
        std::size_t captures;
        const char* fault;
    };
    const Case cases[] = {
        {"robot_{1}_pose", 1, nullptr},
        {"{2}.{1}", 2, nullptr},
        {"plain", 0, nullptr},
        {"robot_{2}", 1, "{2} names no wildcard of the MQTT filter (it has 1)"},
        {"robot_{0}", 1, "{0} names no wildcard of the MQTT filter (it has 1)"},
        {"robot_{1}", 0, "{1} names no wildcard of the MQTT filter (it has 0)"},
        {"robot_{}", 1, "'{' must open a reference such as {1}"},
        {"robot_{x}", 1, "'{' must open a reference such as {1}"},
        {"robot_{1", 1, "'{' must open a reference such as {1}"},
        {"robot_{1000}", 1, "'{' must open a reference such as {1}"},
        {"robot_1}", 1, "'}' outside a reference"},
        {"{1}_{1}", 1, "{1} appears twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        const auto fault = pattern_fault(c.pattern, c.captures);
        if (c.fault == nullptr) {
            EXPECT_FALSE(fault.has_value()) << *fault;
        } else {
            EXPECT_EQ(fault.value_or("well-formed"), c.fault);
        }
    }
    // Order is irrelevant: "{2}_{1}" covers 1 and 2, while "{2}_x" lacks {1}.
    EXPECT_TRUE(references_all("{2}_{1}", 2));
    EXPECT_FALSE(references_all("{2}_x", 2));
    // Two '+' and one '#' give 3.
    EXPECT_EQ(wildcard_count("a/+/b/+/#"), 3u);
}

// Round trip: the topic is captured by the filter, the pattern is filled to get a name, the name
// is read back with capture_name, and render_topic rebuilds the topic. Both nullopt cases have an
// empty capture, so no name is formed.
TEST(TopicTemplate, SubstituteAndBack) {
    struct Case {
        const char* filter;
        const char* pattern;
        const char* topic;
        std::optional<std::string> name;  // nullopt: the topic gives no name
    };
    const Case cases[] = {
        {"robots/+/pose", "robot_{1}_pose", "robots/r7/pose", "robot_r7_pose"},
        {"robots/+/pose", "robot_{1}_pose", "robots/a_b/pose", "robot_a_b_pose"},
        {"site/+/robot/+", "{2}@{1}", "site/north/robot/7", "7@north"},
        {"fleet/#", "fleet::{1}", "fleet/a/b", "fleet::a/b"},
        {"robots/+/pose", "robot_{1}_pose", "robots//pose", std::nullopt},  // empty capture
        {"fleet/#", "fleet::{1}", "fleet", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.filter) + " " + c.topic);
        const auto caps = capture(c.filter, c.topic);
        // Every topic here must match its filter. ASSERT stops before *caps would be read from an
        // empty optional.
        ASSERT_TRUE(caps.has_value());
        const auto name = substitute(c.pattern, *caps);
        EXPECT_EQ(name, c.name);
        if (!name) continue;
        // The way back gives the topic again.
        const auto again = capture_name(c.pattern, *name, caps->size());
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, *caps);
        EXPECT_EQ(render_topic(c.filter, *again), std::optional<std::string>(c.topic));
    }
}

// Name matching is anchored at both ends and never yields an empty capture. When a split is
// ambiguous, the earlier capture takes the fewest characters. Captures are placed by reference
// number, not by position, so "{2}-{1}" on "x-y" gives {"y", "x"}.
TEST(TopicTemplate, NameCaptureEdges) {
    struct Case {
        const char* pattern;
        const char* name;
        std::size_t captures;
        std::optional<Caps> expected;
    };
    const Case cases[] = {
        {"robot_{1}_pose", "robot_7_pose", 1, Caps{"7"}},
        {"robot_{1}_pose", "robot__pose", 1, std::nullopt},  // captures are never empty
        {"robot_{1}_pose", "robot_7_posture", 1, std::nullopt},
        {"robot_{1}_pose", "xrobot_7_pose", 1, std::nullopt},
        {"{1}_{2}", "a_b_c", 2, Caps{"a", "b_c"}},  // the shortest first capture
        {"{1}{2}", "ab", 2, Caps{"a", "b"}},
        {"{1}", "", 1, std::nullopt},
        {"{2}-{1}", "x-y", 2, Caps{"y", "x"}},
        {"exact", "exact", 0, Caps{}},
        {"exact", "exactly", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " vs " + c.name);
        EXPECT_EQ(capture_name(c.pattern, c.name, c.captures), c.expected);
    }
    // A hostile name against a pattern with many captures stays cheap (remembered failures).
    const std::string long_name(2000, '_');
    // The name holds no 'x', so every split of the 2000 underscores among five captures fails. The
    // test expects capture_name to return quickly rather than try each split again.
    EXPECT_FALSE(capture_name("{1}_{2}_{3}_{4}_{5}x", long_name, 5).has_value());
}

// render_topic writes captures back into the filter's wildcards. It refuses a '+' capture holding
// '/', wildcard characters, a NUL, or a wrong number of captures. A '#' capture may contain '/'.
// An empty '#' capture drops the "/#" level, so "fleet/#" gives "fleet", while a bare "#" with ""
// gives nullopt.
TEST(TopicTemplate, RenderRefusesCapturesThatChangeTheTopic) {
    struct Case {
        const char* filter;
        Caps captures;
        std::optional<std::string> topic;
    };
    const Case cases[] = {
        {"robots/+/pose", {"r7"}, "robots/r7/pose"},
        {"robots/+/pose", {"a/b"}, std::nullopt},  // a level of its own would appear
        {"robots/+/pose", {"a+"}, std::nullopt},
        {"robots/+/pose", {"#"}, std::nullopt},
        {"robots/+/pose", {std::string("a\0", 2)}, std::nullopt},
        {"robots/+/pose", {}, std::nullopt},
        {"fleet/#", {"a/b"}, "fleet/a/b"},
        {"fleet/#", {""}, "fleet"},
        {"#", {""}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(render_topic(c.filter, c.captures), c.topic);
    }
}

}  // namespace
}  // namespace halvora::config
