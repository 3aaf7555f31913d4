#pragma once
// MQTT topic filters against received topics, for choosing the inbound route of a message.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvora::bridge {

// Whether `topic` matches the MQTT topic `filter` ("+" one level, "#" the rest, levels split
// at "/"). A filter starting with a wildcard does not match topics starting with "$".
bool topic_matches(std::string_view filter, std::string_view topic);

// Of `filters`, the index of the most specific one that matches `topic`: an exact filter first,
// then the one with the most literal levels, "+" before "#", then the earliest.
std::optional<std::size_t> best_match(const std::vector<std::string>& filters,
                                      std::string_view topic);

}  // namespace halvora::bridge
