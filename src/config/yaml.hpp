#pragma once
// A reader for the block-style YAML subset of the configuration file: nested maps and
// sequences by indentation, scalars with optional quotes, and '#' comments. There are no flow
// collections, anchors, tags, multi-line scalars or document markers; such text is read as plain
// scalar text or is a syntax error.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "config/error.hpp"

namespace halvora::config {

// One node of the parsed document: a scalar (text, already unquoted), a sequence (file order)
// or a map (sorted by the bytes of its keys; a repeated key keeps the last value).
class YamlNode {
  public:
    enum class Kind : std::uint8_t { Scalar, Seq, Map };
    using Seq = std::vector<YamlNode>;
    using Map = std::map<std::string, YamlNode, std::less<>>;

    YamlNode() = default;  // the empty scalar
    static YamlNode scalar(std::string text);
    static YamlNode seq(Seq items);
    static YamlNode map(Map entries);

    Kind kind() const { return kind_; }

    // Each accessor returns nullptr when the node is of another kind.
    const std::string* as_scalar() const { return kind_ == Kind::Scalar ? &text_ : nullptr; }
    const Seq* as_seq() const { return kind_ == Kind::Seq ? &seq_ : nullptr; }
    const Map* as_map() const { return kind_ == Kind::Map ? &map_ : nullptr; }

    // The value under `key`, or nullptr when this is not a map or has no such key.
    const YamlNode* find(std::string_view key) const;

    bool operator==(const YamlNode& other) const = default;

  private:
    Kind kind_ = Kind::Scalar;
    std::string text_;
    Seq seq_;
    Map map_;
};

namespace yaml {

// Blocks may nest this deep (the root map is level 1). The configuration needs five levels;
// the limit keeps the recursive reader's stack bounded on hostile indentation.
inline constexpr std::size_t MAX_NESTING = 64;

// Replaces ${NAME} and ${NAME:-default} by the environment's value (a set, valid UTF-8 value
// wins even when empty; otherwise the default, or nothing). Substituted text is not scanned
// again; a '$' that does not start a complete reference is copied. Never fails.
std::string expand_env_vars(std::string_view text);

// Parses the document into its root map. Errors are Syntax errors: "unexpected indent at: …",
// "no colon in: …", "unexpected seq marker in map", "seq misindent", "malformed seq item",
// "seq map missing colon" and "nesting too deep at: …". The first error ends the parse. A quoted
// line shows the value of a password, bearer_token or sasl_users entry as "<redacted>".
[[nodiscard]] Result<YamlNode, ConfigError> parse(std::string_view text);

// Trims white space, then strips one pair of matching quotes (' or ") around the rest.
std::string unquote(std::string_view text);

}  // namespace yaml
}  // namespace halvora::config
