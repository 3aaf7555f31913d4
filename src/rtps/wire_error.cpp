/*
 * Builds the display text of a WireError from the fields its kind fills.
 */
#include "rtps/wire_error.hpp"

#include <cstdio>

namespace halvora::rtps {

namespace {

std::string hex_bytes(const std::uint8_t* bytes, std::size_t n) {
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < n; ++i) {
        // buf fits an optional space, two digits and the terminator; every byte but the first gets
        // a leading space, so {0x00, 0x09} gives "00 09".
        std::snprintf(buf, sizeof buf, i == 0 ? "%02x" : " %02x", bytes[i]);
        out += buf;
    }
    return out;
}

}  // namespace

std::string WireError::message() const {
    // Each kind reads only its own fields; the rest keep their defaults and are ignored.
    switch (kind) {
        case Kind::UnexpectedEof:
            return "unexpected end of data: needed " + std::to_string(needed) +
                   " bytes at offset " + std::to_string(offset);
        case Kind::InvalidMagic:
            return "invalid magic " + hex_bytes(magic.data(), magic.size());
        case Kind::UnsupportedLocatorKind:
            return "unsupported locator kind " + std::to_string(locator_kind);
        case Kind::ValueOutOfRange:
            return "value out of range: " + std::string(what);
        case Kind::UnsupportedEncapsulation:
            return "unsupported encapsulation " +
                   hex_bytes(encapsulation.data(), encapsulation.size());
        case Kind::Unsupported:
            return "unsupported: " + std::string(what);
    }
    // Reached only when kind holds a value outside the enumerators, since every case returns.
    return "wire error";
}

}  // namespace halvora::rtps
