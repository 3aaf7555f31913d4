#pragma once
// TLS client side of the broker connection: the client configuration ("connector") built once
// from PEM files, and the per-connection session the MQTT stream runs over.
//
// This is the only place that speaks to OpenSSL; no OpenSSL header leaks out of it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace halvora::bridge_security {

using common::Bytes;
using common::ByteView;

// Failures while loading PEM files or building the client configuration.
struct TlsConfigError {
    enum class Kind : std::uint8_t { CertRead, KeyRead, NoCertificate, NoPrivateKey, Build };
    Kind kind = Kind::Build;
    std::string text;  // CertRead, KeyRead, Build

    // "cert file read: <text>", "key file read: <text>", "PEM had no CERTIFICATE block",
    // "PEM had no PKCS#8 / RSA / EC private key", "tls client config: <text>".
    std::string message() const;
};

enum class PrivateKeyKind : std::uint8_t { Pkcs1Rsa, Sec1Ec, Pkcs8 };

struct PrivateKeyDer {
    PrivateKeyKind kind = PrivateKeyKind::Pkcs8;
    Bytes der;
};

// Every CERTIFICATE section of a PEM file, as DER, in file order; other sections are skipped.
// CertRead ("<path>: <system message>" or the PEM reader's message), NoCertificate.
[[nodiscard]] Result<std::vector<Bytes>, TlsConfigError> read_certs(const std::string& path);

// The first RSA (PKCS#1), EC (SEC1) or PKCS#8 private key of a PEM file.
// KeyRead ("<path>: <system message>" or the PEM reader's message), NoPrivateKey.
[[nodiscard]] Result<PrivateKeyDer, TlsConfigError> read_private_key(const std::string& path);

// Immutable TLS client configuration: trusted roots, TLS 1.2 and 1.3, optional client
// certificate. Safe to share between threads and to use for any number of connections.
class TlsConnector {
  public:
    ~TlsConnector();
    TlsConnector(const TlsConnector&) = delete;
    TlsConnector& operator=(const TlsConnector&) = delete;

    struct Impl;
    const Impl& impl() const { return *impl_; }

  private:
    friend struct ConnectorAccess;
    explicit TlsConnector(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

using SharedTlsConnector = std::shared_ptr<const TlsConnector>;

namespace connection {

// Builds the client configuration. Without a CA file the trust store stays empty, so every
// handshake fails verification (nothing is trusted by default). Client certificate and key must
// be given together. Errors of read_certs/read_private_key are returned as they are; library
// rejections are Build with "ca add: ...", "client auth: ..." or
// "client cert and key must be set together".
[[nodiscard]] Result<SharedTlsConnector, TlsConfigError> build_client_tls_connector(
    const std::optional<std::string>& ca_file, const std::optional<std::string>& client_cert_file,
    const std::optional<std::string>& client_key_file);

}  // namespace connection

// Checks that `name` can be verified against a certificate: an IPv4 or IPv6 address literal, or
// a DNS name (labels of letters, digits, '-' and '_', 1 to 63 bytes, no leading or trailing '-',
// at most 253 bytes, an optional final dot). Returns the reason when it cannot.
[[nodiscard]] Result<void, std::string> validate_server_name(const std::string& name);

// Error of a TLS read or write.
struct TlsIoError {
    enum class Kind : std::uint8_t {
        WouldBlock,  // the socket's receive or send timeout struck
        Eof,         // the peer closed the connection (with or without close_notify)
        System,      // a socket error; `sys_errno` holds it
        Tls,         // a TLS protocol or verification failure; `text` explains it
    };
    Kind kind = Kind::Tls;
    int sys_errno = 0;
    std::string text;
};

// One TLS client session over a connected socket that the caller owns and keeps open for the
// session's lifetime. The handshake runs on the first write (or read). Every socket write goes
// through send(..., MSG_NOSIGNAL), so a broken connection is an error and never a SIGPIPE.
//
// Thread safety: one thread at a time (the MQTT client is used under its owner's mutex).
class TlsSession {
  public:
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Creates the session for `server_name` (validated before with validate_server_name): the
    // certificate must name it (DNS name or IP address) and chain to the connector's roots.
    // The error text is the library's reason.
    [[nodiscard]] static Result<std::unique_ptr<TlsSession>, std::string> create(
        const TlsConnector& connector, int fd, const std::string& server_name);

    // Reads at least one byte of application data. With `dont_wait` the socket is read without
    // blocking (WouldBlock when no whole record is there yet).
    [[nodiscard]] Result<std::size_t, TlsIoError> read(std::span<std::uint8_t> buffer,
                                                       bool dont_wait = false);
    // Writes some of `bytes` (at least one byte); the caller loops for the rest.
    [[nodiscard]] Result<std::size_t, TlsIoError> write(ByteView bytes);
    // Decrypted bytes buffered inside the session, readable without touching the socket.
    std::size_t pending() const;

  private:
    struct State;
    explicit TlsSession(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace halvora::bridge_security
