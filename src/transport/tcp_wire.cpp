/*
 * Builds and judges the fixed-size handshake records of the TCP transport and decodes its
 * length-prefixed frames. A hello carries the hello magic, the local major and minor version and
 * two vendor bytes. A response carries the accept or reject magic, the same fields and a
 * big-endian reject code in bytes 12 to 15. judge_hello decides whether to answer a hello and
 * whether to accept it, and judge_response turns the peer's answer into an error or nothing.
 * FrameDecoder reads a big-endian length header and then that many payload bytes across any number
 * of feed calls, and take_frame must follow each Frame before the next frame can be decoded.
 */
#include "transport/tcp_wire.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace halvora::transport {
namespace {

constexpr std::array<std::uint8_t, 2> VENDOR{0x01, 0x0F};
constexpr std::size_t FIRST_CHUNK = 64 * 1024;

// Renders bytes as a decimal list for error messages, so {4, 2} becomes "[4, 2]".
template <std::size_t N>
std::string list_text(const std::array<std::uint8_t, N>& bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < N; ++i) {
        if (i) out += ", ";
        out += std::to_string(bytes[i]);
    }
    return out + "]";
}

// Only the first four bytes are compared; the rest of the record is not looked at.
bool starts_with(const std::array<std::uint8_t, TCP_HANDSHAKE_SIZE>& b,
                 const std::array<std::uint8_t, 4>& magic) {
    return std::equal(magic.begin(), magic.end(), b.begin());
}

std::array<std::uint8_t, 4> magic_of(const std::array<std::uint8_t, TCP_HANDSHAKE_SIZE>& b) {
    return {b[0], b[1], b[2], b[3]};
}

}  // namespace

// Codes 1 to 4 are cast straight onto the enum, while 0 and anything above 4 (for example 7)
// become Unknown.
RejectReason reject_reason_from_code(std::uint32_t code) {
    if (code >= 1 && code <= 4) return static_cast<RejectReason>(code);
    return RejectReason::Unknown;
}

const char* to_text(RejectReason reason) {
    switch (reason) {
        case RejectReason::Unknown: return "Unknown";
        case RejectReason::VersionMismatch: return "VersionMismatch";
        case RejectReason::ResourceLimit: return "ResourceLimit";
        case RejectReason::LogicalPortConflict: return "LogicalPortConflict";
        case RejectReason::VendorNotAccepted: return "VendorNotAccepted";
    }
    return "Unknown";
}

std::string HandshakeError::message() const {
    switch (kind) {
        case Kind::Io: return "handshake i/o error: " + io_text;
        case Kind::BadMagic: return "handshake bad magic: " + list_text(magic);
        case Kind::VersionMismatch:
            return "handshake version mismatch: peer " + list_text(peer_version) + ", local " +
                   list_text(local_version);
        case Kind::Rejected: return std::string("handshake rejected: ") + to_text(reason);
        case Kind::UnexpectedResponseMagic:
            return "handshake unexpected response magic: " + list_text(magic);
    }
    return "handshake error";
}

std::array<std::uint8_t, TCP_HANDSHAKE_SIZE> encode_hello() {
    // Zero-initialised, so every byte not written below stays zero.
    std::array<std::uint8_t, TCP_HANDSHAKE_SIZE> b{};
    std::copy(TCP_HELLO_MAGIC.begin(), TCP_HELLO_MAGIC.end(), b.begin());
    b[4] = TCP_VERSION_MAJOR;
    b[5] = TCP_VERSION_MINOR;
    b[6] = VENDOR[0];
    b[7] = VENDOR[1];
    return b;
}

std::array<std::uint8_t, TCP_HANDSHAKE_SIZE> encode_response(bool accept, RejectReason reason) {
    std::array<std::uint8_t, TCP_HANDSHAKE_SIZE> b{};
    const auto& magic = accept ? TCP_ACCEPT_MAGIC : TCP_REJECT_MAGIC;
    std::copy(magic.begin(), magic.end(), b.begin());
    b[4] = TCP_VERSION_MAJOR;
    b[5] = TCP_VERSION_MINOR;
    b[6] = VENDOR[0];
    b[7] = VENDOR[1];
    // An accept always carries code 0, and a reject code is written big-endian, so code 3 becomes
    // the bytes 0, 0, 0, 3.
    const auto code = accept ? 0u : static_cast<std::uint32_t>(reason);
    b[12] = static_cast<std::uint8_t>(code >> 24);
    b[13] = static_cast<std::uint8_t>(code >> 16);
    b[14] = static_cast<std::uint8_t>(code >> 8);
    b[15] = static_cast<std::uint8_t>(code);
    return b;
}

