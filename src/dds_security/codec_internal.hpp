#pragma once
// Little-endian CDR helpers shared by the token and generic-message codecs, and the saturating
// counters of the endpoints. Private to the module.
//
// Both codecs need their own error texts for every way a field can run short, so they read
// through this cursor (common::ByteReader plus CDR alignment) rather than the cdr buffers, whose
// errors carry no field names: each read reports a plain "short" and the caller names the field.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "common/byte_order.hpp"
#include "common/bytes.hpp"
#include "rtps/types.hpp"

namespace halvora::dds_security::detail {

// Padding that brings `pos` to a multiple of `align` (a power of two).
constexpr std::size_t padding_to(std::size_t pos, std::size_t align) {
    return (align - (pos & (align - 1))) & (align - 1);
}

class Cursor {
  public:
    explicit Cursor(common::ByteView data) : reader_(data, std::endian::little) {}

    std::size_t position() const { return reader_.position(); }
    std::size_t remaining() const { return reader_.remaining(); }

    // Skips the padding to `align` (counted from the start of the data); false, with nothing
    // consumed, when it runs past the end.
    bool align(std::size_t align) { return reader_.skip(padding_to(reader_.position(), align)); }

    std::optional<std::uint32_t> u32() { return reader_.u32(); }
    std::optional<std::int64_t> i64() {
        auto v = reader_.u64();
        if (!v) return std::nullopt;
        return static_cast<std::int64_t>(*v);
    }
    // The next n bytes, or nothing (nothing consumed) when fewer remain.
    std::optional<common::ByteView> take(std::size_t n) { return reader_.take(n); }

  private:
    common::ByteReader reader_;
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

// Appends little-endian CDR to a buffer; alignment counts from `origin` in the buffer.
class Writer {
  public:
    Writer(common::Bytes& out, std::size_t origin)
        : writer_(out, std::endian::little), out_(out), origin_(origin) {}

    void pad(std::size_t align) { writer_.zeros(padding_to(out_.size() - origin_, align)); }
    void u32(std::uint32_t v) { writer_.u32(v); }
    void i64(std::int64_t v) { writer_.u64(static_cast<std::uint64_t>(v)); }
    void bytes(common::ByteView v) { writer_.bytes(v); }
    void guid(const rtps::Guid& g) {
        writer_.bytes(g.prefix.bytes);
        writer_.bytes(g.entity_id.entity_key);
        writer_.u8(g.entity_id.entity_kind);
    }
    // u32 length (characters + 1), the characters, a 0 byte. The caller has checked the length.
    void string(std::string_view s) {
        writer_.u32(static_cast<std::uint32_t>(s.size() + 1));
        writer_.bytes(common::as_bytes(s));
        writer_.u8(0);
    }

  private:
    common::ByteWriter writer_;
    common::Bytes& out_;
    std::size_t origin_;
};

// The endpoints' diagnostic counters saturate instead of wrapping.
inline void saturating_add(std::uint64_t& n, std::uint64_t k = 1) {
    n = n > std::numeric_limits<std::uint64_t>::max() - k
            ? std::numeric_limits<std::uint64_t>::max()
            : n + k;
}

}  // namespace halvora::dds_security::detail
