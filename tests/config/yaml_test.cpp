/*
 * Tests the config YAML reader in four parts: `${NAME}` expansion over raw text, trimming and
 * unquoting of scalars, parsing of an indentation-based block subset into YamlNode trees, and the
 * first syntax error it reports, including how secrets are hidden and how deep nesting is bounded.
 * The helpers S, Q and M build expected trees inline. dump turns a tree into a string, so a
 * mismatch prints both shapes. nested_maps generates deep input for the depth test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "config/yaml.hpp"

using halvora::config::ConfigError;
using halvora::config::YamlNode;
namespace yaml = halvora::config::yaml;

namespace {

YamlNode S(std::string text) {
    return YamlNode::scalar(std::move(text));
}
YamlNode Q(YamlNode::Seq items) {
    return YamlNode::seq(std::move(items));
}
YamlNode M(YamlNode::Map entries) {
    return YamlNode::map(std::move(entries));
}

// Text of `levels` nested maps, the root being the first: "k:\n k:\n  k:\n ... v: 1".
std::string nested_maps(std::size_t levels) {
    // levels counts the maps down to the one holding v, each one column deeper. For levels = 3 the
    // text is "k:\n k:\n  v: 1\n".
    std::string text;
    for (std::size_t i = 0; i + 1 < levels; ++i)
        text += std::string(i, ' ') + "k:\n";
    text += std::string(levels - 1, ' ') + "v: 1\n";
    return text;
}

// A compact rendering for failure messages: scalars quoted, [seq], {map}.
std::string dump(const YamlNode& node) {
    // Any node that is neither a scalar nor a sequence is read as a map. Keys come out in the
    // map's iteration order, which the parse cases expect to be sorted.
    if (const std::string* s = node.as_scalar()) return "'" + *s + "'";
    std::string out;
    if (const YamlNode::Seq* seq = node.as_seq()) {
        out = "[";
        for (const YamlNode& item : *seq)
            out += dump(item) + ",";
        return out + "]";
    }
    out = "{";
    for (const auto& [key, value] : *node.as_map())
        out += key + ":" + dump(value) + ",";
    return out + "}";
}

}  // namespace

// unsetenv removes any inherited HV_YAML_UNSET so the default cases are deterministic. These
// settings stay in the process environment after the test.
TEST(YamlExpand, ReplacesReferencesAndCopiesEverythingElse) {
    ::setenv("HV_YAML_SET", "val", 1);
    ::setenv("HV_YAML_EMPTY", "", 1);
    ::setenv("HV_YAML_BAD", "a\xFF", 1);
    ::setenv("HV_YAML_REF", "${HV_YAML_SET}", 1);
    ::unsetenv("HV_YAML_UNSET");
    struct Case {
        const char* text;
        const char* expanded;
    };
    // Expansion works on raw text, so '#' comments are expanded too. A '$' not followed by '{' is
    // copied as-is: "$${HV_YAML_SET}" gives "$" plus "val". In "${A${HV_YAML_SET}}" the name is
    // "A${HV_YAML_SET", which is unset, so it expands to "" and the trailing "}" is copied.
    const Case cases[] = {
        {"${HV_YAML_SET}", "val"},
        {"${HV_YAML_SET:-x}", "val"},
        {"${HV_YAML_UNSET:-x}", "x"},
        {"${HV_YAML_UNSET}", ""},
        {"${HV_YAML_EMPTY:-x}", ""},  // set but empty still wins over the default
        {"${HV_YAML_EMPTY}", ""},
        {"${HV_YAML_BAD:-d}", "d"},            // not UTF-8 reads as unset
        {"${HV_YAML_REF}", "${HV_YAML_SET}"},  // substituted text is not scanned again
        {"${HV_YAML_UNSET:-a:-b}", "a:-b"},    // split at the first ":-"
        {"${HV_YAML_UNSET:-x}}", "x}"},
        {"${ HV_YAML_SET :-d}", "d"},  // the name is not trimmed
        {"${}", ""},
        {"${:-d}", "d"},
        {"$", "$"},
        {"a$", "a$"},
        {"$x", "$x"},
        {"${", "${"},
        {"${HV_YAML_SET", "${HV_YAML_SET"},
        {"$${HV_YAML_SET}", "$val"},
        {"${A${HV_YAML_SET}}", "}"},  // the reference ends at the first '}'
        {"k: v # ${HV_YAML_SET}", "k: v # val"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(yaml::expand_env_vars(c.text), c.expanded);
    }
    // A NUL inside the name cannot name a variable: the default applies, never HV_YAML_SET.
    EXPECT_EQ(yaml::expand_env_vars(std::string_view("${HV_YAML_SET\0x:-d}", 19)), "d");
}

// Surrounding whitespace is trimmed. Then one pair of quotes is removed, but only when both ends
// hold the same quote and the text is longer than one character. So "''x''" keeps its inner pair,
// and "'a\"" is left unchanged.
TEST(YamlUnquote, TrimsAndStripsOneMatchingPair) {
    struct Case {
        const char* text;
        const char* unquoted;
    };
    const Case cases[] = {
        {"  'a b'  ", "a b"}, {"\"x\"", "x"},       {"\"\"", ""}, {"'", "'"},
        {"'a\"", "'a\""},     {"'a", "'a"},         {"a'", "a'"}, {"\"a\"b\"", "a\"b"},
        {"''x''", "'x'"},     {" plain ", "plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(yaml::unquote(c.text), c.unquoted);
    }
}

// The root is always a map, and empty text gives an empty one. Keys are split at the first colon
// and are not unquoted. So "A::B:" yields key "A" and value ":B:", and 'a:b' inside a sequence
// item becomes the map {"'a": "b'"}.
TEST(YamlParse, ReadsTheBlockSubset) {
    struct Case {
        const char* name;
        const char* text;
        YamlNode expected;
    };
    const Case cases[] = {
        {"empty text", "", M({})},
        {"comments and blank lines", "# only a comment\n\n   \n\t\n", M({})},
        {"scalars, sorted keys", "b: two\na: 1\n", M({{"a", S("1")}, {"b", S("two")}})},
        {"only the first colon splits", "broker_url: mqtt://h:1883",
         M({{"broker_url", S("mqtt://h:1883")}})},
        {"hash inside quotes is kept", "k: 'q#x'  # c", M({{"k", S("q#x")}})},
        {"hash right after a value cuts it", "k: v#c", M({{"k", S("v")}})},
        {"quotes stripped", "k: \"a b\"", M({{"k", S("a b")}})},
        {"one-sided quotes kept", "a: 'x\nb: x\"", M({{"a", S("'x")}, {"b", S("x\"")}})},
        {"keys are not unquoted", "'q': v", M({{"'q'", S("v")}})},
        {"a key ends at the first colon, even in a type name", "A::B:\n", M({{"A", S(":B:")}})},
        {"empty value", "k:\nj: 1", M({{"j", S("1")}, {"k", S("")}})},
        {"repeated key keeps the last", "k: 1\nk: 2", M({{"k", S("2")}})},
        {"tab is no indentation", "a: 1\n\tb: 2", M({{"a", S("1")}, {"b", S("2")}})},
        {"carriage returns and unicode spaces trimmed", "a: x\r\nb: y\xC2\xA0\r\n",
         M({{"a", S("x")}, {"b", S("y")}})},
        {"nested maps", "m:\n  a: 1\n  n:\n    b: 2\nz: 3",
         M({{"m", M({{"a", S("1")}, {"n", M({{"b", S("2")}})}})}, {"z", S("3")}})},
        {"sequence of scalars", "s:\n  - a\n  - 'b'\n  -\nt: 1",
         M({{"s", Q({S("a"), S("b"), S("")})}, {"t", S("1")}})},
        {"two items with the same keys stay apart", "s:\n  - x: 1\n    y: 2\n  - x: 3\n    y: 4",
         M({{"s", Q({M({{"x", S("1")}, {"y", S("2")}}), M({{"x", S("3")}, {"y", S("4")}})})}})},
        {"colon in a sequence item makes a map", "s:\n  - mqtt://h:1883\n  - 'a:b'",
         M({{"s", Q({M({{"mqtt", S("//h:1883")}}), M({{"'a", S("b'")}})})}})},
        {"lone dash opens a map", "s:\n  -\n    a: 1\n    b: 2",
         M({{"s", Q({M({{"a", S("1")}, {"b", S("2")}})})}})},
        {"nested block inside a sequence item", "s:\n  - a:\n      - 1\n    b:\n      c: 2",
         M({{"s", Q({M({{"a", Q({S("1")})}, {"b", M({{"c", S("2")}})}})})}})},
        {"item entry at the item's own column is not nested", "s:\n  - a:\n    b: 1",
         M({{"s", Q({M({{"a", S("")}, {"b", S("1")}})})}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = yaml::parse(c.text);
        // error() appears only in the streamed failure message, so it is read only when parsing
        // failed.
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
        // Comparing dumps shows both trees in full when a case fails.
        EXPECT_EQ(dump(*parsed), dump(c.expected));
    }
}

// Parsing stops at the first bad line, and the message quotes that line after trimming, as with
// "b\t" shown as "b". A misindented value under a key such as password, or any entry under
// sasl_users, shows "key: <redacted>". A colon-less line inside such a block is hidden entirely.
TEST(YamlParse, ReportsTheFirstSyntaxError) {
    struct Case {
        const char* name;
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"sequence not deeper than its key", "topics:\n- dds_name: a",
         "syntax: unexpected seq marker in map"},
        {"nested sequence not deeper than its key", "a:\n  s:\n  - x\n",
         "syntax: unexpected seq marker in map"},
        {"lone dash in a map", "-", "syntax: unexpected seq marker in map"},
        {"indented first line", " a: 1", "syntax: unexpected indent at: a: 1"},
        {"indented after a scalar", "a: 1\n  b: 2", "syntax: unexpected indent at: b: 2"},
        {"map line deeper after a sequence", "a:\n  - x\n    b: 1",
         "syntax: unexpected indent at: b: 1"},
        {"no colon at the root", "a", "syntax: no colon in: a"},
        {"no colon nested", "a:\n  b\t", "syntax: no colon in: b"},
        {"sequence item deeper than the first", "a:\n  - x\n   - y", "syntax: seq misindent"},
        {"dash glued to the item", "a:\n  - x\n  -y", "syntax: malformed seq item"},
        {"item continuation without colon", "a:\n  - x: 1\n    y", "syntax: seq map missing colon"},
        {"lone dash as item continuation", "a:\n  - x: 1\n    -", "syntax: seq map missing colon"},
        {"error after valid lines", "a: 1\nb:\n  c: 2\n  d", "syntax: no colon in: d"},
        // Quoted lines never show a secret value.
        {"misindented password", "mqtt:\n  a: 1\n    password: s3cret",
         "syntax: unexpected indent at: password: <redacted>"},
        {"misindented sasl user", "auth:\n  sasl_users:\n    alice: pa\n      bob: pb",
         "syntax: unexpected indent at: bob: <redacted>"},
        {"sasl user without colon", "auth:\n  sasl_users:\n    alice pa",
         "syntax: no colon in: <redacted>"},
        {"token block without colon", "auth:\n  bearer_token:\n    tok",
         "syntax: no colon in: <redacted>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = yaml::parse(c.text);
        ASSERT_FALSE(parsed.has_value());
        // The kind is checked apart from the text, since callers can branch on it.
        EXPECT_EQ(parsed.error().kind, ConfigError::Kind::Syntax);
        EXPECT_EQ(parsed.error().message(), c.message);
    }
}

// Each nested block costs a stack frame in the reader, so the depth is bounded; a file of a
// few kilobytes with a staircase of indentation must not exhaust the stack.
TEST(YamlParse, BoundsNestingDepth) {
    // Exactly MAX_NESTING maps still parse. MAX_NESTING - 1 steps down through "k" reach the
    // innermost map, which holds v.
    auto ok = yaml::parse(nested_maps(yaml::MAX_NESTING));
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    const YamlNode* node = &*ok;
    for (std::size_t i = 1; i < yaml::MAX_NESTING; ++i)
        node = node->find("k");
    ASSERT_NE(node, nullptr);
    ASSERT_NE(node->find("v"), nullptr);
    EXPECT_EQ(*node->find("v"), YamlNode::scalar("1"));

    // One level more fails, and the error names the line that first goes too deep, here the v
    // line.
    auto deep = yaml::parse(nested_maps(yaml::MAX_NESTING + 1));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().message(), "syntax: nesting too deep at: v: 1");

    // Lone dashes open maps too: "s:\n -\n  s:\n   -\n ..." alternates sequences and maps.
    std::string dashes;
    // Each round adds a sequence under "s" and a map opened by a lone dash, so depth grows by two
    // per round. The limit may be hit on an "s:" or "-" line, so only the message prefix is
    // checked.
    for (std::size_t i = 0; i < 200; ++i) {
        dashes += std::string(2 * i, ' ') + "s:\n" + std::string(2 * i + 1, ' ') + "-\n";
    }
    dashes += std::string(400, ' ') + "v: 1\n";
    auto stairs = yaml::parse(dashes);
    ASSERT_FALSE(stairs.has_value());
    EXPECT_EQ(stairs.error().message().rfind("syntax: nesting too deep at: ", 0), 0u);
}
