#pragma once
// DDS-Security DataHolder (DDS-Security 7.2.3): the token type of identities, permissions and
// handshake messages. A class id, text properties and binary properties, in CDR little-endian.
//
// The decoder takes everything from the holder's first byte to the end of the enclosing
// message and reports how much of it the holder used; every count and length is checked
// against its cap before anything is allocated and against the bytes left before it is read,
// so a hostile holder costs at most its own size in memory.
//
// Thread safety: values; distinct objects safe.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "dds_security/error.hpp"
#include "rtps/property_list.hpp"

namespace halvora::dds_security {

using rtps::WireProperty;

struct BinaryProperty {
    std::string name;
    common::Bytes value;
    friend bool operator==(const BinaryProperty&, const BinaryProperty&) = default;
};

struct DataHolder {
    // Limits of what the decoder accepts and so of what the encoder writes.
    static constexpr std::size_t MAX_PROPERTIES = 256;
    static constexpr std::size_t MAX_BINARY_PROPERTIES = 256;
    // The u32 length of a string on the wire, its terminating 0 included.
    static constexpr std::size_t MAX_STRING_LENGTH = 8192;
    static constexpr std::size_t MAX_BINARY_VALUE = 8192;
    // From the holder's first byte to the end of the message that carries it.
    static constexpr std::size_t MAX_SPAN = 65536;

    std::string class_id;
    std::vector<WireProperty> properties;
    std::vector<BinaryProperty> binary_properties;

    // The first property or binary property of that name, or nullptr.
    const WireProperty* property(std::string_view name) const;
    const BinaryProperty* binary_property(std::string_view name) const;

    friend bool operator==(const DataHolder&, const DataHolder&) = default;
};

// Identity, permissions and handshake message tokens are all data holders.
using Token = DataHolder;

namespace token {

// The encoding of a holder: class_id, then the property count and each name and value, then the
// binary property count and each name, value length and value, every u32 aligned to 4 from the
// holder's first byte, and padding to 4 after each value, so a holder ends 4-aligned.
//
// Errors, the same the decoder gives for what it would refuse: TokenPropertyCountAboveCap,
// TokenBinaryPropertyCountAboveCap, TokenStringAboveCap (a string of 8192 bytes or more),
// TokenStringNotUtf8, TokenBinaryValueAboveCap, TokenPayloadExceedsCap (more than 65536 bytes
// in all); and TokenStringInnerNul for a string holding a 0 byte.
[[nodiscard]] MessageResult<common::Bytes> encode(const DataHolder& holder);

// The same, appended to `out`, whose size must be a multiple of 4 (the holder's alignment
// origin). Returns the number of bytes appended. On error `out` is unchanged.
[[nodiscard]] MessageResult<std::size_t> encode_into(const DataHolder& holder, common::Bytes& out);

// The number of bytes encode() writes for a holder it accepts.
[[nodiscard]] MessageResult<std::size_t> encoded_size(const DataHolder& holder);

struct Decoded {
    DataHolder holder;
    std::size_t consumed = 0;
};

// Decodes one holder from the start of `bytes`, which runs from the holder's first byte to the
// end of the enclosing message. Errors: TokenPayloadExceedsCap (bytes longer than 65536),
// TokenTruncatedU32, TokenPropertyCountAboveCap, TokenBinaryPropertyCountAboveCap,
// TokenStringAboveCap, TokenTruncatedString, TokenStringMissingNul, TokenStringNotUtf8,
// TokenBinaryValueAboveCap, TokenTruncatedBinary. A string of length 0 reads as "". The padding
// after the last value is consumed when it is there and not required.
[[nodiscard]] MessageResult<Decoded> decode_consumed(common::ByteView bytes);

// A holder on its own (a parameter value of a discovery record, a plugin's token bytes):
// decode_consumed, with whatever follows the holder ignored (parameter values are padded).
[[nodiscard]] MessageResult<DataHolder> decode(common::ByteView bytes);

}  // namespace token
}  // namespace halvora::dds_security
