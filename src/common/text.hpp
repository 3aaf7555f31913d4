#pragma once
// Text helpers shared by the configuration reader and the environment parsers.
//
// White space is the Unicode White_Space set (ASCII tab, line feed, vertical tab, form feed,
// carriage return and space, plus U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000), matched on their UTF-8 encodings. Bytes that are not valid UTF-8
// are never white space, so trimming never splits a character.

#include <string>
#include <string_view>

namespace halvora::common {

// Removes leading and trailing white space.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Copies `text` with the ASCII letters case-mapped; every other byte is kept as it is.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

}  // namespace halvora::common
