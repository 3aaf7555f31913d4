#pragma once
// The error of the configuration layer: reading the file, the YAML subset and the keys.

#include <cstdint>
#include <string>

namespace halvora::config {

struct ConfigError {
    enum class Kind : std::uint8_t { Io, Syntax, MissingField, BadValue };

    Kind kind = Kind::Io;
    // Io and Syntax: the detail text; MissingField: the field path; BadValue: the field name.
    std::string text;
    // BadValue only: the rejected value as written.
    std::string value;

    static ConfigError io(std::string detail);
    static ConfigError syntax(std::string detail);
    static ConfigError missing_field(std::string path);
    static ConfigError bad_value(std::string field, std::string rejected);

    // "io: …", "syntax: …", "missing field: <path>" or "bad value for <field>: <value>".
    std::string message() const;

    bool operator==(const ConfigError&) const = default;
};

}  // namespace halvora::config
