#pragma once
// Environment readers. An unset variable and one whose value is not valid UTF-8 are treated
// alike: both read as absent.

#include <optional>
#include <string>

namespace halvora::platform {

// Returns the variable's value, or nullopt when it is unset or not valid UTF-8.
std::optional<std::string> env_var(const char* name);

}  // namespace halvora::platform
