#pragma once
// Helpers shared by the rtps codecs. Private to the module.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "common/byte_order.hpp"
#include "common/bytes.hpp"
#include "rtps/types.hpp"
#include "rtps/wire_error.hpp"

namespace halvora::rtps::detail {

inline std::endian order_of(bool little_endian) {
    return little_endian ? std::endian::little : std::endian::big;
}

// A common::ByteReader over one body whose failures name the bytes needed and the body offset
// they were due at. Callers check need(n) before the reads it covers; the reads themselves
// are checked again by ByteReader and come back zero if that contract is ever broken.
class Cursor {
  public:
    Cursor(common::ByteView body, bool little_endian, std::size_t offset = 0)
        : reader_(body, order_of(little_endian)), body_(body) {
        (void)reader_.skip(offset);
    }

    std::size_t position() const { return reader_.position(); }
    std::size_t remaining() const { return reader_.remaining(); }
    common::ByteView body() const { return body_; }
    common::ByteView rest() const { return reader_.rest(); }

    // Fails with UnexpectedEof (n, position) unless n bytes remain.
    WireResult<void> need(std::size_t n) const {
        if (reader_.remaining() < n) {
            return unexpected(WireError::unexpected_eof(n, reader_.position()));
        }
        return {};
    }

    std::uint16_t u16() { return reader_.u16().value_or(0); }
    std::uint32_t u32() { return reader_.u32().value_or(0); }
    std::uint64_t u64() { return reader_.u64().value_or(0); }
    std::int32_t i32() { return reader_.i32().value_or(0); }
    SequenceNumber sn() {
        std::int32_t high = i32();
        std::uint32_t low = u32();
        // Exact: high * 2^32 + low stays inside the signed 64-bit range for every input.
        return static_cast<std::int64_t>(high) * (std::int64_t{1} << 32) +
               static_cast<std::int64_t>(low);
    }
    template <std::size_t N>
    std::array<std::uint8_t, N> raw() {
        std::array<std::uint8_t, N> b{};
        if (auto v = reader_.take(N)) {
            for (std::size_t i = 0; i < N; ++i)
                b[i] = (*v)[i];
        }
        return b;
    }
    // Entity ids are never byte-swapped; their kind is normalised as they are read.
    EntityId entity_id() { return EntityId::from_wire(raw<4>()); }
    GuidPrefix guid_prefix() { return GuidPrefix{raw<12>()}; }
    Time time() {
        Time t;
        t.seconds = i32();
        t.fraction = u32();
        return t;
    }
    void skip(std::size_t n) { (void)reader_.skip(n); }

  private:
    common::ByteReader reader_;
    common::ByteView body_;
};

// Little-endian writers for the encoders (the system always writes E = 1).
inline common::ByteWriter le_writer(common::Bytes& out) {
    return common::ByteWriter(out, std::endian::little);
}
inline void put_sn(common::ByteWriter& w, SequenceNumber sn) {
    w.i32(static_cast<std::int32_t>(sn >> 32));
    w.u32(static_cast<std::uint32_t>(static_cast<std::uint64_t>(sn) & 0xFFFFFFFFu));
}
inline void put_entity_id(common::ByteWriter& w, const EntityId& id) {
    auto b = id.to_wire();
    w.bytes(b);
}
inline void put_time(common::ByteWriter& w, const Time& t) {
    w.i32(t.seconds);
    w.u32(t.fraction);
}

}  // namespace halvora::rtps::detail
