#include "config/yaml.hpp"

#include <utility>

#include "platform/env.hpp"
#include "common/text.hpp"

namespace halvora::config {

YamlNode YamlNode::scalar(std::string text) {
    YamlNode n;
    n.text_ = std::move(text);
    return n;
}

YamlNode YamlNode::seq(Seq items) {
    YamlNode n;
    n.kind_ = Kind::Seq;
    n.seq_ = std::move(items);
    return n;
}

YamlNode YamlNode::map(Map entries) {
    YamlNode n;
    n.kind_ = Kind::Map;
    n.map_ = std::move(entries);
    return n;
}

const YamlNode* YamlNode::find(std::string_view key) const {
    if (kind_ != Kind::Map) return nullptr;
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
}

namespace yaml {
namespace {

using common::trim;

struct Line {
    std::size_t indent;
    std::string content;  // after the indentation, without comment and trailing white space
};

// A block, and the index of the first line it did not consume.
struct Parsed {
    YamlNode node;
    std::size_t next;
};

using ParseResult = Result<Parsed, ConfigError>;

bool is_seq_marker(std::string_view content) {
    return content == "-" || content.starts_with("- ");
}

// Cuts the line at the first '#' outside quotes. A quote opens a stretch that ends at the next
// occurrence of the same character; there are no escapes.
std::string_view strip_comment(std::string_view line) {
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '#') {
            return line.substr(0, i);
        }
    }
    return line;
}

std::vector<Line> prepare_lines(std::string_view text) {
    std::vector<Line> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view raw = common::trim_end(strip_comment(text.substr(start, end - start)));
        // Only U+0020 counts as indentation; a tab stays in the content.
        std::size_t indent = raw.find_first_not_of(' ');
        if (indent != std::string_view::npos) {
            lines.push_back(Line{indent, std::string(raw.substr(indent))});
        }
        start = end + 1;
    }
    return lines;
}

// Where a block sits: its indentation, its nesting level (the root map is level 1) and whether
// its lines hold secrets.
struct Block {
    std::size_t indent;
    std::size_t depth;
    bool secret;
};

// Keys whose values are secrets, and maps whose entries' values are.
bool is_secret_key(std::string_view key) {
    return key == "password" || key == "bearer_token";
}
bool is_secret_map(std::string_view key) {
    return key == "sasl_users";
}

// Error messages quote the offending line and end up on standard error and in logs. A line that
// holds a secret, possibly put there by ${NAME} from the environment, is quoted with its value
// replaced.
std::string quote_line(std::string_view content, bool secret_block) {
    const std::size_t colon = content.find(':');
    if (colon == std::string_view::npos) {
        return secret_block ? std::string("<redacted>") : std::string(content);
    }
    if (secret_block || is_secret_key(trim(content.substr(0, colon)))) {
        return std::string(content.substr(0, colon + 1)) + " <redacted>";
    }
    return std::string(content);
}

class Parser {
  public:
    explicit Parser(std::vector<Line> lines) : lines_(std::move(lines)) {}

    ParseResult block_map(std::size_t index, Block block);
    ParseResult block_seq(std::size_t index, Block block);

  private:
    // Parses the value of the entry `key` found on line `index`. An empty value opens a nested
    // block when the next line is indented deeper than `min_indent`.
    ParseResult entry_value(std::size_t index, std::string_view key, std::string_view value_text,
                            std::size_t min_indent, Block parent);

    // Opens the block that starts on line `first`, one level below `parent`.
    Result<Block, ConfigError> nested(std::size_t first, Block parent, bool secret) const;

    std::vector<Line> lines_;
};

Result<Block, ConfigError> Parser::nested(std::size_t first, Block parent, bool secret) const {
    if (parent.depth >= MAX_NESTING) {
        return unexpected(ConfigError::syntax("nesting too deep at: " +
                                              quote_line(lines_[first].content, secret)));
    }
    return Block{lines_[first].indent, parent.depth + 1, secret};
}

ParseResult Parser::entry_value(std::size_t index, std::string_view key,
                                std::string_view value_text, std::size_t min_indent, Block parent) {
    if (!value_text.empty()) return Parsed{YamlNode::scalar(unquote(value_text)), index + 1};
    const std::size_t next = index + 1;
    if (next >= lines_.size() || lines_[next].indent <= min_indent) {
        return Parsed{YamlNode{}, next};
    }
    auto block = nested(next, parent, parent.secret || is_secret_key(key) || is_secret_map(key));
    if (!block) return unexpected(std::move(block.error()));
    if (is_seq_marker(lines_[next].content)) return block_seq(next, *block);
    return block_map(next, *block);
}

