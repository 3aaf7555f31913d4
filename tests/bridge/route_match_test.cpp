// Inbound routes: MQTT topic filters against received topics, most specific route first.

#include "bridge/route_match.hpp"

#include <gtest/gtest.h>

namespace halvora::bridge {
namespace {

TEST(RouteMatch, TopicFilters) {
    struct Case {
        const char* filter;
        const char* topic;
        bool matches;
    };
    const Case cases[] = {
        {"a/b", "a/b", true},       {"a/b", "a/c", false},      {"a/#", "a/b/c", true},
        {"a/#", "a", true},         {"a/#", "ab/c", false},     {"a/+", "a/b", true},
        {"a/+", "a/b/c", false},    {"+/b", "a/b", true},       {"#", "a/b", true},
        {"+", "a", true},           {"+", "a/b", false},        {"#", "$SYS/x", false},
        {"+/x", "$SYS/x", false},   {"$SYS/#", "$SYS/x", true}, {"a//b", "a//b", true},
        {"a/+/c", "a//c", true},    {"", "a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.filter) + " vs " + c.topic);
        EXPECT_EQ(topic_matches(c.filter, c.topic), c.matches);
    }
}

TEST(RouteMatch, MostSpecificFirst) {
    const std::vector<std::string> routes{"#", "a/#", "ab/#", "a/+/c", "a/b/c", "+/b/+"};
    struct Case {
        const char* topic;
        std::optional<std::size_t> route;
    };
    const Case cases[] = {
        {"a/b/c", 4},  // the exact route
        {"a/x/c", 3},  // two literal levels beat one
        {"ab/c", 2},   // "a/#" has no level boundary match here
        {"a/q", 1},    {"z", 0},
        {"q/b/r", 5},  // one literal level, "+" rather than "#"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic);
        EXPECT_EQ(best_match(routes, c.topic), c.route);
    }
    EXPECT_EQ(best_match({"a/#"}, "b"), std::nullopt);
}

}  // namespace
}  // namespace halvora::bridge
