#pragma once
// The byte stream under the MQTT session: a connected TCP socket, optionally wrapped in TLS.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/bytes.hpp"
#include "platform/fd.hpp"
#include "common/result.hpp"

namespace halvora::bridge_security {
class TlsSession;
}

namespace halvora::mqtt {

using common::Bytes;
using common::ByteView;

// An I/O failure. diagnostic() names the kind first ("WouldBlock: ...", "TimedOut: ...",
// "UnexpectedEof: unexpected end of file"; a kind without a name of its own gives the system's
// text alone), so a timeout reads differently from a disconnect.
struct IoError {
    enum class Kind : std::uint8_t {
        WouldBlock,     // a socket receive or send timeout struck (EAGAIN)
        TimedOut,       // ETIMEDOUT, or a deadline of our own
        UnexpectedEof,  // the peer closed the stream
        ConnectionReset,
        BrokenPipe,
        Tls,  // TLS protocol or certificate verification failure
        Other,
    };
    Kind kind = Kind::Other;
    int sys_errno = 0;
    std::string detail;

    static IoError from_errno(int e);
    std::string diagnostic() const;
};

// Anything the packet reader can read bytes from: the broker stream, or memory in tests and
// fuzzing.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Reads at least one byte, or fails (end of stream is UnexpectedEof).
    [[nodiscard]] virtual Result<std::size_t, IoError> read_some(std::span<std::uint8_t> buf) = 0;
};

// Plain: one recv per read, one send(MSG_NOSIGNAL) per write attempt. Tls: the TLS session's
// read and write over the same socket (its writes use MSG_NOSIGNAL too). Dropping the stream
// closes the socket; a TLS session is discarded without a close notification.
class MqttStream final : public ByteSource {
  public:
    MqttStream(MqttStream&&) noexcept;
    MqttStream& operator=(MqttStream&&) noexcept;
    ~MqttStream() override;

    static MqttStream plain(platform::UniqueFd fd);
    static MqttStream tls(platform::UniqueFd fd,
                          std::unique_ptr<bridge_security::TlsSession> session);

    [[nodiscard]] Result<std::size_t, IoError> read_some(std::span<std::uint8_t> buf) override;
    // Like read_some, without waiting: WouldBlock when nothing (no whole TLS record) is there.
    [[nodiscard]] Result<std::size_t, IoError> read_some_now(std::span<std::uint8_t> buf);
    // Writes every byte, repeating partial writes. On failure `*written` tells how much went
    // out, so the caller knows whether the peer saw part of a packet.
    [[nodiscard]] Result<void, IoError> write_all(ByteView bytes, std::size_t* written);

    int fd() const { return fd_.get(); }
    bool is_tls() const { return tls_ != nullptr; }
    // Decrypted bytes TLS holds that a read returns without touching the socket.
    std::size_t tls_pending() const;

  private:
    Result<std::size_t, IoError> read_impl(std::span<std::uint8_t> buf, bool dont_wait);
    MqttStream(platform::UniqueFd fd, std::unique_ptr<bridge_security::TlsSession> session);
    platform::UniqueFd fd_;
    std::unique_ptr<bridge_security::TlsSession> tls_;  // destroyed before the socket closes
};

}  // namespace halvora::mqtt
