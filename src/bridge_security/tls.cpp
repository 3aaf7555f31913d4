/*
 * Loads PEM certificates and keys into OpenSSL objects, builds one client SSL_CTX that trusts only
 * a configured CA file and may present a client certificate, and runs sessions over a socket the
 * caller owns. build_client_tls_connector comes first. TlsSession::create then derives an SSL from
 * the connector's context, sets host-name or IP verification, and attaches a custom BIO that sends
 * with MSG_NOSIGNAL. read and write reset the BIO's saved errno before each call, so classify can
 * tell a socket error from a TLS failure or a closed peer. The OpenSSL error queue is cleared at
 * entry points and drained by take_ssl_error, so an older error never ends up in a later message.
 */
#include "bridge_security/tls.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace halvora::bridge_security {

// Owns the SSL_CTX from the moment it is created, so every early return in
// build_client_tls_connector frees a half-built context.
struct TlsConnector::Impl {
    SSL_CTX* ctx = nullptr;
    ~Impl() { SSL_CTX_free(ctx); }
};

// Lets the builder reach the private constructor without making it public.
struct ConnectorAccess {
    static SharedTlsConnector make(std::unique_ptr<TlsConnector::Impl> impl) {
        return SharedTlsConnector(new TlsConnector(std::move(impl)));
    }
};

TlsConnector::TlsConnector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsConnector::~TlsConnector() = default;

namespace {

// The free function is a template argument, so the deleter is stateless and each unique_ptr stays
// pointer-sized while calling the matching OpenSSL release function.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

// The reason of the oldest queued OpenSSL error (and clears the queue), e.g. "no start line".
std::string take_ssl_error(std::string_view fallback = "unknown error") {
    // ERR_get_error pops the oldest entry. A code without a reason string becomes "error code
    // <n>", and an empty queue gives the fallback.
    unsigned long code = ERR_get_error();
    std::string text;
    if (code != 0) {
        const char* reason = ERR_reason_error_string(code);
        text = reason != nullptr ? reason : "error code " + std::to_string(code);
    } else {
        text = fallback;
    }
    // Drops any remaining entries, so they are not reported by a later failure.
    ERR_clear_error();
    return text;
}

// OPENSSL_free is a macro, so these wrappers give Deleter real function pointers to take.
void free_openssl_string(char* p) {
    OPENSSL_free(p);
}
void free_openssl_bytes(unsigned char* p) {
    OPENSSL_free(p);
}
using OsslString = std::unique_ptr<char, Deleter<char, free_openssl_string>>;
using OsslBytes = std::unique_ptr<unsigned char, Deleter<unsigned char, free_openssl_bytes>>;

struct PemSection {
    std::string label;
    Bytes der;
};

// Walks the PEM sections of a file. `visit` returns true to stop early. Returns the open or
// syntax error as "<path>: <reason>" / "<reason>".
template <typename Visit>
Result<void, std::string> walk_pem(const std::string& path, Visit&& visit) {
    // errno is read right after the failed open, before any other call can change it.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return unexpected(path + ": " + std::strerror(errno));
    // With BIO_CLOSE the BIO closes the FILE when it is freed; only if the BIO itself cannot be
    // created is the file closed here.
    BioPtr bio(BIO_new_fp(file, BIO_CLOSE));
    if (!bio) {
        std::fclose(file);
        return unexpected(path + ": " + take_ssl_error());
    }
    // Empties the queue so the end-of-file test below sees only what this loop's reads leave
    // there.
    ERR_clear_error();
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        // A failed read whose last error is PEM "no start line" means no further section. A file
        // with no sections at all therefore also succeeds, and callers report it as NoCertificate
        // or NoPrivateKey.
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
            unsigned long err = ERR_peek_last_error();
            if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
                ERR_clear_error();  // clean end of file
                return {};
            }
            return unexpected(take_ssl_error());
        }
        // The three allocations from PEM_read_bio are released at the end of each iteration,
        // including an early stop by visit.
        OsslString owned_name(name), owned_header(header);
        OsslBytes owned_data(data);
        // The DER bytes are copied before owned_data frees the buffer they point into.
        PemSection section{name, Bytes(data, data + len)};
        if (visit(std::move(section))) return {};
    }
}

