/*
 * Builds the bridge's security context from configuration and answers ACL checks against it.
 * ctx_from_daemon_config maps daemon settings into a SecurityConfig, and build_ctx validates the
 * auth mode and assembles the mode and the ACL. A TLS client connector is then built only when TLS
 * is enabled. Acl::check is consulted later for each topic and operation, and failures travel as
 * SecurityError values whose message() gives the text.
 */
#include "bridge_security/ctx.hpp"

#include <algorithm>

namespace halvora::bridge_security {

AclEntry allow_all_entry() {
    return AclEntry{{"*"}, {"*"}};
}

// Uses the topic's own entry, else the default entry; with neither the answer is deny.
bool Acl::check(const Acl& acl, const AuthSubject& subject, std::uint8_t operation,
                std::string_view topic) {
    const AclEntry* entry = nullptr;
    if (auto it = acl.entries.find(std::string(topic)); it != acl.entries.end()) {
        entry = &it->second;
    } else if (acl.default_entry) {
        entry = &*acl.default_entry;
    } else {
        return false;
    }
    const std::vector<std::string>* patterns = nullptr;
    // Any operation other than read or write is denied.
    if (operation == ACL_READ) {
        patterns = &entry->read;
    } else if (operation == ACL_WRITE) {
        patterns = &entry->write;
    } else {
        return false;
    }
    constexpr std::string_view GROUP_PREFIX = "*group:";
    for (const std::string& pattern : *patterns) {
        if (pattern == "*") return true;
        // A group pattern is "*group:<name>*"; the length check leaves room for the closing star.
        // Example: "*group:ops*" grants any subject listing group "ops".
        if (pattern.size() >= 8 && pattern.starts_with(GROUP_PREFIX) && pattern.back() == '*') {
            const std::string_view group = std::string_view(pattern).substr(
                GROUP_PREFIX.size(), pattern.size() - GROUP_PREFIX.size() - 1);
            if (std::find(subject.groups.begin(), subject.groups.end(), group) !=
                subject.groups.end()) {
                return true;
            }
            continue;  // a group pattern never matches as a name
        }
        // Any other pattern must equal the subject's name exactly; there are no partial wildcards.
        if (pattern == subject.name) return true;
    }
    return false;
}

SecurityError SecurityError::tls_error(TlsConfigError e) {
    SecurityError out;
    out.kind = Kind::Tls;
    out.tls = std::move(e);
    return out;
}

SecurityError SecurityError::unknown_mode(std::string mode) {
    SecurityError out;
    out.kind = Kind::UnknownMode;
    out.text = std::move(mode);
    return out;
}

SecurityError SecurityError::missing_input(std::string name) {
    SecurityError out;
    out.kind = Kind::MissingInput;
    out.text = std::move(name);
    return out;
}

std::string SecurityError::message() const {
    switch (kind) {
        case Kind::Tls:
            return "tls: " + tls.message();
        case Kind::UnknownMode:
            return "unknown auth-mode: " + text;
        case Kind::MissingInput:
            return "missing auth input: " + text;
    }
    // Reached only for a kind outside the enumerators.
    return "unknown auth-mode: " + text;
}

Result<SecurityCtx, SecurityError> build_ctx(const SecurityConfig& config) {
    AuthMode mode;
    const std::string& m = config.mode;
    // An empty mode is treated the same as "none".
    if (m.empty() || m == "none") {
        mode.kind = AuthMode::Kind::None;
    } else if (m == "bearer") {
        mode.kind = AuthMode::Kind::Bearer;
        for (const auto& [token, subject] : config.bearer_tokens) {
            // Each token maps to a subject carrying only its name; the other fields stay empty.
            mode.bearer.emplace(token, AuthSubject{subject, {}, {}});
        }
    } else if (m == "sasl") {
        // sasl and jwt refuse to build without their inputs instead of producing a mode that can
        // never authenticate.
        if (config.sasl_users.empty()) {
            return unexpected(SecurityError::missing_input("sasl_users"));
        }
        mode.kind = AuthMode::Kind::Sasl;
        mode.sasl_users = config.sasl_users;
    } else if (m == "mtls") {
        mode.kind = AuthMode::Kind::Mtls;
    } else if (m == "jwt") {
        if (!config.jwt_pubkey_der) {
            return unexpected(SecurityError::missing_input("jwt_pubkey_der"));
        }
        mode.kind = AuthMode::Kind::Jwt;
        mode.jwt_public_key = *config.jwt_pubkey_der;
        mode.jwt_issuer = config.jwt_issuer;
    } else {
        return unexpected(SecurityError::unknown_mode(m));
    }

    auto acl = std::make_shared<Acl>();
    if (config.acl.empty() && !config.default_acl) {
        // Without an ACL only the open mode allows anything: a mode that authenticates must not
        // silently authorise every topic.
        if (mode.kind == AuthMode::Kind::None) acl->default_entry = allow_all_entry();
    } else {
        // Once any entry or a default is configured, exactly those are used, so in every mode a
        // topic with neither is denied.
        acl->entries = config.acl;
        acl->default_entry = config.default_acl;
    }
    return SecurityCtx{std::move(mode), std::move(acl), config.server_tls};
}

Result<CtxAndConnector, SecurityError> ctx_from_daemon_config(const config::DaemonConfig& config) {
    SecurityConfig sc;
    sc.mode = config.auth_mode;
    // The single configured token becomes the only bearer entry, and its subject defaults to
    // "anonymous".
    if (config.bearer_token) {
        sc.bearer_tokens.emplace(*config.bearer_token, config.bearer_subject.value_or("anonymous"));
    }
    sc.sasl_users = config.sasl_users;
    sc.acl = config.acl;
    auto ctx = build_ctx(sc);
    if (!ctx) return unexpected(ctx.error());

    SharedTlsConnector connector;
    if (config.tls_enabled) {
        // Empty path strings are passed as absent values rather than as empty strings.
        auto opt = [](const std::string& s) {
            return s.empty() ? std::nullopt : std::optional<std::string>(s);
        };
        auto built = connection::build_client_tls_connector(opt(config.tls_ca_file),
                                                            opt(config.tls_client_cert_file),
                                                            opt(config.tls_client_key_file));
        if (!built) return unexpected(SecurityError::tls_error(built.error()));
        connector = std::move(*built);
    }
    return CtxAndConnector{std::move(*ctx), std::move(connector)};
}

OutboundCredentials outbound_credentials(const config::DaemonConfig& config) {
    // In bearer mode the token takes the second field, where other modes put the password, and no
    // username is sent.
    if (config.auth_mode == "bearer") return {std::nullopt, config.bearer_token};
    return {config.auth_username, config.auth_password};
}

}  // namespace halvora::bridge_security
