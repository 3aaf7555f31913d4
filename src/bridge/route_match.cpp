/*
 * Matches MQTT topic filters against concrete topics and, when several filters match, picks the
 * most specific one to choose a message's inbound route. Both functions split text at '/' with the
 * same helper. best_match first filters with topic_matches, then ranks each filter that passes.
 */
#include "bridge/route_match.hpp"

#include <tuple>

namespace halvora::bridge {
namespace {

// Every '/' splits and empty levels are kept: "a//b" gives "a", "", "b" and "/a" gives "", "a";
// text without '/' is a single level.
std::vector<std::string_view> levels(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find('/', start);
        out.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

}  // namespace

bool topic_matches(std::string_view filter, std::string_view topic) {
    if (filter.empty() || topic.empty()) return false;
    if (!topic.empty() && topic.front() == '$' &&
        (filter.front() == '+' || filter.front() == '#')) {
        return false;
    }
    const auto f = levels(filter);
    const auto t = levels(topic);
    for (std::size_t i = 0; i < f.size(); ++i) {
        // '#' matches only as the filter's last level, and then it covers all remaining topic
        // levels, including none.
        if (f[i] == "#") return i == f.size() - 1;  // "a/#" also matches "a"
        if (i >= t.size()) return false;
        if (f[i] != "+" && f[i] != t[i]) return false;
    }
    // Without '#', the level counts must be equal: "a/+" does not match "a/b/c".
    return f.size() == t.size();
}

std::optional<std::size_t> best_match(const std::vector<std::string>& filters,
                                      std::string_view topic) {
    std::optional<std::size_t> best;
    // (exact, literal levels, no multi-level wildcard); larger is more specific.
    std::tuple<bool, std::size_t, bool> best_rank{};
    for (std::size_t i = 0; i < filters.size(); ++i) {
        if (!topic_matches(filters[i], topic)) continue;
        const auto f = levels(filters[i]);
        std::size_t literal = 0;
        bool hash = false;
        for (auto l : f) {
            if (l == "#") {
                hash = true;
            } else if (l != "+") {
                ++literal;
            }
        }
        const bool exact = filters[i] == topic;
        // Tuples compare left to right, so exactness outranks the literal count, which outranks
        // the absence of '#'. For topic "a/b", "a/+" ranks (false,1,true) and "a/#" ranks
        // (false,1,false), so "a/+" wins.
        const auto rank = std::make_tuple(exact, literal, !hash);
        // Strict greater-than keeps the earlier filter on a tie.
        if (!best || rank > best_rank) {
            best = i;
            best_rank = rank;
        }
    }
    return best;
}

}  // namespace halvora::bridge
