#pragma once
// Errors of the CDR buffers, shared by every codec built on them (XTypes TypeIdentifier,
// TypeObject and type lookup bodies, the TypeIdentifier parameter of SEDP records).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvora::cdr {

// The only encode failure: a length or count that does not fit its wire field, or a value the
// encoding cannot represent. `text` is a static message naming the field.
struct EncodeError {
    enum class Kind { ValueOutOfRange };

    Kind kind = Kind::ValueOutOfRange;
    std::string_view text;

    static EncodeError value_out_of_range(std::string_view text) {
        return EncodeError{Kind::ValueOutOfRange, text};
    }
    std::string message() const { return std::string(text); }
    friend bool operator==(const EncodeError&, const EncodeError&) = default;
};

struct DecodeError {
    enum class Kind {
        UnexpectedEof,   // needed, offset
        InvalidUtf8,     // offset
        LengthExceeded,  // announced, remaining, offset
        InvalidString,   // offset, reason
        InvalidValue,    // value: an octet or discriminator the XTypes codecs do not accept
    };

    Kind kind = Kind::UnexpectedEof;
    std::size_t needed = 0;
    std::size_t offset = 0;
    std::size_t announced = 0;
    std::size_t remaining = 0;
    std::string_view reason;
    std::uint64_t value = 0;

    static DecodeError unexpected_eof(std::size_t needed, std::size_t offset) {
        DecodeError e;
        e.kind = Kind::UnexpectedEof;
        e.needed = needed;
        e.offset = offset;
        return e;
    }
    static DecodeError invalid_utf8(std::size_t offset) {
        DecodeError e;
        e.kind = Kind::InvalidUtf8;
        e.offset = offset;
        return e;
    }
    static DecodeError length_exceeded(std::size_t announced, std::size_t remaining,
                                       std::size_t offset) {
        DecodeError e;
        e.kind = Kind::LengthExceeded;
        e.announced = announced;
        e.remaining = remaining;
        e.offset = offset;
        return e;
    }
    static DecodeError invalid_string(std::size_t offset, std::string_view reason) {
        DecodeError e;
        e.kind = Kind::InvalidString;
        e.offset = offset;
        e.reason = reason;
        return e;
    }
    static DecodeError invalid_value(std::uint64_t value) {
        DecodeError e;
        e.kind = Kind::InvalidValue;
        e.value = value;
        return e;
    }

    // One line for logs, e.g. "unexpected end of CDR data: needed 4 bytes at offset 12".
    std::string message() const;
    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

}  // namespace halvora::cdr
