/*
 * Builds configuration errors of each kind and renders them as one-line messages. The factories
 * fill `text`, plus `value` for a bad value only, and message() picks its prefix by `kind`.
 */
#include "config/error.hpp"

#include <utility>

namespace halvora::config {

ConfigError ConfigError::io(std::string detail) {
    return {Kind::Io, std::move(detail), {}};
}

ConfigError ConfigError::syntax(std::string detail) {
    return {Kind::Syntax, std::move(detail), {}};
}

ConfigError ConfigError::missing_field(std::string path) {
    return {Kind::MissingField, std::move(path), {}};
}

ConfigError ConfigError::bad_value(std::string field, std::string rejected) {
    return {Kind::BadValue, std::move(field), std::move(rejected)};
}

std::string ConfigError::message() const {
    switch (kind) {
        case Kind::Io:
            return "io: " + text;
        case Kind::Syntax:
            return "syntax: " + text;
        case Kind::MissingField:
            return "missing field: " + text;
        case Kind::BadValue:
            return "bad value for " + text + ": " + value;
    }
    // Reached only when `kind` holds none of the four enumerators, which yields an empty message.
    return {};
}

}  // namespace halvora::config
