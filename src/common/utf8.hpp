#pragma once
// UTF-8 validation shared by the decoders (CDR strings, MQTT strings) and the environment reader.

#include <string>
#include <string_view>

namespace halvora::common {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Decodes bytes as UTF-8, replacing each invalid sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace halvora::common
