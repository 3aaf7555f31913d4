#pragma once
// Lower-case hexadecimal text of bytes, two digits per byte, in byte order.

#include <string>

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

}  // namespace halvora::common