HelloVerdict judge_hello(const std::array<std::uint8_t, TCP_HANDSHAKE_SIZE>& hello) {
    HelloVerdict v;
    // A foreign magic is not answered at all (answer stays false) and is reported as BadMagic with
    // the four bytes seen.
    if (!starts_with(hello, TCP_HELLO_MAGIC)) {
        HandshakeError e;
        e.kind = HandshakeError::Kind::BadMagic;
        e.magic = magic_of(hello);
        v.error = e;
        return v;
    }
    // Any hello magic is answered, but it is accepted only when both version bytes equal ours; the
    // vendor bytes are never checked.
    v.answer = true;
    v.accept = hello[4] == TCP_VERSION_MAJOR && hello[5] == TCP_VERSION_MINOR;
    if (!v.accept) {
        HandshakeError e;
        e.kind = HandshakeError::Kind::VersionMismatch;
        e.peer_version = {hello[4], hello[5]};
        e.local_version = {TCP_VERSION_MAJOR, TCP_VERSION_MINOR};
        v.error = e;
    }
    return v;
}

std::optional<HandshakeError> judge_response(
    const std::array<std::uint8_t, TCP_HANDSHAKE_SIZE>& response) {
    // Acceptance needs only the magic; the version and vendor bytes of the response are ignored.
    if (starts_with(response, TCP_ACCEPT_MAGIC)) return std::nullopt;
    HandshakeError e;
    if (starts_with(response, TCP_REJECT_MAGIC)) {
        // Reassembles the big-endian code, so the bytes 0, 0, 0, 2 give 2.
        const std::uint32_t code = (std::uint32_t{response[12]} << 24) |
                                   (std::uint32_t{response[13]} << 16) |
                                   (std::uint32_t{response[14]} << 8) | response[15];
        e.kind = HandshakeError::Kind::Rejected;
        e.reason = reject_reason_from_code(code);
        return e;
    }
    e.kind = HandshakeError::Kind::UnexpectedResponseMagic;
    e.magic = magic_of(response);
    return e;
}

std::array<std::uint8_t, TCP_FRAME_HEADER> encode_frame_header(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

FrameDecoder::Status FrameDecoder::feed(common::ByteView input, std::size_t& used) {
    // A finished frame that was not taken blocks further input: used is not advanced, so the
    // caller keeps those bytes.
    if (complete_) return Status::Frame;
    while (used < input.size()) {
        if (!in_payload_) {
            // A header may arrive split, for example 1 byte now and 3 later; header_fill_ counts
            // the header bytes received so far.
            const std::size_t n = std::min(TCP_FRAME_HEADER - header_fill_, input.size() - used);
            std::memcpy(header_.data() + header_fill_, input.data() + used, n);
            header_fill_ += n;
            used += n;
            if (header_fill_ < TCP_FRAME_HEADER) return Status::NeedMore;
            length_ = (std::uint32_t{header_[0]} << 24) | (std::uint32_t{header_[1]} << 16) |
                      (std::uint32_t{header_[2]} << 8) | header_[3];
            header_fill_ = 0;
            // Refused before any payload memory is reserved.
            if (length_ > TCP_MAX_FRAME) return Status::FrameTooLarge;
            in_payload_ = true;
            payload_.clear();
            // An empty frame is complete as soon as its header is.
            if (length_ == 0) break;
            continue;
        }
        const std::size_t want = length_ - payload_.size();
        const std::size_t n = std::min(want, input.size() - used);
        const std::size_t need = payload_.size() + n;
        // For example, with a 1 MiB frame whose first read brings 100 bytes, capacity becomes
        // max(100, 0, 64 KiB) = 64 KiB. Each later overflow doubles it, capped at 1 MiB.
        if (need > payload_.capacity()) {
            // Grow with what arrived: double, but never past the announced length and never
            // below the first chunk (or the length, when that is smaller).
            std::size_t cap = std::max({need, payload_.capacity() * 2,
                                        std::min<std::size_t>(FIRST_CHUNK, length_)});
            payload_.reserve(std::min<std::size_t>(cap, length_));
        }
        payload_.insert(payload_.end(), input.begin() + static_cast<std::ptrdiff_t>(used),
                        input.begin() + static_cast<std::ptrdiff_t>(used + n));
        used += n;
        // Stops exactly at the frame end, so bytes of the next frame stay unconsumed and used
        // tells the caller where they begin.
        if (payload_.size() == length_) break;
    }
    if (in_payload_ && payload_.size() == length_) {
        complete_ = true;
        return Status::Frame;
    }
    return Status::NeedMore;
}

// Resets the decoder to expect a new header and hands the payload over, leaving a fresh empty
// buffer behind.
common::Bytes FrameDecoder::take_frame() {
    complete_ = false;
    in_payload_ = false;
    length_ = 0;
    return std::exchange(payload_, common::Bytes{});
}

}  // namespace halvora::transport
