/*
 * Encodes and decodes a PID_PROPERTY_LIST value. The value is a u32 count, then name/value pairs
 * as CDR strings, each with its terminating zero and padded to four bytes, then a binary sequence.
 * Encoding checks each string with check_property_string before writing it, and always ends with
 * an empty binary sequence. Decoding reads the text properties through detail::read_cdr_string,
 * which moves a shared position forward. It then checks any binary properties and skips them
 * without keeping them. read_count realigns that position to four before every count or length.
 */
#include "rtps/property_list.hpp"

#include <algorithm>

#include "rtps/builtin_topic_internal.hpp"
#include "rtps/wire_internal.hpp"

namespace halvora::rtps {

namespace {

// Rounds up to the next multiple of four, so 5 becomes 8 and 8 stays 8.
constexpr std::size_t align4(std::size_t n) {
    return (n + 3u) & ~std::size_t{3};
}

// An inner NUL would end the string early for a reader that stops at the terminator, so it is
// refused rather than written.
WireResult<void> check_property_string(const std::string& s) {
    if (s.find('\0') != std::string::npos) {
        return unexpected(
            WireError::value_out_of_range("PropertyList: string contains inner null byte"));
    }
    if (s.size() > WirePropertyList::MAX_PROPERTY_STRING_LEN) {
        return unexpected(
            WireError::value_out_of_range("PropertyList: string exceeds MAX_PROPERTY_STRING_LEN"));
    }
    return {};
}

// Aligns pos to four, clamped to the view's end so the subtraction below cannot wrap, then reads
// one u32 and moves past it. With pos 13 and a 20-byte value, pos becomes 16, the count is read
// from bytes 16..19 and pos ends at 20.
WireResult<std::size_t> read_count(common::ByteView v, std::size_t& pos, bool little_endian) {
    pos = std::min(align4(pos), v.size());
    if (v.size() - pos < 4) return unexpected(WireError::unexpected_eof(4, pos));
    const std::size_t n = detail::load_u32(v, pos, little_endian);
    pos += 4;
    return n;
}

}  // namespace

WireResult<common::Bytes> WirePropertyList::encode(bool little_endian) const {
    if (properties.size() > MAX_PROPERTIES) {
        return unexpected(WireError::value_out_of_range("PropertyList: exceeds MAX_PROPERTIES"));
    }
    common::Bytes out;
    common::ByteWriter w(out, detail::order_of(little_endian));
    w.u32(static_cast<std::uint32_t>(properties.size()));
    for (const auto& p : properties) {
        // Name, then value. Each is written as a length that counts the terminator, the text, a
        // zero byte and padding to four. An empty string is length 1 plus four more bytes, eight
        // in all, hence the 16-byte minimum per property that decode assumes.
        for (const std::string* s : {&p.name, &p.value}) {
            if (auto r = check_property_string(*s); !r) return unexpected(r.error());
            // Bounded by MAX_PROPERTY_STRING_LEN above, so the length fits.
            w.u32(static_cast<std::uint32_t>(s->size() + 1));
            w.bytes(common::as_bytes(*s));
            w.u8(0);
            detail::pad4(out);
        }
    }
    // The binary sequence's count, always zero on encode.
    w.u32(0);
    return out;
}

WireResult<WirePropertyList> WirePropertyList::decode(common::ByteView value, bool little_endian) {
    std::size_t pos = 0;
    auto count = read_count(value, pos, little_endian);
    if (!count) return unexpected(count.error());
    if (*count > MAX_PROPERTIES) {
        return unexpected(
            WireError::value_out_of_range("PropertyList: count exceeds MAX_PROPERTIES"));
    }
    WirePropertyList list;
    // Each property takes at least 16 bytes (two empty strings), which bounds the reservation.
    list.properties.reserve(std::min(*count, (value.size() - pos) / 16));
    for (std::size_t i = 0; i < *count; ++i) {
        auto name = detail::read_cdr_string(value, pos, little_endian, MAX_PROPERTY_STRING_LEN);
        if (!name) return unexpected(name.error());
        auto val = detail::read_cdr_string(value, pos, little_endian, MAX_PROPERTY_STRING_LEN);
        if (!val) return unexpected(val.error());
        list.properties.push_back(WireProperty{std::move(*name), std::move(*val)});
    }
    // Fast DDS 2.9 ends the value after the text properties, without the binary sequence
    // (DDS-Security 7.2.1); a value that simply ends there has no binary properties.
    if (align4(pos) >= value.size()) return list;
    auto binary_count = read_count(value, pos, little_endian);
    if (!binary_count) return unexpected(binary_count.error());
    if (*binary_count > MAX_PROPERTIES) {
        return unexpected(
            WireError::value_out_of_range("PropertyList: binary count exceeds MAX_PROPERTIES"));
    }
    for (std::size_t i = 0; i < *binary_count; ++i) {
        auto name = detail::read_cdr_string(value, pos, little_endian, MAX_PROPERTY_STRING_LEN);
        if (!name) return unexpected(name.error());
        // A binary property is a name string, then an octet sequence: a u32 length and that many
        // bytes, skipped here.
        auto length = read_count(value, pos, little_endian);
        if (!length) return unexpected(length.error());
        if (*length > MAX_PROPERTY_STRING_LEN) {
            return unexpected(
                WireError::value_out_of_range("PropertyList: binary value exceeds cap"));
        }
        // The check compares against the remaining bytes, so a large length cannot overflow pos;
        // read_count has left pos at or below the value's size.
        if (value.size() - pos < *length) {
            return unexpected(WireError::unexpected_eof(*length, pos));
        }
        pos += *length;
    }
    return list;
}

}  // namespace halvora::rtps
