#pragma once
// The one error type of the DDS-Security message codecs: generic messages, the data holders
// (tokens) inside them, and the encapsulation check of the builtin endpoints that carry them.
//
// The encoders report the same kinds as the decoders: a value the encoder refuses is exactly
// one the decoder would refuse, so nothing we emit is turned away by our own reader. The only
// encode-only kinds are the inner NUL ones: a string holding a 0 byte reads back whole here but
// is cut short by a peer that reads CDR strings as C strings.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace halvora::dds_security {

struct MessageError {
    enum class Kind : std::uint8_t {
        // Generic messages.
        MessagePayloadExceedsCap,
        MessageTruncated,
        MessageZeroLengthString,
        MessageStringAboveCap,
        MessageMissingNul,
        MessageNonUtf8,
        MessageDataTooLong,
        // The encapsulation header in front of a generic message.
        EncapsulationTruncated,
        EncapsulationNotCdrLe,
        // Data holders.
        TokenPayloadExceedsCap,
        TokenTruncatedU32,
        TokenPropertyCountAboveCap,
        TokenBinaryPropertyCountAboveCap,
        TokenStringAboveCap,
        TokenTruncatedString,
        TokenStringMissingNul,
        TokenStringNotUtf8,
        TokenBinaryValueAboveCap,
        TokenTruncatedBinary,
        // Encode only.
        MessageStringInnerNul,
        TokenStringInnerNul,
    };

    Kind kind = Kind::MessageTruncated;

    // The fixed display text, e.g. "generic_message: truncated", "token: string exceeds cap".
    std::string_view text() const;
    std::string message() const { return std::string(text()); }

    friend bool operator==(const MessageError&, const MessageError&) = default;
};

constexpr std::string_view to_text(MessageError::Kind kind) {
    using K = MessageError::Kind;
    switch (kind) {
        case K::MessagePayloadExceedsCap:
            return "generic_message: payload exceeds DoS cap";
        case K::MessageTruncated:
            return "generic_message: truncated";
        case K::MessageZeroLengthString:
            return "generic_message: zero-length string (no NUL)";
        case K::MessageStringAboveCap:
            return "generic_message: string > cap";
        case K::MessageMissingNul:
            return "generic_message: missing terminating NUL";
        case K::MessageNonUtf8:
            return "generic_message: non-utf8";
        case K::MessageDataTooLong:
            return "generic_message: message_data sequence too long";
        case K::EncapsulationTruncated:
            return "generic_message: encapsulation-header truncated";
        case K::EncapsulationNotCdrLe:
            return "generic_message: only CDR_LE encapsulation supported";
        case K::TokenPayloadExceedsCap:
            return "token: payload exceeds DoS cap";
        case K::TokenTruncatedU32:
            return "token: truncated u32";
        case K::TokenPropertyCountAboveCap:
            return "token: property count exceeds cap";
        case K::TokenBinaryPropertyCountAboveCap:
            return "token: binary_property count exceeds cap";
        case K::TokenStringAboveCap:
            return "token: string exceeds cap";
        case K::TokenTruncatedString:
            return "token: truncated string";
        case K::TokenStringMissingNul:
            return "token: string missing trailing NUL";
        case K::TokenStringNotUtf8:
            return "token: string not UTF-8";
        case K::TokenBinaryValueAboveCap:
            return "token: binary value exceeds cap";
        case K::TokenTruncatedBinary:
            return "token: truncated binary";
        case K::MessageStringInnerNul:
            return "generic_message: string contains inner NUL";
        case K::TokenStringInnerNul:
            return "token: string contains inner NUL";
    }
    return "dds_security: unknown error";
}

inline std::string_view MessageError::text() const {
    return to_text(kind);
}

template <typename T>
using MessageResult = Result<T, MessageError>;

// The error as the failed value of any MessageResult.
inline std::unexpected<MessageError> fail(MessageError::Kind kind) {
    return std::unexpected(MessageError{kind});
}

}  // namespace halvora::dds_security