// d2i_X509 advances p and returns null for malformed DER, which every caller treats as a failure.
X509Ptr parse_cert(const Bytes& der) {
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace

std::string TlsConfigError::message() const {
    switch (kind) {
        case Kind::CertRead:
            return "cert file read: " + text;
        case Kind::KeyRead:
            return "key file read: " + text;
        case Kind::NoCertificate:
            return "PEM had no CERTIFICATE block";
        case Kind::NoPrivateKey:
            return "PEM had no PKCS#8 / RSA / EC private key";
        case Kind::Build:
            return "tls client config: " + text;
    }
    return "tls client config: ?";
}

Result<std::vector<Bytes>, TlsConfigError> read_certs(const std::string& path) {
    std::vector<Bytes> certs;
    // The visitor always returns false, so every section is read and certificates keep their file
    // order.
    auto walked = walk_pem(path, [&](PemSection&& s) {
        if (s.label == "CERTIFICATE") certs.push_back(std::move(s.der));
        return false;
    });
    // An unreadable file or a broken section makes the whole read fail, even after good
    // certificates.
    if (!walked) return unexpected(TlsConfigError{TlsConfigError::Kind::CertRead, walked.error()});
    if (certs.empty()) return unexpected(TlsConfigError{TlsConfigError::Kind::NoCertificate, {}});
    return certs;
}

Result<PrivateKeyDer, TlsConfigError> read_private_key(const std::string& path) {
    std::optional<PrivateKeyDer> key;
    // The visitor returns true as soon as a key of one of the three labels is stored, so the first
    // such key wins and later sections are never parsed.
    auto walked = walk_pem(path, [&](PemSection&& s) {
        if (s.label == "RSA PRIVATE KEY") {
            key = PrivateKeyDer{PrivateKeyKind::Pkcs1Rsa, std::move(s.der)};
        } else if (s.label == "EC PRIVATE KEY") {
            key = PrivateKeyDer{PrivateKeyKind::Sec1Ec, std::move(s.der)};
        } else if (s.label == "PRIVATE KEY") {
            key = PrivateKeyDer{PrivateKeyKind::Pkcs8, std::move(s.der)};
        }
        return key.has_value();
    });
    if (!walked) return unexpected(TlsConfigError{TlsConfigError::Kind::KeyRead, walked.error()});
    if (!key) return unexpected(TlsConfigError{TlsConfigError::Kind::NoPrivateKey, {}});
    return std::move(*key);
}

namespace connection {

Result<SharedTlsConnector, TlsConfigError> build_client_tls_connector(
    const std::optional<std::string>& ca_file, const std::optional<std::string>& client_cert_file,
    const std::optional<std::string>& client_key_file) {
    auto build_error = [](std::string text) {
        return unexpected(TlsConfigError{TlsConfigError::Kind::Build, std::move(text)});
    };
    // impl is created before the context, so any return below frees the SSL_CTX through Impl's
    // destructor.
    auto impl = std::make_unique<TlsConnector::Impl>();
    ERR_clear_error();
    impl->ctx = SSL_CTX_new(TLS_client_method());
    if (impl->ctx == nullptr) return build_error("context: " + take_ssl_error());
    SSL_CTX* ctx = impl->ctx;

    // The store starts empty: SSL_CTX_set_default_verify_paths is deliberately never called, so
    // only the configured CA file is trusted.
    if (ca_file) {
        // Errors of the CA file pass through as CertRead or NoCertificate; a CA file without
        // certificates is an error, not an empty trust store.
        auto certs = read_certs(*ca_file);
        if (!certs) return unexpected(certs.error());
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        for (const Bytes& der : *certs) {
            X509Ptr cert = parse_cert(der);
            // A certificate that fails to parse or to be added stops the build, so the trust store
            // never holds only part of the CA file.
            if (!cert || X509_STORE_add_cert(store, cert.get()) != 1) {
                return build_error("ca add: " + take_ssl_error());
            }
        }
    }

    // Limits the handshake to TLS 1.2 through 1.3.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
        return build_error("protocol versions: " + take_ssl_error());
    }
    // With SSL_VERIFY_PEER and no callback, a failed certificate check aborts the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Partial writes let a write that timed out be resumed where it stopped; the MQTT stream
    // loops until a whole packet is out.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    // Checked after the CA and protocol steps, so a CA error is reported first when both are
    // wrong.
    if (client_cert_file.has_value() != client_key_file.has_value()) {
        return build_error("client cert and key must be set together");
    }
    if (client_cert_file) {
        auto certs = read_certs(*client_cert_file);
        if (!certs) return unexpected(certs.error());
        auto key = read_private_key(*client_key_file);
        if (!key) return unexpected(key.error());
        const unsigned char* p = key->der.data();
        // d2i_AutoPrivateKey works out the key type from the DER itself; key->kind is not
        // consulted.
        PkeyPtr pkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key->der.size())));
        if (!pkey) return build_error("client auth: " + take_ssl_error());
        // A certificate that fails to parse leaves ok at 0 and fails the build with the queued
        // reason.
        for (std::size_t i = 0; i < certs->size(); ++i) {
            X509Ptr cert = parse_cert((*certs)[i]);
            // OpenSSL quietly drops a leaf whose key does not match; say so instead.
            if (i == 0 && cert && X509_check_private_key(cert.get(), pkey.get()) != 1) {
                return build_error("client auth: " + take_ssl_error());
            }
            int ok = 0;
            if (cert) {
                // The first certificate is the leaf; the rest form its chain.
                ok = i == 0 ? SSL_CTX_use_certificate(ctx, cert.get())
                            : static_cast<int>(SSL_CTX_add1_chain_cert(ctx, cert.get()));
            }
            if (ok != 1) return build_error("client auth: " + take_ssl_error());
        }
        // The key is installed after the certificates so SSL_CTX_check_private_key can compare it
        // with the leaf just set.
        if (SSL_CTX_use_PrivateKey(ctx, pkey.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
            return build_error("client auth: " + take_ssl_error());
        }
    }
    return ConnectorAccess::make(std::move(impl));
}

}  // namespace connection

