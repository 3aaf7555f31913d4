#pragma once
// Little-endian CDR helpers shared by the token and generic-message codecs. Private to the
// module.
//
// Both codecs need their own error texts for every way a field can run short, so they read
// through this cursor rather than the cdr buffers: each read reports a plain "short" and the
// caller names the field.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "rtps/types.hpp"

namespace halvora::dds_security::detail {

// Padding that brings `pos` to a multiple of `align` (a power of two).
constexpr std::size_t padding_to(std::size_t pos, std::size_t align) {
    return (align - (pos & (align - 1))) & (align - 1);
}

class Cursor {
  public:
    explicit Cursor(common::ByteView data) : data_(data) {}

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return data_.size() - pos_; }

    // Skips the padding to `align`; false (nothing consumed) when it runs past the end.
    bool align(std::size_t align) {
        const std::size_t pad = padding_to(pos_, align);
        if (remaining() < pad) return false;
        pos_ += pad;
        return true;
    }

    std::optional<std::uint32_t> u32() {
        if (remaining() < 4) return std::nullopt;
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            v |= static_cast<std::uint32_t>(data_[pos_ + i]) << (8 * i);
        }
        pos_ += 4;
        return v;
    }

    std::optional<std::int64_t> i64() {
        if (remaining() < 8) return std::nullopt;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            v |= static_cast<std::uint64_t>(data_[pos_ + i]) << (8 * i);
        }
        pos_ += 8;
        return static_cast<std::int64_t>(v);
    }

    // The next n bytes; the caller has checked remaining() >= n.
    common::ByteView take(std::size_t n) {
        common::ByteView out = data_.subspan(pos_, n);
        pos_ += n;
        return out;
    }

  private:
    common::ByteView data_;
    std::size_t pos_ = 0;
};

// A GUID exactly as sent. Unlike rtps::Guid::from_bytes the entity kind is kept as it is:
// message identities are echoed back to their sender in related_message_identity and must
// match it byte for byte.
inline rtps::Guid guid_from_wire(common::ByteView b) {
    rtps::Guid g;
    std::memcpy(g.prefix.bytes.data(), b.data(), 12);
    g.entity_id.entity_key = {b[12], b[13], b[14]};
    g.entity_id.entity_kind = b[15];
    return g;
}

inline void put_guid(common::Bytes& out, const rtps::Guid& g) {
    out.insert(out.end(), g.prefix.bytes.begin(), g.prefix.bytes.end());
    out.insert(out.end(), g.entity_id.entity_key.begin(), g.entity_id.entity_key.end());
    out.push_back(g.entity_id.entity_kind);
}

inline void put_u32(common::Bytes& out, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

inline void put_i64(common::Bytes& out, std::int64_t value) {
    const auto v = static_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < 8; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

// Zero padding up to a multiple of `align`, counted from `origin`.
inline void pad(common::Bytes& out, std::size_t origin, std::size_t align) {
    out.insert(out.end(), padding_to(out.size() - origin, align), 0);
}

// u32 length (characters + 1), the characters, a 0 byte. The caller has checked the length.
inline void put_string(common::Bytes& out, std::string_view s) {
    put_u32(out, static_cast<std::uint32_t>(s.size() + 1));
    const common::ByteView chars = common::as_bytes(s);
    out.insert(out.end(), chars.begin(), chars.end());
    out.push_back(0);
}

}  // namespace halvora::dds_security::detail
