#pragma once
// The TCP transport's own wire format, as pure functions and one incremental decoder so that the
// socket code stays thin and everything a peer can send is testable and fuzzable without a
// socket.
//
// A connection starts with a 16-byte hello from the connecting side and a 16-byte response from
// the accepting side; after that, frames (4-byte big-endian length, then the datagram) flow from
// the connecting side only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.hpp"

namespace halvora::transport {

inline constexpr std::size_t TCP_HANDSHAKE_SIZE = 16;
inline constexpr std::size_t TCP_FRAME_HEADER = 4;
// Largest frame length accepted and sent.
inline constexpr std::size_t TCP_MAX_FRAME = 16u * 1024u * 1024u;

inline constexpr std::array<std::uint8_t, 4> TCP_HELLO_MAGIC{'H', 'L', 'V', 'R'};
inline constexpr std::array<std::uint8_t, 4> TCP_ACCEPT_MAGIC{'H', 'L', 'A', '+'};
inline constexpr std::array<std::uint8_t, 4> TCP_REJECT_MAGIC{'H', 'L', 'A', '-'};
inline constexpr std::uint8_t TCP_VERSION_MAJOR = 1;
inline constexpr std::uint8_t TCP_VERSION_MINOR = 0;

enum class RejectReason : std::uint32_t {
    Unknown = 0,
    VersionMismatch = 1,
    ResourceLimit = 2,
    LogicalPortConflict = 3,
    VendorNotAccepted = 4,
};
// Codes 1 to 4 name their reason; anything else reads as Unknown.
RejectReason reject_reason_from_code(std::uint32_t code);
const char* to_text(RejectReason reason);

struct HandshakeError {
    enum class Kind : std::uint8_t {
        Io,
        BadMagic,
        VersionMismatch,
        Rejected,
        UnexpectedResponseMagic,
    };
    Kind kind = Kind::Io;
    std::string io_text;                        // Io
    std::array<std::uint8_t, 4> magic{};        // BadMagic, UnexpectedResponseMagic
    std::array<std::uint8_t, 2> peer_version{};  // VersionMismatch
    std::array<std::uint8_t, 2> local_version{};
    RejectReason reason = RejectReason::Unknown;  // Rejected

    std::string message() const;
};

std::array<std::uint8_t, TCP_HANDSHAKE_SIZE> encode_hello();
std::array<std::uint8_t, TCP_HANDSHAKE_SIZE> encode_response(bool accept, RejectReason reason);

// The accepting side's reading of a hello: whether to answer at all (a foreign magic gets no
// answer), and whether to accept.
struct HelloVerdict {
    bool answer = false;
    bool accept = false;
    std::optional<HandshakeError> error;  // BadMagic or VersionMismatch
};
HelloVerdict judge_hello(const std::array<std::uint8_t, TCP_HANDSHAKE_SIZE>& hello);

// The connecting side's reading of a response: nullopt on accept.
std::optional<HandshakeError> judge_response(
    const std::array<std::uint8_t, TCP_HANDSHAKE_SIZE>& response);

std::array<std::uint8_t, TCP_FRAME_HEADER> encode_frame_header(std::uint32_t length);

// Reassembles frames from a byte stream that arrives in arbitrary pieces. The payload buffer
// grows with the bytes that actually arrived, never to the announced length up front, so a peer
// that announces 16 MiB and sends nothing costs nothing.
class FrameDecoder {
  public:
    enum class Status : std::uint8_t {
        NeedMore,       // everything given was consumed; no frame is complete
        Frame,          // a frame is complete: take it with take_frame()
        FrameTooLarge,  // the announced length exceeds TCP_MAX_FRAME: the stream is unusable
    };

    // Consumes bytes from `input` up to the end of the next complete frame, advancing `used`.
    // After Frame, call again with the rest of the input.
    Status feed(common::ByteView input, std::size_t& used);
    common::Bytes take_frame();

    // True between a length's first byte and the frame's last: used for stall timeouts.
    bool mid_frame() const { return header_fill_ > 0 || in_payload_; }
    // The length announced by the frame in progress (or refused).
    std::uint32_t announced() const { return length_; }
    // Bytes the decoder holds for the frame in progress (capacity, which is what costs memory).
    std::size_t held() const { return payload_.capacity(); }

  private:
    std::array<std::uint8_t, TCP_FRAME_HEADER> header_{};
    std::size_t header_fill_ = 0;
    bool in_payload_ = false;
    bool complete_ = false;
    std::uint32_t length_ = 0;
    common::Bytes payload_;
};

}  // namespace halvora::transport
