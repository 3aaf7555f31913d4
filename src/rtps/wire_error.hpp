#pragma once
// WireError: the one error type of the RTPS codecs (value types, submessage bodies, parameter
// lists, datagrams, builtin-topic records).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace halvora::rtps {

struct WireError {
    enum class Kind : std::uint8_t {
        UnexpectedEof,             // needed, offset
        InvalidMagic,              // magic
        UnsupportedLocatorKind,    // locator_kind
        ValueOutOfRange,           // what (static text naming the field)
        UnsupportedEncapsulation,  // encapsulation
        Unsupported,               // what (static text naming the construct)
    };

    Kind kind = Kind::Unsupported;
    std::size_t needed = 0;
    std::size_t offset = 0;
    std::array<std::uint8_t, 4> magic{};
    std::int32_t locator_kind = 0;
    std::array<std::uint8_t, 2> encapsulation{};
    // Always a string literal, so the error stays trivially copyable and never allocates.
    std::string_view what;

    static constexpr WireError unexpected_eof(std::size_t needed, std::size_t offset) {
        WireError e;
        e.kind = Kind::UnexpectedEof;
        e.needed = needed;
        e.offset = offset;
        return e;
    }
    static constexpr WireError invalid_magic(std::array<std::uint8_t, 4> found) {
        WireError e;
        e.kind = Kind::InvalidMagic;
        e.magic = found;
        return e;
    }
    static constexpr WireError unsupported_locator_kind(std::int32_t value) {
        WireError e;
        e.kind = Kind::UnsupportedLocatorKind;
        e.locator_kind = value;
        return e;
    }
    static constexpr WireError value_out_of_range(std::string_view message) {
        WireError e;
        e.kind = Kind::ValueOutOfRange;
        e.what = message;
        return e;
    }
    static constexpr WireError unsupported_encapsulation(std::array<std::uint8_t, 2> found) {
        WireError e;
        e.kind = Kind::UnsupportedEncapsulation;
        e.encapsulation = found;
        return e;
    }
    static constexpr WireError unsupported(std::string_view message) {
        WireError e;
        e.kind = Kind::Unsupported;
        e.what = message;
        return e;
    }

    // Display text, for example "unexpected end of data: needed 20 bytes at offset 0",
    // "invalid magic 52 54 50 58", "unsupported locator kind 3",
    // "value out of range: ParameterList length not 4-byte aligned",
    // "unsupported encapsulation 00 09", "unsupported: DATA_FRAG with inline_qos".
    std::string message() const;

    friend bool operator==(const WireError&, const WireError&) = default;
};

template <typename T>
using WireResult = Result<T, WireError>;

}  // namespace halvora::rtps