// Address literals are tested first, so "::1" is accepted even though ':' would fail the DNS label
// check.
Result<void, std::string> validate_server_name(const std::string& name) {
    unsigned char addr[16];
    if (inet_pton(AF_INET, name.c_str(), addr) == 1 ||
        inet_pton(AF_INET6, name.c_str(), addr) == 1) {
        return {};
    }
    if (name.empty()) return unexpected(std::string("empty name"));
    std::string_view rest = name;
    // Only one final dot is removed; "." becomes empty and "a.." keeps an empty last label, so
    // both are rejected.
    if (rest.back() == '.') rest.remove_suffix(1);
    // The 253-byte limit is applied after the final dot is removed.
    if (rest.empty() || rest.size() > 253) return unexpected(std::string("invalid DNS name"));
    std::size_t start = 0;
    // Walks the labels between dots. For "example.com" the labels are "example" (0..7) and "com"
    // (8..11); start then becomes 12, which ends the loop. An empty label, as in "a..b", is
    // rejected.
    while (start <= rest.size()) {
        std::size_t end = rest.find('.', start);
        if (end == std::string_view::npos) end = rest.size();
        std::string_view label = rest.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return unexpected(std::string("invalid DNS name"));
        }
        for (char c : label) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_';
            if (!ok) return unexpected(std::string("invalid DNS name"));
        }
        start = end + 1;
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Session

