#include "common/text.hpp"

#include <array>

namespace halvora::common {
namespace {

// UTF-8 encodings of the white-space code points above ASCII.
constexpr std::array<std::string_view, 19> WIDE_SPACES = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool is_ascii_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Length of the white-space character at the start of `text`, or 0.
std::size_t leading_space(std::string_view text) {
    if (text.empty()) return 0;
    if (is_ascii_space(text.front())) return 1;
    for (std::string_view w : WIDE_SPACES) {
        if (text.starts_with(w)) return w.size();
    }
    return 0;
}

// Length of the white-space character at the end of `text`, or 0. A UTF-8 continuation byte
// never starts a sequence, so a matching suffix is always a whole character.
std::size_t trailing_space(std::string_view text) {
    if (text.empty()) return 0;
    if (is_ascii_space(text.back())) return 1;
    for (std::string_view w : WIDE_SPACES) {
        if (text.ends_with(w)) return w.size();
    }
    return 0;
}

}  // namespace

std::string_view trim_start(std::string_view text) {
    while (std::size_t n = leading_space(text))
        text.remove_prefix(n);
    return text;
}

std::string_view trim_end(std::string_view text) {
    while (std::size_t n = trailing_space(text))
        text.remove_suffix(n);
    return text;
}

std::string_view trim(std::string_view text) {
    return trim_end(trim_start(text));
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace halvora::common
