#include "config/topic_template.hpp"

#include <algorithm>

namespace halvora::config {
namespace {

constexpr std::size_t END = std::string_view::npos;

// The level of `text` that starts at `pos`; moves `pos` past its "/", or to END after the last.
std::string_view next_level(std::string_view text, std::size_t& pos) {
    const std::size_t at = text.find('/', pos);
    const std::string_view level = text.substr(pos, at == END ? END : at - pos);
    pos = at == END ? END : at + 1;
    return level;
}

// A name template as literal pieces and references (`ref` 1-based, 0 for a literal).
struct Part {
    std::string_view text;
    std::size_t ref = 0;
};

// At most this many digits in a reference: more cannot name a capture of a sane filter, and
// the bound keeps the number from overflowing.
constexpr std::size_t MAX_REF_DIGITS = 3;

struct Parsed {
    std::vector<Part> parts;
    std::string fault;
};

Parsed parse_pattern(std::string_view pattern, std::size_t captures) {
    Parsed p;
    std::vector<bool> seen(captures + 1, false);
    std::size_t i = 0;
    while (i < pattern.size()) {
        const std::size_t brace = pattern.find_first_of("{}", i);
        if (brace == END) {
            p.parts.push_back({pattern.substr(i), 0});
            break;
        }
        if (brace > i) p.parts.push_back({pattern.substr(i, brace - i), 0});
        if (pattern[brace] == '}') {
            p.fault = "'}' outside a reference";
            return p;
        }
        const std::size_t close = pattern.find('}', brace);
        const std::string_view digits =
            close == END ? std::string_view{} : pattern.substr(brace + 1, close - brace - 1);
        if (digits.empty() || digits.size() > MAX_REF_DIGITS ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            p.fault = "'{' must open a reference such as {1}";
            return p;
        }
        std::size_t n = 0;
        for (char c : digits)
            n = n * 10 + static_cast<std::size_t>(c - '0');
        const std::string ref = "{" + std::string(digits) + "}";
        if (n == 0 || n > captures) {
            p.fault = ref + " names no wildcard of the MQTT filter (it has " +
                      std::to_string(captures) + ")";
            return p;
        }
        // The reverse mapping stays simple and fast (linear in the parts, quadratic in the
        // name at worst) only when each capture appears once.
        if (seen[n]) {
            p.fault = ref + " appears twice";
            return p;
        }
        seen[n] = true;
        p.parts.push_back({{}, n});
        i = close + 1;
    }
    return p;
}

bool contains_any(std::string_view text, std::string_view chars) {
    return text.find_first_of(chars) != END;
}

}  // namespace

std::optional<std::string> filter_fault(std::string_view filter) {
    if (filter.empty()) return "an empty topic filter";
    if (filter.find('\0') != END) return "a NUL character";
    std::size_t pos = 0;
    while (pos != END) {
        const std::string_view level = next_level(filter, pos);
        if (level.find('#') != END) {
            if (level != "#") return "'#' must be a whole level";
            if (pos != END) return "'#' must be the last level";
        }
        if (level.find('+') != END && level != "+") return "'+' must be a whole level";
    }
    return std::nullopt;
}

std::size_t wildcard_count(std::string_view filter) {
    std::size_t n = 0;
    std::size_t pos = 0;
    while (pos != END) {
        const std::string_view level = next_level(filter, pos);
        if (level == "+" || level == "#") ++n;
    }
    return n;
}

std::optional<std::vector<std::string>> capture(std::string_view filter, std::string_view topic) {
    if (filter.empty() || topic.empty()) return std::nullopt;
    if (topic.front() == '$' && (filter.front() == '+' || filter.front() == '#')) return std::nullopt;
    std::vector<std::string> out;
    std::size_t fp = 0, tp = 0;
    while (fp != END) {
        const std::string_view f = next_level(filter, fp);
        if (f == "#") {
            out.emplace_back(tp == END ? std::string_view{} : topic.substr(tp));
            return out;
        }
        if (tp == END) return std::nullopt;
        const std::string_view t = next_level(topic, tp);
        if (f == "+") {
            out.emplace_back(t);
        } else if (f != t) {
            return std::nullopt;
        }
    }
    if (tp != END) return std::nullopt;
    return out;
}

bool has_references(std::string_view pattern) { return pattern.find('{') != END; }

std::optional<std::string> pattern_fault(std::string_view pattern, std::size_t captures) {
    Parsed p = parse_pattern(pattern, captures);
    if (!p.fault.empty()) return std::move(p.fault);
    return std::nullopt;
}

bool references_all(std::string_view pattern, std::size_t captures) {
    const Parsed p = parse_pattern(pattern, captures);
    std::size_t refs = 0;
    for (const Part& part : p.parts)
        if (part.ref != 0) ++refs;
    // References are unique and within range, so counting them suffices.
    return p.fault.empty() && refs == captures;
}

std::optional<std::string> substitute(std::string_view pattern,
                                      std::span<const std::string> captures) {
    const Parsed p = parse_pattern(pattern, captures.size());
    if (!p.fault.empty()) return std::nullopt;
    std::string out;
    for (const Part& part : p.parts) {
        if (part.ref == 0) {
            out += part.text;
            continue;
        }
        const std::string& c = captures[part.ref - 1];
        if (c.empty()) return std::nullopt;
        out += c;
    }
    return out;
}

std::optional<std::vector<std::string>> capture_name(std::string_view pattern,
                                                     std::string_view name, std::size_t captures) {
    const Parsed p = parse_pattern(pattern, captures);
    if (!p.fault.empty()) return std::nullopt;
    std::vector<std::string> out(captures);
    // Each capture occurs once, so whether the parts from `i` on can match the name from `pos`
    // does not depend on what earlier parts took: a failed (i, pos) is remembered and never
    // tried again, which bounds the search by parts x name length x name length.
    const std::size_t width = name.size() + 1;
    std::vector<bool> failed((p.parts.size() + 1) * width, false);
    auto match = [&](auto& self, std::size_t i, std::size_t pos) -> bool {
        if (i == p.parts.size()) return pos == name.size();
        if (failed[i * width + pos]) return false;
        const Part& part = p.parts[i];
        if (part.ref == 0) {
            if (name.substr(pos).starts_with(part.text) && self(self, i + 1, pos + part.text.size())) {
                return true;
            }
        } else {
            for (std::size_t len = 1; pos + len <= name.size(); ++len) {
                if (self(self, i + 1, pos + len)) {
                    out[part.ref - 1] = std::string(name.substr(pos, len));
                    return true;
                }
            }
        }
        failed[i * width + pos] = true;
        return false;
    };
    if (!match(match, 0, 0)) return std::nullopt;
    return out;
}

std::optional<std::string> render_topic(std::string_view filter,
                                        std::span<const std::string> captures) {
    std::string out;
    std::size_t next = 0;
    std::size_t pos = 0;
    while (pos != END) {
        const std::string_view level = next_level(filter, pos);
        if (level == "+" || level == "#") {
            if (next >= captures.size()) return std::nullopt;
            const std::string& c = captures[next++];
            if (contains_any(c, std::string_view("+#\0", 3))) return std::nullopt;
            if (level == "+" && c.find('/') != END) return std::nullopt;
            if (level == "#" && c.empty()) {
                // "a/#" matched "a": the parent level alone.
                if (!out.empty()) out.pop_back();
                break;
            }
            out += c;
        } else {
            out += level;
        }
        if (pos != END) out += '/';
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace halvora::config
