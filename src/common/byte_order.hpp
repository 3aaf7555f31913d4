#pragma once
// Explicit-byte-order reader and writer for hand-coded wire formats (RTPS headers, MQTT's
// big-endian fields, TCP frame lengths). CDR has its own buffers in the cdr module.
//
// Loads and stores go through memcpy plus std::byteswap, never through a cast of the wire bytes.
// Every read checks what remains before touching memory and returns nullopt when it is short.

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

#include "common/bytes.hpp"

namespace halvora::common {

template <typename T>
constexpr T to_order(T value, std::endian order) {
    static_assert(std::is_integral_v<T>);
    if constexpr (sizeof(T) == 1) {
        return value;
    } else {
        return order == std::endian::native ? value : std::byteswap(value);
    }
}

class ByteReader {
public:
    ByteReader(ByteView data, std::endian order) : data_(data), order_(order) {}

    std::size_t remaining() const { return data_.size() - pos_; }
    std::size_t position() const { return pos_; }
    std::endian order() const { return order_; }
    void set_order(std::endian order) { order_ = order; }
    bool empty() const { return remaining() == 0; }

    template <typename T>
    std::optional<T> read() {
        static_assert(std::is_integral_v<T>);
        if (remaining() < sizeof(T)) return std::nullopt;
        T value;
        std::memcpy(&value, data_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return to_order(value, order_);
    }

    std::optional<std::uint8_t> u8() { return read<std::uint8_t>(); }
    std::optional<std::uint16_t> u16() { return read<std::uint16_t>(); }
    std::optional<std::uint32_t> u32() { return read<std::uint32_t>(); }
    std::optional<std::uint64_t> u64() { return read<std::uint64_t>(); }
    std::optional<std::int32_t> i32() { return read<std::int32_t>(); }

    // Borrows the next n bytes.
    std::optional<ByteView> take(std::size_t n) {
        if (remaining() < n) return std::nullopt;
        ByteView out = data_.subspan(pos_, n);
        pos_ += n;
        return out;
    }

    bool skip(std::size_t n) {
        if (remaining() < n) return false;
        pos_ += n;
        return true;
    }

    ByteView rest() const { return data_.subspan(pos_); }

private:
    ByteView data_;
    std::size_t pos_ = 0;
    std::endian order_;
};

class ByteWriter {
public:
    ByteWriter(Bytes& out, std::endian order) : out_(out), order_(order) {}

    template <typename T>
    void write(T value) {
        static_assert(std::is_integral_v<T>);
        T ordered = to_order(value, order_);
        const std::size_t at = out_.size();
        out_.resize(at + sizeof(T));
        std::memcpy(out_.data() + at, &ordered, sizeof(T));
    }

    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) { write(v); }
    void u32(std::uint32_t v) { write(v); }
    void u64(std::uint64_t v) { write(v); }
    void i32(std::int32_t v) { write(v); }
    void bytes(ByteView v) {
        if (v.empty()) return;
        const std::size_t at = out_.size();
        out_.resize(at + v.size());
        std::memcpy(out_.data() + at, v.data(), v.size());
    }
    void zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }

    // Overwrites a previously written field, e.g. a length known only at the end.
    template <typename T>
    void patch(std::size_t offset, T value) {
        T ordered = to_order(value, order_);
        std::memcpy(out_.data() + offset, &ordered, sizeof(T));
    }

    std::size_t size() const { return out_.size(); }
    Bytes& buffer() { return out_; }

private:
    Bytes& out_;
    std::endian order_;
};

}  // namespace halvora::common
