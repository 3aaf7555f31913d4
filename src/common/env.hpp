#pragma once
// Environment readers. An unset variable and one whose value is not valid UTF-8 are treated
// alike: both read as absent.

#include <optional>
#include <string>
#include <string_view>

namespace halvora::common {

// Returns the variable's value, or nullopt when it is unset or not valid UTF-8.
std::optional<std::string> env_var(const char* name);

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Decodes bytes as UTF-8, replacing each invalid sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace halvora::common
