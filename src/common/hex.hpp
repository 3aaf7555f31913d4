#pragma once
// Lower-case hexadecimal text of bytes, two digits per byte, in byte order, and back.

#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"

namespace halvora::common {

inline void append_hex(std::string& out, ByteView bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    for (std::uint8_t b : bytes) {
        out.push_back(HEX[b >> 4]);
        out.push_back(HEX[b & 0x0F]);
    }
}

inline std::string to_hex(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    append_hex(out, bytes);
    return out;
}

// The bytes `text` spells, two digits of either case per byte; nullopt for an odd length or
// anything that is not a hexadecimal digit.
inline std::optional<Bytes> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

}  // namespace halvora::common