namespace {

// The socket BIO of OpenSSL writes with write(2), which raises SIGPIPE on a connection the peer
// has reset. This one sends with MSG_NOSIGNAL instead and otherwise behaves like it.
struct SocketBioData {
    // The socket descriptor; the BIO only uses it and never closes it.
    int fd = -1;
    // Reset to 0 by read and write before each call and set on a failed send or recv, so classify
    // only sees this call's errno.
    int last_errno = 0;
    // Set by TlsSession::read for a single read call and cleared right after it.
    bool dont_wait = false;
};

// A timeout from a socket timeout or from MSG_DONTWAIT shows up as one of these. Setting the retry
// flag makes OpenSSL report WANT_READ or WANT_WRITE rather than a fatal error.
bool retriable(int e) {
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}

int bio_write_ex(BIO* bio, const char* buf, std::size_t len, std::size_t* written) {
    auto* d = static_cast<SocketBioData*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    ssize_t n = ::send(d->fd, buf, len, MSG_NOSIGNAL);
    if (n < 0) {
        d->last_errno = errno;
        if (retriable(errno)) BIO_set_retry_write(bio);
        *written = 0;
        return 0;
    }
    *written = static_cast<std::size_t>(n);
    return 1;
}

int bio_read_ex(BIO* bio, char* buf, std::size_t len, std::size_t* read) {
    auto* d = static_cast<SocketBioData*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    // MSG_DONTWAIT makes only this recv non-blocking; the socket's own mode is left unchanged.
    ssize_t n = ::recv(d->fd, buf, len, d->dont_wait ? MSG_DONTWAIT : 0);
    if (n < 0) {
        d->last_errno = errno;
        if (retriable(errno)) BIO_set_retry_read(bio);
        *read = 0;
        return 0;
    }
    // Zero bytes with no retry flag and last_errno 0 is what classify reports as Eof.
    if (n == 0) {
        d->last_errno = 0;
        *read = 0;
        return 0;  // end of stream, not retriable
    }
    *read = static_cast<std::size_t>(n);
    return 1;
}

// Every other control command returns 0, meaning unsupported.
long bio_ctrl(BIO*, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;  // nothing is buffered here
        default:
            return 0;
    }
}

// Marks the BIO as ready, which OpenSSL needs before it calls read or write. Its data pointer is
// set later by TlsSession::create.
int bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* socket_bio_method() {
    // Built once by a thread-safe static initializer and never freed. A null result is cached as
    // well, and create reports it as unavailable.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "halvora nosignal socket");
        if (m == nullptr) return m;
        BIO_meth_set_write_ex(m, bio_write_ex);
        BIO_meth_set_read_ex(m, bio_read_ex);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_create(m, bio_create);
        return m;
    }();
    return method;
}

}  // namespace

// bio_data lives inside State and the BIO points at it. SSL_free also frees the BIO and runs in
// the destructor body, before bio_data is destroyed.
struct TlsSession::State {
    SSL* ssl = nullptr;
    SocketBioData bio_data;
    ~State() { SSL_free(ssl); }
};

TlsSession::TlsSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsSession::~TlsSession() = default;

