/*
 * Wraps a connected socket, with or without a TLS session, as the byte stream the MQTT client
 * reads and writes. Each call goes through the TLS session when one is present and straight to the
 * socket otherwise. Errors from both paths are mapped to one set of IoError kinds, so callers
 * handle a TLS would-block or end of stream the same way as a socket one. read_some and
 * read_some_now differ only in asking the read not to wait. write_all loops until every byte is
 * sent and reports how many went out, also on failure.
 */
#include "mqtt/stream.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "bridge_security/tls.hpp"

namespace halvora::mqtt {

// EINPROGRESS counts as WouldBlock alongside EAGAIN. The detail is the system text followed by the
// number, as in "Connection reset by peer (os error N)".
IoError IoError::from_errno(int e) {
    Kind kind = Kind::Other;
    switch (e) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINPROGRESS:
            kind = Kind::WouldBlock;
            break;
        case ETIMEDOUT:
            kind = Kind::TimedOut;
            break;
        case ECONNRESET:
            kind = Kind::ConnectionReset;
            break;
        case EPIPE:
            kind = Kind::BrokenPipe;
            break;
        default:
            break;
    }
    return IoError{kind, e,
                   std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"};
}

std::string IoError::diagnostic() const {
    std::string_view name = "Other";
    switch (kind) {
        case Kind::WouldBlock:
            name = "WouldBlock";
            break;
        case Kind::TimedOut:
            name = "TimedOut";
            break;
        case Kind::UnexpectedEof:
            name = "UnexpectedEof";
            break;
        case Kind::ConnectionReset:
            name = "ConnectionReset";
            break;
        case Kind::BrokenPipe:
            name = "BrokenPipe";
            break;
        case Kind::Tls:
            name = "Tls";
            break;
        case Kind::Other:
            return detail;  // the system's own text says enough
    }
    return std::string(name) + ": " + detail;
}

namespace {

// A TLS end of stream gets the same errno 0 and text as a plain recv returning 0. System errors go
// through from_errno, so they get the same kinds as socket errors.
IoError from_tls(const bridge_security::TlsIoError& e) {
    using K = bridge_security::TlsIoError::Kind;
    switch (e.kind) {
        case K::WouldBlock:
            return IoError{IoError::Kind::WouldBlock, e.sys_errno, e.text};
        case K::Eof:
            return IoError{IoError::Kind::UnexpectedEof, 0, "unexpected end of file"};
        case K::System:
            return IoError::from_errno(e.sys_errno);
        case K::Tls:
            return IoError{IoError::Kind::Tls, e.sys_errno, e.text};
    }
    // Reached only when the kind holds a value outside the four enumerators.
    return IoError{IoError::Kind::Other, e.sys_errno, e.text};
}

}  // namespace

MqttStream::MqttStream(platform::UniqueFd fd, std::unique_ptr<bridge_security::TlsSession> session)
    : fd_(std::move(fd)), tls_(std::move(session)) {}
MqttStream::MqttStream(MqttStream&&) noexcept = default;
MqttStream& MqttStream::operator=(MqttStream&&) noexcept = default;
MqttStream::~MqttStream() = default;

MqttStream MqttStream::plain(platform::UniqueFd fd) {
    return MqttStream(std::move(fd), nullptr);
}

MqttStream MqttStream::tls(platform::UniqueFd fd,
                           std::unique_ptr<bridge_security::TlsSession> session) {
    return MqttStream(std::move(fd), std::move(session));
}

Result<std::size_t, IoError> MqttStream::read_some(std::span<std::uint8_t> buf) {
    return read_impl(buf, false);
}

Result<std::size_t, IoError> MqttStream::read_some_now(std::span<std::uint8_t> buf) {
    return read_impl(buf, true);
}

Result<std::size_t, IoError> MqttStream::read_impl(std::span<std::uint8_t> buf, bool dont_wait) {
    if (tls_) {
        auto n = tls_->read(buf, dont_wait);
        if (!n) return unexpected(from_tls(n.error()));
        return *n;
    }
    for (;;) {
        // MSG_DONTWAIT makes only this call non-blocking, whatever mode the socket is in. EINTR
        // retries, so a signal never surfaces as an error.
        ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), dont_wait ? MSG_DONTWAIT : 0);
        if (n > 0) return static_cast<std::size_t>(n);
        // A return of 0 means the peer closed the connection; it is an error because a read was
        // asked for.
        if (n == 0)
            return unexpected(IoError{IoError::Kind::UnexpectedEof, 0, "unexpected end of file"});
        if (errno == EINTR) continue;
        return unexpected(IoError::from_errno(errno));
    }
}

// `written` is dereferenced without a check and set on every return: the full size on success,
// otherwise the count sent before the failure.
Result<void, IoError> MqttStream::write_all(ByteView bytes, std::size_t* written) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ByteView rest = bytes.subspan(done);
        if (tls_) {
            auto n = tls_->write(rest);
            if (!n) {
                *written = done;
                return unexpected(from_tls(n.error()));
            }
            done += *n;
            // TLS write errors, WouldBlock included, return at once; EINTR is retried only on the
            // plain path.
            continue;
        }
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE (BrokenPipe) instead of a
        // SIGPIPE.
        ssize_t n = ::send(fd_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            *written = done;
            return unexpected(IoError::from_errno(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    *written = done;
    return {};
}

// Always 0 for a plain stream.
std::size_t MqttStream::tls_pending() const {
    return tls_ ? tls_->pending() : 0;
}

}  // namespace halvora::mqtt
