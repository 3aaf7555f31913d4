// The TLS connection to a Mosquitto broker with certificates made by openssl for the test, and
// the PEM loading errors users meet.

#include <gtest/gtest.h>

#include <chrono>

#include "bridge_security/ctx.hpp"
#include "bridge_security/tls.hpp"
#include "broker_fixture.hpp"
#include "client_support.hpp"
#include "config/config.hpp"
#include "mqtt/client.hpp"

using namespace halvora::mqtt;
using namespace halvora::mqtt::testing;
using namespace halvora::bridge_security;
using halvora::common::Bytes;
using std::chrono::milliseconds;

namespace {

// Suite fixture: one temporary directory and one set of generated certificates and keys are made
// once and shared by every test. Each test starts its own broker from that material and connects
// through the same security-context path the daemon uses.
class MqttTls : public ::testing::Test {
  protected:
    // If generation fails, material_ stays null and SetUp fails every test with a message. A test
    // never dereferences null, because a fatal assertion in SetUp skips the test body. Otherwise
    // the material is copied into a heap object that the static pointer owns until
    // TearDownTestSuite.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        auto m = TlsMaterial::generate(*dir_);
        if (m) material_ = new TlsMaterial(*m);
    }
    // The material is freed before the directory that holds its files. Both pointers are then
    // reset, so nothing is left pointing at freed memory.
    static void TearDownTestSuite() {
        delete material_;
        delete dir_;
        material_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(material_, nullptr) << "openssl could not make the test PKI";
    }

    // Starts from development defaults with TLS on and trusts only the generated CA. Server name
    // and client certificate keep their defaults, and each test overrides the fields it varies.
    static halvora::config::DaemonConfig tls_config() {
        auto c = halvora::config::DaemonConfig::default_for_dev();
        c.client_id = "tls-client";
        c.tls_enabled = true;
        c.tls_ca_file = material_->ca_cert;
        return c;
    }

    // Connects with the daemon's own path: security context, then connect_secure.
    static halvora::Result<MqttClient, std::string> connect(
        const Broker& broker, const halvora::config::DaemonConfig& c) {
        // Context errors get a "security: " prefix, so a failing case shows whether loading the
        // files or the connection went wrong. Both kinds of error are flattened to strings for the
        // tests' messages.
        auto ctx = ctx_from_daemon_config(c);
        if (!ctx) return halvora::unexpected("security: " + ctx.error().message());
        auto client = MqttClient::connect_secure(broker.host(), broker.port(), c, ctx->connector);
        if (!client) return halvora::unexpected(client.error().message());
        return std::move(*client);
    }

    static TempDir* dir_;
    static TlsMaterial* material_;
};

TempDir* MqttTls::dir_ = nullptr;
TlsMaterial* MqttTls::material_ = nullptr;

}  // namespace

