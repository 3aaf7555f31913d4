#pragma once
// OMG CDR primitive encoder and decoder (the XCDR primitives of DDS-XTypes 1.3, 7.4).
//
// Alignment is counted from the stream origin: a primitive of n bytes starts at a multiple of
// min(n, max_align) of (origin + position). max_align is 8 for XCDR1-style streams and 4 for
// XCDR2; both buffers take it as a setting. Aggregates (sequences, unions, structures) are
// composed by callers from these operations.
//
// Thread safety: distinct objects safe, shared objects unsafe.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "cdr/error.hpp"
#include "common/bytes.hpp"
#include "common/result.hpp"

namespace halvora::cdr {

using common::Bytes;
using common::ByteView;

// Padding needed to bring stream offset `p` to a multiple of `a` (a power of two).
constexpr std::size_t padding_for(std::size_t p, std::size_t a) {
    return (a - 1) & (a - (p & (a - 1)));
}

class BufferWriter {
  public:
    // max_align must be 1, 2, 4 or 8 (a programming error otherwise).
    explicit BufferWriter(std::size_t max_align = 8, bool little_endian = true,
                          std::size_t origin = 0);

    // Appends `src` unchanged: no alignment, no length prefix.
    void write_bytes(ByteView src) { bytes_.insert(bytes_.end(), src.begin(), src.end()); }

    void write_u8(std::uint8_t v) { bytes_.push_back(v); }
    void write_i8(std::int8_t v) { bytes_.push_back(static_cast<std::uint8_t>(v)); }
    void write_bool(bool v) { bytes_.push_back(v ? 1 : 0); }
    void write_u16(std::uint16_t v) { write_prim(v); }
    void write_i16(std::int16_t v) { write_prim(v); }
    void write_u32(std::uint32_t v) { write_prim(v); }
    void write_i32(std::int32_t v) { write_prim(v); }
    void write_u64(std::uint64_t v) { write_prim(v); }
    void write_i64(std::int64_t v) { write_prim(v); }
    void write_f32(float v) { write_prim(std::bit_cast<std::uint32_t>(v)); }
    void write_f64(double v) { write_prim(std::bit_cast<std::uint64_t>(v)); }

    // CDR string: u32 length (bytes + 1), the bytes, a 0 byte. Fails with ValueOutOfRange
    // "CDR string length exceeds u32::MAX" (writing nothing) when the length does not fit.
    [[nodiscard]] Result<void, EncodeError> write_string(std::string_view s);

    // Writes a sequence element count as u32, or fails with ValueOutOfRange `text` when it does
    // not fit.
    [[nodiscard]] Result<void, EncodeError> write_count(std::size_t count, std::string_view text);

    // Appends zero bytes up to the alignment of a primitive of `size` bytes.
    void align(std::size_t size);

    const Bytes& bytes() const { return bytes_; }
    Bytes take() && { return std::move(bytes_); }
    std::size_t size() const { return bytes_.size(); }
    std::size_t max_align() const { return max_align_; }
    bool little_endian() const { return little_endian_; }

  private:
    template <typename T>
    void write_prim(T v) {
        static_assert(std::is_integral_v<T>);
        align(sizeof(T));
        if (little_endian_ != (std::endian::native == std::endian::little)) v = std::byteswap(v);
        std::uint8_t raw[sizeof(T)];
        std::memcpy(raw, &v, sizeof(T));
        bytes_.insert(bytes_.end(), raw, raw + sizeof(T));
    }

    Bytes bytes_;
    std::size_t max_align_;
    std::size_t origin_;
    bool little_endian_;
};

class BufferReader {
  public:
    // Borrows `data`, which must outlive the reader. max_align must be 1, 2, 4 or 8.
    explicit BufferReader(ByteView data, std::size_t max_align = 8, bool little_endian = true,
                          std::size_t origin = 0);

    // The next n bytes, unaligned. UnexpectedEof (n, pos) when fewer remain.
    [[nodiscard]] Result<ByteView, DecodeError> read_bytes(std::size_t n);

