#pragma once
// Route templates: an MQTT topic filter whose wildcards capture text, and a DDS name (topic or
// partition) that refers to the captures as {1}, {2}, ... in the order of the wildcards. One
// route then serves many topics: "robots/+/pose" with "robot_{1}_pose" maps robots/r7/pose to
// robot_r7_pose and back.
//
// Pure functions on text; the configuration loader uses them to refuse bad templates, the
// bridge to map names at run time.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvora::config {

// Why `filter` is not an MQTT topic filter (MQTT 5 4.7.1): empty, a NUL character, "#" that is
// not the whole last level, "+" that is not a whole level. nullopt when it is well-formed.
std::optional<std::string> filter_fault(std::string_view filter);

// The number of wildcard levels ("+" and "#") of a well-formed filter.
std::size_t wildcard_count(std::string_view filter);

// The captures of `topic` matched against the well-formed `filter`, one per wildcard in order:
// "+" captures its level (possibly empty), "#" the rest of the topic, levels joined by "/"
// (empty when the topic ends at the level before it: "a/#" matches "a"). nullopt when the topic
// does not match, or is empty, or starts with "$" and the filter starts with a wildcard
// (MQTT 5 4.7.2).
std::optional<std::vector<std::string>> capture(std::string_view filter, std::string_view topic);

// Whether `pattern` contains capture references.
bool has_references(std::string_view pattern);

// Why `pattern` is not a name template over `captures` captures: a "{" that does not open a
// reference "{<n>}", a "}" outside one, a reference to 0 or beyond `captures`. nullopt when it
// is well-formed.
std::optional<std::string> pattern_fault(std::string_view pattern, std::size_t captures);

// Whether every capture 1..`captures` is referenced by the well-formed `pattern` (the reverse
// mapping, name to topic, needs them all).
bool references_all(std::string_view pattern, std::size_t captures);

// The well-formed `pattern` with its references replaced by the captures. nullopt when a
// referenced capture is missing or empty: an empty part would give one name to many sources.
std::optional<std::string> substitute(std::string_view pattern,
                                      std::span<const std::string> captures);

// The reverse of substitute: the captures that make the well-formed `pattern` give `name`, each
// non-empty, a capture referenced twice the same text both times. Of several answers the one
// with the shortest first capture, then second, ... nullopt when there is none.
std::optional<std::vector<std::string>> capture_name(std::string_view pattern,
                                                     std::string_view name, std::size_t captures);

// The topic that the well-formed `filter` gives with its wildcards replaced by `captures` (the
// reverse of capture). nullopt when a capture is missing, holds "+", "#" or NUL, or a "+"
// capture holds "/"; the topic would then not be the one the captures came from.
std::optional<std::string> render_topic(std::string_view filter,
                                        std::span<const std::string> captures);

}  // namespace halvora::config