TEST_F(MqttTls, RightServerNameConnectsAndCarriesLargePayloads) {
    BrokerOptions bo;
    bo.tls = *material_;
    auto broker = Broker::start(bo);
    ASSERT_TRUE(broker);
    // The address itself (an IP SAN), then the DNS name of the certificate.
    for (const char* name : {"", "localhost"}) {
        SCOPED_TRACE(name);
        auto c = tls_config();
        c.tls_server_name = name;
        auto client = connect(*broker, c);
        ASSERT_TRUE(client.has_value()) << client.error();
        // The client subscribes to tls/#, so each publish below comes back to this same client,
        // where wait_for counts it.
        SharedClient shared(std::move(*client));
        ASSERT_TRUE(shared.with([](MqttClient& m) {
                              return m.subscribe({{"tls/#", 2}});
                          })
                        .has_value());
        shared.start();
        // The payload is 1 MiB plus 7 bytes (1,048,583), with each byte set to i*7 truncated to a
        // byte. For example, index 37 gives 259 mod 256 = 3. A lost, repeated or reordered chunk
        // therefore breaks the comparison below.
        Bytes big(1024 * 1024 + 7);
        for (std::size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<std::uint8_t>(i * 7);
        // One publish goes out at each of QoS 0, 1 and 2, hence three deliveries awaited for up to
        // ten seconds, each compared byte for byte with the original.
        for (std::uint8_t qos : {0, 1, 2}) {
            auto r =
                shared.with([&](MqttClient& m) { return m.publish("tls/big", big, qos, false); });
            ASSERT_TRUE(r.has_value()) << r.error().message();
        }
        ASSERT_EQ(shared.wait_for(3, milliseconds(10'000)), 3u);
        for (const auto& p : shared.received())
            EXPECT_TRUE(p.payload == big);
    }
}

// Every case must fail, and the error's prefix tells where. The first three carry the
// write-connect TLS prefix, so they surface when CONNECT is written. The unparsable server name
// fails before any write. An empty CA path leaves no trust anchor at all.
TEST_F(MqttTls, WrongNameOrUnknownCaFailsAtWriteConnect) {
    BrokerOptions bo;
    bo.tls = *material_;
    auto broker = Broker::start(bo);
    ASSERT_TRUE(broker);
    struct Case {
        const char* why;
        std::string server_name;
        std::string ca;
        std::string prefix;
    };
    const Case cases[] = {
        {"name not in the certificate", "wrong.example", material_->ca_cert,
         "io: write connect: Tls: "},
        {"CA that signed nothing here", "", material_->other_ca_cert, "io: write connect: Tls: "},
        {"no CA file: nothing is trusted", "", "", "io: write connect: Tls: "},
        {"not a name", "bad name!", material_->ca_cert,
         "io: server name 'bad name!': invalid DNS name"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.why);
        auto c = tls_config();
        c.tls_server_name = k.server_name;
        c.tls_ca_file = k.ca;
        auto client = connect(*broker, c);
        ASSERT_FALSE(client.has_value());
        EXPECT_TRUE(client.error().starts_with(k.prefix)) << client.error();
    }
    // Verification failures say why.
    auto c = tls_config();
    c.tls_server_name = "wrong.example";
    auto client = connect(*broker, c);
    ASSERT_FALSE(client.has_value());
    EXPECT_NE(client.error().find("ostname mismatch"), std::string::npos) << client.error();
}

// With require_certificate set, the broker turns away a client that offers no certificate. It
// accepts the generated client certificate whichever encoding its key file uses.
TEST_F(MqttTls, BrokerThatRequiresACertificateAcceptsOnlyTheClientCertificate) {
    BrokerOptions bo;
    bo.tls = *material_;
    bo.require_certificate = true;
    auto broker = Broker::start(bo);
    ASSERT_TRUE(broker);
    auto without = connect(*broker, tls_config());
    EXPECT_FALSE(without.has_value());
    // The client key as PKCS#8 and as SEC1 both work.
    for (const std::string& key : {material_->client_key, material_->client_key_sec1}) {
        SCOPED_TRACE(key);
        auto c = tls_config();
        c.tls_client_cert_file = material_->client_cert;
        c.tls_client_key_file = key;
        auto client = connect(*broker, c);
        ASSERT_TRUE(client.has_value()) << client.error();
        // A QoS 1 publish followed by a successful flush shows the session works after the
        // handshake, not only that it connected.
        EXPECT_TRUE(client->publish("t", Bytes{1, 2}, 1, false).has_value());
        EXPECT_TRUE(client->flush(milliseconds(5000)).has_value());
    }
}

// The fixture files are a key alone, a certificate alone, a certificate followed by a SEC1 key, a
// CERTIFICATE block whose content is not base64, and an empty file. missing.pem is never written,
// so reading it fails with "No such file or directory".
TEST_F(MqttTls, PemAndConnectorErrorsCarryTheirTexts) {
    TempDir d;
    d.write("key-only.pem", read_file(material_->client_key));
    d.write("cert-only.pem", read_file(material_->client_cert));
    d.write("cert-then-ec-key.pem",
            read_file(material_->client_cert) + read_file(material_->client_key_sec1));
    d.write("broken.pem",
            "-----BEGIN CERTIFICATE-----\n@@@@ not base64 @@@@\n-----END CERTIFICATE-----\n");
    d.write("empty.pem", "");
    const std::string missing = d.file("missing.pem");
    struct Case {
        const char* why;
        std::optional<std::string> ca, cert, key;
        std::string message;  // exact, or a prefix when it ends with "…"
    };
    const Case cases[] = {
        {"missing CA file",
         missing,
         {},
         {},
         "cert file read: " + missing + ": No such file or directory"},
        {"CA file holding only a key",
         d.file("key-only.pem"),
         {},
         {},
         "PEM had no CERTIFICATE block"},
        {"empty CA file", d.file("empty.pem"), {}, {}, "PEM had no CERTIFICATE block"},
        {"malformed PEM", d.file("broken.pem"), {}, {}, "cert file read: …"},
        {"key file without a key",
         {},
         material_->client_cert,
         d.file("cert-only.pem"),
         "PEM had no PKCS#8 / RSA / EC private key"},
        {"missing key file",
         {},
         material_->client_cert,
         missing,
         "key file read: " + missing + ": No such file or directory"},
        {"cert without key",
         {},
         material_->client_cert,
         {},
         "tls client config: client cert and key must be set together"},
        {"key without cert",
         {},
         {},
         material_->client_key,
         "tls client config: client cert and key must be set together"},
        {"key of another certificate",
         {},
         material_->client_cert,
         material_->client_key_rsa_pkcs1,
         "tls client config: client auth: different key types"},
    };
    // Each case calls build_client_tls_connector directly, so these are the raw texts, before the
    // security context adds its prefix.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto r = connection::build_client_tls_connector(c.ca, c.cert, c.key);
        ASSERT_FALSE(r.has_value());
        const std::string m = r.error().message();
        // The "…" marker is three bytes in UTF-8, so dropping the last three bytes leaves the
        // prefix. For example, "cert file read: …" requires a message that starts with "cert file
        // read: " and is longer than it.
        if (c.message.ends_with("…")) {
            const std::string prefix = c.message.substr(0, c.message.size() - 3);
            EXPECT_TRUE(m.starts_with(prefix) && m.size() > prefix.size()) << m;
        } else {
            EXPECT_EQ(m, c.message);
        }
    }
    // Security context wraps them.
    auto cfg = halvora::config::DaemonConfig::default_for_dev();
    cfg.tls_enabled = true;
    cfg.tls_ca_file = d.file("key-only.pem");
    auto ctx = ctx_from_daemon_config(cfg);
    ASSERT_FALSE(ctx.has_value());
    EXPECT_EQ(ctx.error().message(), "tls: PEM had no CERTIFICATE block");
    // Without TLS no file is read and there is no connector.
    cfg.tls_enabled = false;
    auto plain = ctx_from_daemon_config(cfg);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->connector, nullptr);
    // No CA file builds (and trusts nothing).
    EXPECT_TRUE(connection::build_client_tls_connector({}, {}, {}).has_value());

    // Key kinds, and the first key after a certificate.
    struct KeyCase {
        std::string path;
        PrivateKeyKind kind;
    };
    // read_private_key reports the encoding it found. The third file starts with a certificate, so
    // its key is found only after the certificate is skipped.
    for (const auto& k : {KeyCase{material_->client_key, PrivateKeyKind::Pkcs8},
                          KeyCase{material_->client_key_rsa_pkcs1, PrivateKeyKind::Pkcs1Rsa},
                          KeyCase{d.file("cert-then-ec-key.pem"), PrivateKeyKind::Sec1Ec}}) {
        SCOPED_TRACE(k.path);
        auto key = read_private_key(k.path);
        ASSERT_TRUE(key.has_value()) << key.error().message();
        EXPECT_EQ(key->kind, k.kind);
        EXPECT_FALSE(key->der.empty());
    }
    // read_certs on the same mixed file picks out the single certificate and passes over the key
    // block.
    auto certs = read_certs(d.file("cert-then-ec-key.pem"));
    ASSERT_TRUE(certs.has_value());
    EXPECT_EQ(certs->size(), 1u);
}

// After the broker stops, 256 KiB QoS 0 publishes are repeated up to 100 times, because the first
// writes may still fit in socket buffers. A write that raised SIGPIPE would end the process before
// the assertions, so reaching them shows it did not. The failure is an Io error, and a
// disconnected event is left for next_event.
TEST_F(MqttTls, WritesToAStoppedBrokerFailWithoutSigpipe) {
    BrokerOptions bo;
    bo.tls = *material_;
    auto broker = Broker::start(bo);
    ASSERT_TRUE(broker);
    auto client = connect(*broker, tls_config());
    ASSERT_TRUE(client.has_value()) << client.error();
    broker->stop();
    const Bytes big(256 * 1024, 0x5A);
    std::optional<ClientError> failure;
    for (int i = 0; i < 100 && !failure; ++i) {
        auto r = client->publish("t", big, 0, false);
        if (!r) failure = r.error();
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind, ClientError::Kind::Io);
    EXPECT_TRUE(failure->text.starts_with("write pub: ")) << failure->text;
    auto e = client->next_event();
    ASSERT_TRUE(e.has_value());
    EXPECT_NE(e->disconnected(), nullptr);
}