ParseResult Parser::block_map(std::size_t index, Block block) {
    YamlNode::Map map;
    while (index < lines_.size()) {
        const Line& line = lines_[index];
        if (line.indent < block.indent) break;
        if (line.indent > block.indent) {
            return unexpected(ConfigError::syntax("unexpected indent at: " +
                                                  quote_line(line.content, block.secret)));
        }
        if (is_seq_marker(line.content)) {
            return unexpected(ConfigError::syntax("unexpected seq marker in map"));
        }
        const std::string_view content = line.content;
        const std::size_t colon = content.find(':');
        if (colon == std::string_view::npos) {
            return unexpected(
                ConfigError::syntax("no colon in: " + quote_line(line.content, block.secret)));
        }
        std::string key(trim(content.substr(0, colon)));
        auto value = entry_value(index, key, trim(content.substr(colon + 1)), block.indent, block);
        if (!value) return unexpected(std::move(value.error()));
        map.insert_or_assign(std::move(key), std::move(value->node));
        index = value->next;
    }
    return Parsed{YamlNode::map(std::move(map)), index};
}

ParseResult Parser::block_seq(std::size_t index, Block block) {
    YamlNode::Seq items;
    while (index < lines_.size()) {
        const Line& line = lines_[index];
        if (line.indent < block.indent || !line.content.starts_with('-')) break;
        if (line.indent > block.indent) return unexpected(ConfigError::syntax("seq misindent"));

        if (line.content == "-") {
            const std::size_t next = index + 1;
            if (next < lines_.size() && lines_[next].indent > block.indent) {
                auto item_block = nested(next, block, block.secret);
                if (!item_block) return unexpected(std::move(item_block.error()));
                auto item = block_map(next, *item_block);
                if (!item) return unexpected(std::move(item.error()));
                items.push_back(std::move(item->node));
                index = item->next;
            } else {
                items.emplace_back();
                index = next;
            }
            continue;
        }
        if (!line.content.starts_with("- ")) {
            return unexpected(ConfigError::syntax("malformed seq item"));
        }

        const std::string_view rest = std::string_view(line.content).substr(2);
        std::size_t colon = rest.find(':');
        if (colon == std::string_view::npos) {
            items.push_back(YamlNode::scalar(unquote(rest)));
            ++index;
            continue;
        }

        // "- key: value" starts a map item; its further entries sit two columns deeper than
        // the dash, which is where the first key stands.
        const std::size_t entry_indent = block.indent + 2;
        YamlNode::Map map;
        std::string key(trim(rest.substr(0, colon)));
        auto value = entry_value(index, key, trim(rest.substr(colon + 1)), entry_indent, block);
        if (!value) return unexpected(std::move(value.error()));
        map.insert_or_assign(std::move(key), std::move(value->node));
        index = value->next;
        while (index < lines_.size() && lines_[index].indent == entry_indent &&
               !lines_[index].content.starts_with("- ")) {
            const std::string_view content = lines_[index].content;
            colon = content.find(':');
            if (colon == std::string_view::npos) {
                return unexpected(ConfigError::syntax("seq map missing colon"));
            }
            key = std::string(trim(content.substr(0, colon)));
            value = entry_value(index, key, trim(content.substr(colon + 1)), entry_indent, block);
            if (!value) return unexpected(std::move(value.error()));
            map.insert_or_assign(std::move(key), std::move(value->node));
            index = value->next;
        }
        items.push_back(YamlNode::map(std::move(map)));
    }
    return Parsed{YamlNode::seq(std::move(items)), index};
}

// The environment's value for a reference's name. A name with a NUL byte cannot name a
// variable, and the C environment would read it cut short, so it reads as unset.
std::optional<std::string> lookup_env(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    return platform::env_var(std::string(name).c_str());
}

}  // namespace

std::string expand_env_vars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    // Once no '}' follows, none will: stop looking, so that a long run of "${" stays linear.
    bool closable = true;
    while (i < text.size()) {
        if (closable && text[i] == '$' && i + 2 < text.size() && text[i + 1] == '{') {
            const std::size_t close = text.find('}', i + 2);
            closable = close != std::string_view::npos;
            if (closable) {
                std::string_view inner = text.substr(i + 2, close - (i + 2));
                std::string_view name = inner;
                std::optional<std::string_view> fallback;
                if (std::size_t sep = inner.find(":-"); sep != std::string_view::npos) {
                    name = inner.substr(0, sep);
                    fallback = inner.substr(sep + 2);
                }
                if (auto value = lookup_env(name)) {
                    out += *value;
                } else if (fallback) {
                    out += *fallback;
                }
                i = close + 1;
                continue;
            }
        }
        out += text[i];
        ++i;
    }
    return out;
}

Result<YamlNode, ConfigError> parse(std::string_view text) {
    Parser parser(prepare_lines(text));
    auto root = parser.block_map(0, Block{0, 1, false});
    if (!root) return unexpected(std::move(root.error()));
    return std::move(root->node);
}

std::string unquote(std::string_view text) {
    std::string_view t = trim(text);
    if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front()) {
        t = t.substr(1, t.size() - 2);
    }
    return std::string(t);
}

}  // namespace yaml
}  // namespace halvora::config
