/*
 * Returns an environment variable's value copied into a string, or nullopt when the variable is
 * unset or not valid UTF-8.
 */
#include "platform/env.hpp"

#include <cstdlib>

#include "common/utf8.hpp"

namespace halvora::platform {

std::optional<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only use
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    if (!common::is_valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace halvora::platform