    // Aligned primitives. UnexpectedEof (padding, pos) when the padding does not fit, then
    // UnexpectedEof (size, pos after padding) when the value does not.
    [[nodiscard]] Result<std::uint8_t, DecodeError> read_u8() { return read_prim<std::uint8_t>(); }
    [[nodiscard]] Result<std::int8_t, DecodeError> read_i8() { return read_prim<std::int8_t>(); }
    [[nodiscard]] Result<std::uint16_t, DecodeError> read_u16() {
        return read_prim<std::uint16_t>();
    }
    [[nodiscard]] Result<std::int16_t, DecodeError> read_i16() { return read_prim<std::int16_t>(); }
    [[nodiscard]] Result<std::uint32_t, DecodeError> read_u32() {
        return read_prim<std::uint32_t>();
    }
    [[nodiscard]] Result<std::int32_t, DecodeError> read_i32() { return read_prim<std::int32_t>(); }
    [[nodiscard]] Result<std::uint64_t, DecodeError> read_u64() {
        return read_prim<std::uint64_t>();
    }
    [[nodiscard]] Result<std::int64_t, DecodeError> read_i64() { return read_prim<std::int64_t>(); }
    [[nodiscard]] Result<float, DecodeError> read_f32();
    [[nodiscard]] Result<double, DecodeError> read_f64();

    // CDR string. Errors: UnexpectedEof; InvalidString (offset at entry) with "length must be >
    // 0 (null terminator required)" or "missing null terminator"; InvalidUtf8 (offset of the
    // first character). Zero bytes before the terminator are accepted.
    [[nodiscard]] Result<std::string, DecodeError> read_string();

    // Skips the padding of a primitive of `size` bytes. UnexpectedEof (padding, pos) if short.
    [[nodiscard]] Result<void, DecodeError> align(std::size_t size);

    // Consumes `n` bytes and returns a reader over them with origin 0 and this reader's
    // settings: the body of a delimited (DHEADER) value.
    [[nodiscard]] Result<BufferReader, DecodeError> sub_reader(std::size_t n);

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return data_.size() - pos_; }
    std::size_t max_align() const { return max_align_; }
    bool little_endian() const { return little_endian_; }

  private:
    template <typename T>
    Result<T, DecodeError> read_prim() {
        static_assert(std::is_integral_v<T>);
        if (auto r = align(sizeof(T)); !r) return unexpected(r.error());
        if (remaining() < sizeof(T))
            return unexpected(DecodeError::unexpected_eof(sizeof(T), pos_));
        T v;
        std::memcpy(&v, data_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        if constexpr (sizeof(T) > 1) {
            if (little_endian_ != (std::endian::native == std::endian::little)) {
                v = std::byteswap(v);
            }
        }
        return v;
    }

    ByteView data_;
    std::size_t pos_ = 0;
    std::size_t max_align_;
    std::size_t origin_;
    bool little_endian_;
};

// XCDR2 APPENDABLE (delimited) value: a u32 DHEADER D, then D bytes. Reads the DHEADER, checks
// D against what remains (LengthExceeded (D, remaining, offset after the DHEADER)), consumes
// exactly D bytes and runs `body(BufferReader&)` over them (origin 0). Bytes the body leaves
// unread are skipped: that is how an older reader ignores members appended by a newer writer.
// Returns whatever `body` returns.
[[nodiscard]] Result<BufferReader, DecodeError> open_appendable(BufferReader& reader);

template <typename F>
[[nodiscard]] auto decode_appendable(BufferReader& reader, F&& body)
    -> decltype(body(std::declval<BufferReader&>())) {
    auto inner = open_appendable(reader);
    if (!inner) return unexpected(inner.error());
    return body(*inner);
}

// Encoder of the same: runs `body(BufferWriter&)` on a fresh writer (origin 0, same settings),
// then writes its length as u32 and its bytes. Fails with ValueOutOfRange "appendable struct
// body exceeds u32::MAX" when the body is too long, or with the body's own error.
[[nodiscard]] Result<void, EncodeError> close_appendable(BufferWriter& out,
                                                         const BufferWriter& body);

template <typename F>
[[nodiscard]] Result<void, EncodeError> encode_appendable(BufferWriter& out, F&& body) {
    BufferWriter inner(out.max_align(), out.little_endian(), 0);
    if (auto r = body(inner); !r) return unexpected(r.error());
    return close_appendable(out, inner);
}

}  // namespace halvora::cdr
