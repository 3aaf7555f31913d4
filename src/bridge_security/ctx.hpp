#pragma once
// The bridge's security context: the authentication mode, the per-topic access control list and
// the credentials the MQTT client sends. Built once at start-up, read-only afterwards, so
// forwarding threads read it concurrently without locks.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge_security/tls.hpp"
#include "common/bytes.hpp"
#include "common/result.hpp"
#include "config/config.hpp"

namespace halvora::bridge_security {

// Who may read and who may write one topic; the configuration's own type.
using AclEntry = config::AclEntry;

// read ["*"], write ["*"].
AclEntry allow_all_entry();

struct AuthSubject {
    std::string name;
    std::vector<std::string> groups;
    std::map<std::string, std::string> attributes;
};

inline constexpr std::uint8_t ACL_READ = 0;
inline constexpr std::uint8_t ACL_WRITE = 1;

struct Acl {
    std::map<std::string, AclEntry> entries;  // exact topic name -> entry
    std::optional<AclEntry> default_entry;    // for topics without an entry

    // Operation ACL_READ (0) or ACL_WRITE (1). Takes the topic's entry, else the default entry,
    // else denies; then allows at the first pattern of the operation's list that matches: "*"
    // (any subject), "*group:<g>*" (a subject with group g; never an exact name) or the exact
    // subject name. Anything not explicitly allowed is denied.
    static bool check(const Acl& acl, const AuthSubject& subject, std::uint8_t operation,
                      std::string_view topic);
};

struct AuthMode {
    enum class Kind : std::uint8_t { None, Bearer, Jwt, Mtls, Sasl };
    Kind kind = Kind::None;
    std::map<std::string, AuthSubject> bearer;      // Bearer: token -> subject
    Bytes jwt_public_key;                           // Jwt
    std::optional<std::string> jwt_issuer;          // Jwt
    std::map<std::string, std::string> sasl_users;  // Sasl: user -> password
};

struct ServerTlsFiles {
    std::string cert_file;
    std::string key_file;
};

struct SecurityConfig {
    std::string mode;
    std::map<std::string, std::string> bearer_tokens;  // token -> subject name
    std::map<std::string, std::string> sasl_users;     // user -> password
    std::map<std::string, AclEntry> acl;
    std::optional<AclEntry> default_acl;
    std::optional<Bytes> jwt_pubkey_der;
    std::optional<std::string> jwt_issuer;
    std::optional<ServerTlsFiles> server_tls;
};

struct SecurityCtx {
    AuthMode mode;
    std::shared_ptr<const Acl> acl;
    std::optional<ServerTlsFiles> server_tls;  // this daemon serves no TLS: always absent
};

// "tls: <TlsConfigError message>", "unknown auth-mode: <mode>",
// "missing auth input: sasl_users" / "missing auth input: jwt_pubkey_der".
struct SecurityError {
    enum class Kind : std::uint8_t { Tls, UnknownMode, MissingInput };
    Kind kind = Kind::UnknownMode;
    TlsConfigError tls;  // Tls
    std::string text;    // UnknownMode: the mode; MissingInput: the setting's name

    static SecurityError tls_error(TlsConfigError e);
    static SecurityError unknown_mode(std::string mode);
    static SecurityError missing_input(std::string name);
    std::string message() const;
};

// Mode "none" or "" (None), "bearer", "sasl" (needs users), "mtls", "jwt" (needs a public key),
// matched case-sensitively; anything else is UnknownMode. Without configured ACL entries and
// default, mode None allows everything and every other mode denies everything.
[[nodiscard]] Result<SecurityCtx, SecurityError> build_ctx(const SecurityConfig& config);

struct CtxAndConnector {
    SecurityCtx ctx;
    SharedTlsConnector connector;  // null unless tls_enabled
};

// The daemon's security context, and its broker TLS connector when tls_enabled (empty file
// settings are passed as absent). Errors of build_ctx as they are; TLS errors wrapped as Tls.
[[nodiscard]] Result<CtxAndConnector, SecurityError> ctx_from_daemon_config(
    const config::DaemonConfig& config);

struct OutboundCredentials {
    std::optional<std::string> username;
    std::optional<std::string> password;
};

// Mode "bearer": no user name, the bearer token as password. Otherwise auth_username and
// auth_password. The MQTT client falls back to the mqtt section's values for each absent one.
OutboundCredentials outbound_credentials(const config::DaemonConfig& config);

}  // namespace halvora::bridge_security
