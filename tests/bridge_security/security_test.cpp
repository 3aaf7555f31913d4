// Authentication modes, the topic ACL and the outbound credentials.

#include <gtest/gtest.h>

#include "bridge_security/ctx.hpp"
#include "config/config.hpp"

using namespace halvora::bridge_security;
using halvora::config::DaemonConfig;

namespace {

// The bridge subject has no groups, so a group pattern can never match it; the operator belongs to
// "ops" and "dev".
const AuthSubject BRIDGE{"halvora-mqtt-bridge", {}, {}};
const AuthSubject OPERATOR{"alice", {"ops", "dev"}, {}};

}  // namespace

TEST(SecurityCtx, ModesAndTheirErrors) {
    struct Case {
        std::string mode;
        std::map<std::string, std::string> sasl;
        std::optional<AuthMode::Kind> kind;
        std::string error;
    };
    // Mode names are case-sensitive, and an empty mode means none. Sasl needs users and jwt needs
    // a public key, each with its exact error text.
    const Case cases[] = {
        {"none", {}, AuthMode::Kind::None, ""},
        {"", {}, AuthMode::Kind::None, ""},
        {"bearer", {}, AuthMode::Kind::Bearer, ""},
        {"mtls", {}, AuthMode::Kind::Mtls, ""},
        {"sasl", {{"u", "p"}}, AuthMode::Kind::Sasl, ""},
        {"sasl", {}, std::nullopt, "missing auth input: sasl_users"},
        {"jwt", {}, std::nullopt, "missing auth input: jwt_pubkey_der"},
        {"SASL", {{"u", "p"}}, std::nullopt, "unknown auth-mode: SASL"},
        {"None", {}, std::nullopt, "unknown auth-mode: None"},
        {"basic", {}, std::nullopt, "unknown auth-mode: basic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        SecurityConfig sc;
        sc.mode = c.mode;
        sc.sasl_users = c.sasl;
        auto ctx = build_ctx(sc);
        if (c.kind) {
            ASSERT_TRUE(ctx.has_value()) << ctx.error().message();
            EXPECT_EQ(ctx->mode.kind, *c.kind);
            // None of these configurations builds server TLS.
            EXPECT_FALSE(ctx->server_tls.has_value());
        } else {
            ASSERT_FALSE(ctx.has_value());
            EXPECT_EQ(ctx.error().message(), c.error);
        }
    }
}

TEST(SecurityCtx, AclRules) {
    // If the context fails to build, the test fails and an empty Acl is returned, so the cases
    // below still run.
    auto ctx_for = [](const std::string& mode, std::map<std::string, AclEntry> acl) {
        SecurityConfig sc;
        sc.mode = mode;
        sc.acl = std::move(acl);
        auto ctx = build_ctx(sc);
        EXPECT_TRUE(ctx.has_value());
        return ctx ? *ctx->acl : Acl{};
    };
    // With no entries, mode none allows everything while bearer denies everything.
    const Acl open = ctx_for("none", {});
    const Acl closed = ctx_for("bearer", {});
    // The first list names readers and the second writers. "*" is anyone, "*group:NAME*" matches
    // members of group NAME, and anything else is an exact subject name. "*group:" is too short to
    // be a pattern, so it is a literal name.
    const Acl listed =
        ctx_for("none", {
                            {"A", AclEntry{{"*"}, {}}},  // read only
                            {"Ops", AclEntry{{"*group:ops*"}, {"*group:ops*", "alice"}}},
                            {"Named", AclEntry{{"halvora-mqtt-bridge"}, {"*group:*"}}},
                            {"Literal", AclEntry{{"*group:halvora-mqtt-bridge*"}, {"*group:"}}},
                        });
    struct Case {
        const char* why;
        const Acl& acl;
        const AuthSubject& subject;
        std::uint8_t op;
        std::string topic;
        bool allowed;
    };
    // Topic lookup is exact and case-sensitive. An operation other than ACL_READ or ACL_WRITE,
    // such as 2, is denied.
    const Case cases[] = {
        {"none without ACL reads", open, BRIDGE, ACL_READ, "any", true},
        {"none without ACL writes", open, BRIDGE, ACL_WRITE, "any", true},
        {"bearer without ACL denies reads", closed, BRIDGE, ACL_READ, "any", false},
        {"bearer without ACL denies writes", closed, BRIDGE, ACL_WRITE, "any", false},
        {"listed topic read *", listed, BRIDGE, ACL_READ, "A", true},
        {"empty write list denies", listed, BRIDGE, ACL_WRITE, "A", false},
        {"topic without entry is denied", listed, BRIDGE, ACL_READ, "B", false},
        {"topic match is exact", listed, BRIDGE, ACL_READ, "a", false},
        {"group pattern matches a member", listed, OPERATOR, ACL_READ, "Ops", true},
        {"group pattern never matches the groupless bridge", listed, BRIDGE, ACL_READ, "Ops",
         false},
        {"exact name after a group pattern", listed, OPERATOR, ACL_WRITE, "Ops", true},
        {"exact name", listed, BRIDGE, ACL_READ, "Named", true},
        {"exact name is not anybody", listed, OPERATOR, ACL_READ, "Named", false},
        {"empty group name needs an empty group", listed, OPERATOR, ACL_WRITE, "Named", false},
        {"group pattern is no name", listed, BRIDGE, ACL_READ, "Literal", false},
        {"too short for a group pattern is a name", listed, AuthSubject{"*group:", {}, {}},
         ACL_WRITE, "Literal", true},
        {"unknown operation", open, BRIDGE, 2, "any", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(Acl::check(c.acl, c.subject, c.op, c.topic), c.allowed);
    }
    // A configured default entry serves topics without their own.
    SecurityConfig sc;
    sc.mode = "bearer";
    sc.default_acl = AclEntry{{"*"}, {}};
    auto ctx = build_ctx(sc);
    ASSERT_TRUE(ctx.has_value());
    EXPECT_TRUE(Acl::check(*ctx->acl, BRIDGE, ACL_READ, "x"));
    EXPECT_FALSE(Acl::check(*ctx->acl, BRIDGE, ACL_WRITE, "x"));
}

TEST(SecurityCtx, FromDaemonConfigAndOutboundCredentials) {
    // The bearer token maps to the subject "anonymous" until bearer_subject names one, and no
    // connector is built here.
    auto c = DaemonConfig::default_for_dev();
    c.auth_mode = "bearer";
    c.bearer_token = "tok";
    c.auth_username = "au";
    c.auth_password = "ap";
    auto ctx = ctx_from_daemon_config(c);
    ASSERT_TRUE(ctx.has_value());
    ASSERT_EQ(ctx->ctx.mode.bearer.size(), 1u);
    EXPECT_EQ(ctx->ctx.mode.bearer.at("tok").name, "anonymous");
    EXPECT_EQ(ctx->connector, nullptr);
    c.bearer_subject = "robot-7";
    ctx = ctx_from_daemon_config(c);
    ASSERT_TRUE(ctx.has_value());
    EXPECT_EQ(ctx->ctx.mode.bearer.at("tok").name, "robot-7");

    // In bearer mode the token goes out as the password with no username; without a token there is
    // no password. Sasl mode sends auth_username and auth_password instead.
    auto bearer = outbound_credentials(c);
    EXPECT_EQ(bearer.username, std::nullopt);
    EXPECT_EQ(bearer.password, "tok");
    c.bearer_token.reset();
    EXPECT_EQ(outbound_credentials(c).password, std::nullopt);
    c.auth_mode = "sasl";
    auto sasl = outbound_credentials(c);
    EXPECT_EQ(sasl.username, "au");
    EXPECT_EQ(sasl.password, "ap");
    // sasl without users fails, and the configuration's ACL reaches the context.
    EXPECT_EQ(ctx_from_daemon_config(c).error().message(), "missing auth input: sasl_users");
    c.sasl_users = {{"u", "p"}};
    // The daemon's ACL reaches the context. "U" has no entry and no default, so it is denied.
    c.acl = {{"T", AclEntry{{"*"}, {"*"}}}};
    ctx = ctx_from_daemon_config(c);
    ASSERT_TRUE(ctx.has_value());
    EXPECT_TRUE(Acl::check(*ctx->ctx.acl, BRIDGE, ACL_WRITE, "T"));
    EXPECT_FALSE(Acl::check(*ctx->ctx.acl, BRIDGE, ACL_WRITE, "U"));
}
