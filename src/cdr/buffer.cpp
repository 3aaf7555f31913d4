/*
 * Encodes and decodes CDR data. BufferWriter appends values to a growing byte vector, and
 * BufferReader reads them back from a byte view, returning DecodeError on short or malformed input
 * and never reading past the end. Both pad to each value's alignment, measured from origin plus
 * the current offset, and cap it at max_align (1, 2, 4 or 8). Appendable structs are framed by a
 * u32 byte length: close_appendable writes a body built in its own writer after its length, and
 * open_appendable checks that length against the remaining bytes and returns a sub-reader over
 * exactly that body.
 */
#include "cdr/buffer.hpp"

#include <limits>

#include "common/assert.hpp"
#include "common/utf8.hpp"

namespace halvora::cdr {

namespace {

bool valid_max_align(std::size_t a) {
    return a == 1 || a == 2 || a == 4 || a == 8;
}

constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

}  // namespace

std::string DecodeError::message() const {
    switch (kind) {
        case Kind::UnexpectedEof:
            return "unexpected end of CDR data: needed " + std::to_string(needed) +
                   " bytes at offset " + std::to_string(offset);
        case Kind::InvalidUtf8:
            return "CDR string at offset " + std::to_string(offset) + " is not valid UTF-8";
        case Kind::LengthExceeded:
            return "length " + std::to_string(announced) + " exceeds the " +
                   std::to_string(remaining) + " bytes remaining at offset " +
                   std::to_string(offset);
        case Kind::InvalidString:
            return "invalid CDR string at offset " + std::to_string(offset) + ": " +
                   std::string(reason);
        case Kind::InvalidValue:
            return "invalid value " + std::to_string(value);
    }
    return "unknown CDR decode error";
}

// origin is the offset of this buffer's first byte within the whole stream, so padding matches
// what a reader with the same origin expects. An invalid max_align fails HV_ENFORCE at
// construction.
BufferWriter::BufferWriter(std::size_t max_align, bool little_endian, std::size_t origin)
    : max_align_(max_align), origin_(origin), little_endian_(little_endian) {
    HV_ENFORCE(valid_max_align(max_align), "CDR max_align must be 1, 2, 4 or 8");
}

void BufferWriter::align(std::size_t size) {
    // The effective alignment is the smaller of size and max_align: with max_align 4 an 8-byte
    // value aligns to 4, and 1-byte values never add padding.
    const std::size_t a = size < max_align_ ? size : max_align_;
    if (a <= 1) return;
    bytes_.insert(bytes_.end(), padding_for(origin_ + bytes_.size(), a), std::uint8_t{0});
}

Result<void, EncodeError> BufferWriter::write_string(std::string_view s) {
    // The announced length includes the terminator, so a size of U32_MAX would overflow the u32
    // after +1. "abc" is written as length 4, then 'a' 'b' 'c' 0.
    if (s.size() >= U32_MAX) {
        return unexpected(EncodeError::value_out_of_range("CDR string length exceeds u32::MAX"));
    }
    write_u32(static_cast<std::uint32_t>(s.size() + 1));
    write_bytes(common::as_bytes(s));
    write_u8(0);
    return {};
}

Result<void, EncodeError> BufferWriter::write_count(std::size_t count, std::string_view text) {
    // Unlike strings, a count of exactly U32_MAX is allowed; text becomes the error message.
    if (count > U32_MAX) return unexpected(EncodeError::value_out_of_range(text));
    write_u32(static_cast<std::uint32_t>(count));
    return {};
}

BufferReader::BufferReader(ByteView data, std::size_t max_align, bool little_endian,
                           std::size_t origin)
    : data_(data), max_align_(max_align), origin_(origin), little_endian_(little_endian) {
    HV_ENFORCE(valid_max_align(max_align), "CDR max_align must be 1, 2, 4 or 8");
}

Result<void, DecodeError> BufferReader::align(std::size_t size) {
    const std::size_t a = size < max_align_ ? size : max_align_;
    if (a <= 1) return {};
    const std::size_t pad = padding_for(origin_ + pos_, a);
    // Padding that would run past the end is an UnexpectedEof for the pad bytes at the current
    // position, and the position is left unchanged.
    if (remaining() < pad) return unexpected(DecodeError::unexpected_eof(pad, pos_));
    pos_ += pad;
    return {};
}

Result<ByteView, DecodeError> BufferReader::read_bytes(std::size_t n) {
    if (remaining() < n) return unexpected(DecodeError::unexpected_eof(n, pos_));
    // The view points into data_ without copying and is valid only while the underlying data
    // lives; n of 0 gives an empty view.
    ByteView out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
}

Result<float, DecodeError> BufferReader::read_f32() {
    auto v = read_prim<std::uint32_t>();
    if (!v) return unexpected(v.error());
    // The u32 bits are reinterpreted unchanged, so NaN payloads and signed zeros keep their bit
    // patterns.
    return std::bit_cast<float>(*v);
}

Result<double, DecodeError> BufferReader::read_f64() {
    auto v = read_prim<std::uint64_t>();
    if (!v) return unexpected(v.error());
    return std::bit_cast<double>(*v);
}

Result<std::string, DecodeError> BufferReader::read_string() {
    // The offset before the length; InvalidString errors report it.
    const std::size_t start = pos_;
    auto len = read_u32();
    if (!len) return unexpected(len.error());
    const std::size_t n = *len;
    if (n == 0) {
        return unexpected(
            DecodeError::invalid_string(start, "length must be > 0 (null terminator required)"));
    }
    // The character offset: after the length, which may itself have been padded.
    const std::size_t chars_at = pos_;
    auto body = read_bytes(n);
    if (!body) return unexpected(body.error());
    // body is non-empty here because n is at least 1. Only the final byte must be zero; the text
    // is the n - 1 bytes before it.
    if (body->back() != 0) {
        return unexpected(DecodeError::invalid_string(start, "missing null terminator"));
    }
    std::string_view text = common::as_text(body->first(n - 1));
    if (!common::is_valid_utf8(text)) return unexpected(DecodeError::invalid_utf8(chars_at));
    return std::string(text);
}

Result<BufferReader, DecodeError> BufferReader::sub_reader(std::size_t n) {
    auto body = read_bytes(n);
    if (!body) return unexpected(body.error());
    // The sub-reader restarts at origin 0, so alignment inside the body counts from its first
    // byte, with the same max_align and byte order.
    return BufferReader(*body, max_align_, little_endian_, 0);
}

Result<BufferReader, DecodeError> open_appendable(BufferReader& reader) {
    auto dheader = reader.read_u32();
    if (!dheader) return unexpected(dheader.error());
    // Checked before sub_reader, so an oversized length gives LengthExceeded with the announced
    // and remaining sizes rather than UnexpectedEof.
    if (*dheader > reader.remaining()) {
        return unexpected(
            DecodeError::length_exceeded(*dheader, reader.remaining(), reader.position()));
    }
    return reader.sub_reader(*dheader);
}

Result<void, EncodeError> close_appendable(BufferWriter& out, const BufferWriter& body) {
    if (body.size() > U32_MAX) {
        return unexpected(
            EncodeError::value_out_of_range("appendable struct body exceeds u32::MAX"));
    }
    // The body's bytes are copied as they are after the length, so any padding inside the body
    // follows the origin its own writer was given.
    out.write_u32(static_cast<std::uint32_t>(body.size()));
    out.write_bytes(body.bytes());
    return {};
}

}  // namespace halvora::cdr