Result<std::unique_ptr<TlsSession>, std::string> TlsSession::create(
    const TlsConnector& connector, int fd, const std::string& server_name) {
    ERR_clear_error();
    auto state = std::make_unique<State>();
    state->bio_data.fd = fd;
    // The session inherits the connector's trust store, verify mode, protocol range and client
    // certificate.
    state->ssl = SSL_new(connector.impl().ctx);
    if (state->ssl == nullptr) return unexpected(take_ssl_error());
    SSL* ssl = state->ssl;

    unsigned char addr[16];
    // Uses the same address test as validate_server_name, so a name that passed as an address is
    // handled as an IP here.
    const bool is_ip = inet_pton(AF_INET, server_name.c_str(), addr) == 1 ||
                       inet_pton(AF_INET6, server_name.c_str(), addr) == 1;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (is_ip) {
        // An address is matched against the certificate's IP SANs, and sent as no SNI (RFC 6066
        // section 3 allows host names only).
        if (X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str()) != 1) {
            return unexpected(take_ssl_error());
        }
    } else {
        // Accepts a wildcard only when it is a whole label, not part of one.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // SSL_set1_host sets the name the certificate must match; SSL_set_tlsext_host_name sends
        // the same name as SNI.
        if (SSL_set1_host(ssl, server_name.c_str()) != 1 ||
            SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1) {
            return unexpected(take_ssl_error());
        }
    }

    BIO_METHOD* method = socket_bio_method();
    if (method == nullptr) return unexpected(std::string("socket BIO method unavailable"));
    BIO* bio = BIO_new(method);
    if (bio == nullptr) return unexpected(take_ssl_error());
    BIO_set_data(bio, &state->bio_data);
    SSL_set_bio(ssl, bio, bio);  // the session owns the BIO from here on
    // Client mode with no explicit handshake call, so the handshake happens inside the first read
    // or write.
    SSL_set_connect_state(ssl);
    return std::unique_ptr<TlsSession>(new TlsSession(std::move(state)));
}

namespace {

// Maps a failed read or write to a kind. WANT_READ and WANT_WRITE become WouldBlock, close_notify
// becomes Eof, and SYSCALL with a saved errno and an empty queue becomes System. SYSCALL with
// neither becomes Eof, and a library "unexpected EOF" is also Eof. Everything else is Tls, and
// when certificate verification failed its reason is appended to the text.
TlsIoError classify(SSL* ssl, int ret, const SocketBioData& bio) {
    const int err = SSL_get_error(ssl, ret);
    switch (err) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            ERR_clear_error();
            return {TlsIoError::Kind::WouldBlock, bio.last_errno, "socket receive or send timeout"};
        case SSL_ERROR_ZERO_RETURN:
            ERR_clear_error();
            return {TlsIoError::Kind::Eof, 0, "close notify"};
        case SSL_ERROR_SYSCALL:
            if (bio.last_errno != 0 && ERR_peek_error() == 0) {
                return {TlsIoError::Kind::System, bio.last_errno, std::strerror(bio.last_errno)};
            }
            if (ERR_peek_error() == 0) return {TlsIoError::Kind::Eof, 0, "connection closed"};
            break;
        default:
            break;
    }
    const unsigned long code = ERR_peek_error();
    if (ERR_GET_LIB(code) == ERR_LIB_SSL &&
        ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return {TlsIoError::Kind::Eof, 0, "connection closed without close notify"};
    }
    std::string text = take_ssl_error("connection failed");
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
        text += ": ";
        text += X509_verify_cert_error_string(verify);
    }
    return {TlsIoError::Kind::Tls, bio.last_errno, std::move(text)};
}

}  // namespace

Result<std::size_t, TlsIoError> TlsSession::read(std::span<std::uint8_t> buffer, bool dont_wait) {
    // Clears an errno left by an earlier call, so a TLS failure with no socket error is not
    // reported as System.
    state_->bio_data.last_errno = 0;
    state_->bio_data.dont_wait = dont_wait;
    std::size_t n = 0;
    const int ret = SSL_read_ex(state_->ssl, buffer.data(), buffer.size(), &n);
    // Reset right after the call, so the handshake and reads made by later write calls block as
    // usual.
    state_->bio_data.dont_wait = false;
    if (ret == 1) return n;
    return unexpected(classify(state_->ssl, ret, state_->bio_data));
}

Result<std::size_t, TlsIoError> TlsSession::write(ByteView bytes) {
    state_->bio_data.last_errno = 0;
    std::size_t n = 0;
    const int ret = SSL_write_ex(state_->ssl, bytes.data(), bytes.size(), &n);
    if (ret == 1) return n;
    return unexpected(classify(state_->ssl, ret, state_->bio_data));
}

std::size_t TlsSession::pending() const {
    const int n = SSL_pending(state_->ssl);
    // SSL_pending returns an int; anything not positive is reported as 0.
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace halvora::bridge_security
