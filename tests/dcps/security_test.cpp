// The secure builtin endpoints in real runtimes, in the test network namespace: with a security
// stack installed, two runtimes exchange generic messages over the stateless and the volatile
// secure endpoints; without one, nothing secure is announced and a peer's secure traffic goes
// nowhere.
//
// The runtimes of a test use different SPDP groups and find each other through static peers:
// runtimes of one process that share domain and group would talk through in-process inboxes,
// and these tests are about the UDP path.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include "dcps/runtime.hpp"
#include "dcps/dds_security_hooks.hpp"
#include "dds_security/builtin_endpoints.hpp"
#include "dds_security/builtin_stack.hpp"
#include "dds_security/token.hpp"
#include "discovery/spdp.hpp"
#include "rtps/datagram.hpp"
#include "transport/udp.hpp"

namespace halvora::dcps {
namespace {

using namespace std::chrono_literals;
using dds_security::DataHolder;
using dds_security::ParticipantGenericMessage;
using dds_security::ReceivedMessage;

constexpr rtps::EntityId STATELESS_WRITER =
    dds_security::ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_WRITER;
constexpr rtps::EntityId VOLATILE_WRITER =
    dds_security::ENTITYID_P2P_BUILTIN_PARTICIPANT_VOLATILE_SECURE_WRITER;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

common::Bytes encoded(const DataHolder& h) {
    auto bytes = dds_security::token::encode(h);
    EXPECT_TRUE(bytes) << bytes.error().message();
    return bytes ? *bytes : common::Bytes{};
}

// A security stack for tests: its plugin asks every participant that announces an identity
// token for a handshake with a token naming both sides, never answers, and records what it is
// given; volatile secure messages are recorded too.
class RecordingStack : public dds_security::AuthenticationPlugin {
  public:
    explicit RecordingStack(std::string name) : name_(std::move(name)) {}

    Result<common::Bytes, std::string> begin_handshake_request(
        const dds_security::HandshakeRequest& request) override {
        DataHolder h;
        h.class_id = "Test:Auth:1.0+Req";
        h.properties = {{"from", name_}};
        h.binary_properties = {{"to", common::Bytes(request.remote_participant.prefix.bytes.begin(),
                                                    request.remote_participant.prefix.bytes.end())},
                               {"challenge", common::Bytes(48, 0x5A)}};
        common::Bytes token = encoded(h);
        std::lock_guard lock(mu_);
        requested_[request.remote_participant.prefix] = token;
        return token;
    }
    Result<dds_security::HandshakeStep, std::string> process_handshake(
        const rtps::Guid& remote, const ParticipantGenericMessage& message) override {
        std::lock_guard lock(mu_);
        handshakes_[remote.prefix].push_back(message);
        return dds_security::HandshakeStep{};
    }

    void record_volatile(const ReceivedMessage& m) {
        std::lock_guard lock(mu_);
        volatile_.push_back(m);
    }
    common::Bytes identity_token() const {
        return encoded(DataHolder{"Test:Auth:1.0", {{"name", name_}}, {}});
    }

    std::optional<common::Bytes> requested(const rtps::GuidPrefix& peer) const {
        std::lock_guard lock(mu_);
        auto it = requested_.find(peer);
        if (it == requested_.end()) return std::nullopt;
        return it->second;
    }
    std::vector<ParticipantGenericMessage> handshakes_from(const rtps::GuidPrefix& peer) const {
        std::lock_guard lock(mu_);
        auto it = handshakes_.find(peer);
        return it == handshakes_.end() ? std::vector<ParticipantGenericMessage>{} : it->second;
    }
    std::vector<ReceivedMessage> volatile_messages() const {
        std::lock_guard lock(mu_);
        return volatile_;
    }

  private:
    std::string name_;
    mutable std::mutex mu_;
    std::map<rtps::GuidPrefix, common::Bytes> requested_;
    std::map<rtps::GuidPrefix, std::vector<ParticipantGenericMessage>> handshakes_;
    std::vector<ReceivedMessage> volatile_;
};

std::shared_ptr<const SecurityStack> install(const std::shared_ptr<RecordingStack>& plugin) {
    auto s = std::make_shared<SecurityStack>();
    s->authentication = plugin;
    s->identity_token = plugin->identity_token();
    s->on_volatile_message = [p = plugin.get()](const ReceivedMessage& m) {
        p->record_volatile(m);
    };
    return s;
}

// A runtime on its own SPDP group, without multicast, announcing to the metatraffic ports of
// the first participant indices of its domain on loopback and to `extra_peers`.
RuntimeConfig unicast_config(std::uint32_t domain, std::uint8_t group,
                             std::vector<rtps::Locator> extra_peers = {}) {
    RuntimeConfig c = RuntimeConfig::defaults();
    c.initial_announce_period = 50ms;
    c.no_multicast = true;
    c.spdp_multicast_group = {239, 255, 0, group};
    c.initial_peers = parse_peers("127.0.0.1", domain, 4);
    for (const auto& l : extra_peers)
        c.initial_peers.push_back(l);
    return c;
}

// The message the stack builds for the first handshake request from `from` to `to`.
ParticipantGenericMessage expected_request(const rtps::GuidPrefix& from, const rtps::GuidPrefix& to,
                                           const common::Bytes& token) {
    ParticipantGenericMessage m;
    m.message_identity = {{from, STATELESS_WRITER}, 1};
    m.destination_participant_guid = {to, rtps::ENTITYID_PARTICIPANT};
    m.message_class_id = "dds.sec.auth";
    m.message_data = {*dds_security::token::decode(token)};
    return m;
}

ParticipantGenericMessage key_exchange(const rtps::GuidPrefix& from, const rtps::GuidPrefix& to,
                                       std::int64_t n, std::size_t holders) {
    ParticipantGenericMessage m;
    m.message_identity = {{from, VOLATILE_WRITER}, n};
    m.destination_participant_guid = {to, rtps::ENTITYID_PARTICIPANT};
    m.message_class_id = std::string(dds_security::GMCLASSID_SECURITY_PARTICIPANT_CRYPTO_TOKENS);
    for (std::size_t i = 0; i < holders; ++i) {
        m.message_data.push_back(DataHolder{
            "DDS:Crypto:AES_GCM_GMAC",
            {{"index", std::to_string(i)}},
            {{"dds.cryp.keymat", common::Bytes(8000, static_cast<std::uint8_t>(n + i))}}});
    }
    return m;
}

TEST(DcpsSecurity, TwoRuntimesExchangeGenericMessagesOverTheSecureEndpoints) {
    const std::uint32_t domain = 60;
    auto plugin_a = std::make_shared<RecordingStack>("a");
    auto plugin_b = std::make_shared<RecordingStack>("b");
    RuntimeConfig ca = unicast_config(domain, 61);
    ca.security = install(plugin_a);
    RuntimeConfig cb = unicast_config(domain, 62);
    cb.security = install(plugin_b);
    auto a = DcpsRuntime::start(domain, make_guid_prefix(), ca);
    ASSERT_TRUE(a.has_value()) << a.error().debug();
    auto b = DcpsRuntime::start(domain, make_guid_prefix(), cb);
    ASSERT_TRUE(b.has_value()) << b.error().debug();
    const rtps::GuidPrefix pa = (*a)->participant().participant_guid.prefix;
    const rtps::GuidPrefix pb = (*b)->participant().participant_guid.prefix;

    // Each handshake request arrives, field for field as the sender's plugin made it.
    ASSERT_TRUE(eventually([&] {
        return !plugin_b->handshakes_from(pa).empty() && !plugin_a->handshakes_from(pb).empty();
    })) << "a got "
        << (*a)->security_status().handshake_messages << ", b got "
        << (*b)->security_status().handshake_messages;
    const auto token_a = plugin_a->requested(pb);
    const auto token_b = plugin_b->requested(pa);
    ASSERT_TRUE(token_a && token_b);
    EXPECT_EQ(plugin_b->handshakes_from(pa)[0], expected_request(pa, pb, *token_a));
    EXPECT_EQ(plugin_a->handshakes_from(pb)[0], expected_request(pb, pa, *token_b));

    // What each announced, as the other received it: the secure endpoints and the token.
    for (auto [rt, peer, plugin] :
         {std::tuple{&*b, pa, plugin_a.get()}, std::tuple{&*a, pb, plugin_b.get()}}) {
        const auto known = (*rt)->participants();
        ASSERT_EQ(known.size(), 1u);
        EXPECT_EQ(known[0].guid_prefix, peer);
        EXPECT_EQ(known[0].data.builtin_endpoint_set & 0x0FFF0000, 0x03CF0000u);
        EXPECT_EQ(known[0].data.identity_token, plugin->identity_token());
    }

    // Key exchanges: reliable and in order, the second one in fragments.
    ASSERT_TRUE(eventually([&] {
        return (*a)->security_status().volatile_peers == 1 &&
               (*b)->security_status().volatile_peers == 1;
    }));
    std::vector<ParticipantGenericMessage> a_to_b = {
        key_exchange(pa, pb, 1, 1), key_exchange(pa, pb, 2, 3), key_exchange(pa, pb, 3, 0)};
    a_to_b[2].destination_participant_guid = {};  // for whoever reads it
    std::vector<ParticipantGenericMessage> b_to_a = {key_exchange(pb, pa, 1, 2)};
    for (const auto& m : a_to_b)
        ASSERT_TRUE((*a)->write_volatile_secure(m).has_value());
    for (const auto& m : b_to_a)
        ASSERT_TRUE((*b)->write_volatile_secure(m).has_value());
    ASSERT_TRUE(eventually([&] {
        return plugin_b->volatile_messages().size() >= a_to_b.size() &&
               plugin_a->volatile_messages().size() >= b_to_a.size();
    }));
    for (auto [plugin, sent, from] :
         {std::tuple{plugin_b.get(), &a_to_b, pa}, std::tuple{plugin_a.get(), &b_to_a, pb}}) {
        const auto got = plugin->volatile_messages();
        ASSERT_EQ(got.size(), sent->size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].writer_guid, (rtps::Guid{from, VOLATILE_WRITER}));
            EXPECT_EQ(got[i].message, (*sent)[i]) << "message " << i;
        }
    }

    // Requests are resent until answered (this plugin never answers); a repeat reaches the
    // plugin no more: each side was given exactly the one request.
    ASSERT_TRUE(eventually([&] {
        return (*a)->security_status().duplicates > 0 && (*b)->security_status().duplicates > 0;
    }));
    EXPECT_EQ(plugin_b->handshakes_from(pa).size(), 1u);
    EXPECT_EQ(plugin_a->handshakes_from(pb).size(), 1u);
    for (const auto& rt : {*a, *b}) {
        const SecurityStatus s = rt->security_status();
        EXPECT_TRUE(s.installed);
        EXPECT_EQ(s.stateless_peers, 1u);
        EXPECT_EQ(s.malformed, 0u);
        EXPECT_EQ(s.failures, 0u);
        EXPECT_EQ(s.ignored_submessages, 0u);
    }

    // A participant that leaves is forgotten by the secure endpoints too.
    (*b)->shutdown();
    // The stack forgets the peer just after the participant list does.
    ASSERT_TRUE(eventually([&] {
        const SecurityStatus s = (*a)->security_status();
        return (*a)->participants().empty() && s.stateless_peers == 0 && s.volatile_peers == 0;
    }));
    EXPECT_EQ((*a)->security_status().stateless_peers, 0u);
    EXPECT_EQ((*a)->security_status().volatile_peers, 0u);
}

// Entity ids of the secure builtin endpoints (DDS-Security): secure SPDP, SEDP and participant
// messages, and the stateless and volatile message endpoints.
bool is_secure_entity(const rtps::EntityId& id) {
    return id.entity_key[0] == 0xFF ||
           id == dds_security::ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_WRITER ||
           id == dds_security::ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_READER;
}

// What a raw peer heard from the runtime.
struct Heard {
    std::optional<std::uint32_t> builtin_endpoint_set;
    std::set<std::pair<rtps::EntityId, rtps::EntityId>> writer_reader;  // endpoint submessages
    bool secure = false;
    bool plain_sedp = false;
};

void absorb(Heard& heard, const rtps::ParsedDatagram& message) {
    auto note = [&](const rtps::EntityId& writer, const rtps::EntityId& reader) {
        heard.writer_reader.insert({writer, reader});
        if (is_secure_entity(writer) || is_secure_entity(reader)) heard.secure = true;
        if (writer == rtps::EntityId{{0x00, 0x00, 0x03}, 0xC2}) heard.plain_sedp = true;
    };
    for (const auto& sm : message.submessages) {
        std::visit(
            [&](const auto& s) {
                if constexpr (requires {
                                  s.writer_id;
                                  s.reader_id;
                              })
                    note(s.writer_id, s.reader_id);
            },
            sm);
    }
}

TEST(DcpsSecurity, WithoutAStackNothingSecureIsAnnouncedOrTrusted) {
    // A peer speaking on a bare socket: its secure endpoints are a stack of pure objects, its
    // announcement claims every secure endpoint and carries an identity token.
    struct Case {
        const char* name;
        bool security_enabled;
        bool stack;
    };
    const Case cases[] = {
        {"no stack", false, false},
        {"security_enabled without a stack", true, false},
        {"a stack", false, true},
    };
    std::uint32_t domain = 63;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++domain;
        auto peer_socket = transport::UdpTransport::bind_v4({127, 0, 0, 1}, 0);
        ASSERT_TRUE(peer_socket.has_value());
        ASSERT_TRUE(transport::UdpTransport::with_timeout(**peer_socket, 50ms).has_value());
        const rtps::Locator peer_locator = (*peer_socket)->local_locator();

        auto plugin = std::make_shared<RecordingStack>("runtime");
        RuntimeConfig config = unicast_config(domain, 70, {peer_locator});
        config.security_enabled = c.security_enabled;
        if (c.stack) config.security = install(plugin);
        auto rt = DcpsRuntime::start(domain, make_guid_prefix(), config);
        ASSERT_TRUE(rt.has_value()) << rt.error().debug();
        rtps::ParticipantBuiltinTopicData ours = (*rt)->participant();
        EXPECT_EQ(ours.builtin_endpoint_set & 0x0FFF0000, c.stack ? 0x03CF0000u : 0u);
        EXPECT_EQ(ours.identity_token.has_value(), c.stack);

        rtps::GuidPrefix peer_prefix;
        peer_prefix.bytes = {0x01, 0x0F, 0xAA, 0xBB, 0, 0, 0, static_cast<std::uint8_t>(domain),
                             0,    0,    0,    1};
        rtps::ParticipantBuiltinTopicData peer;
        peer.participant_guid = {peer_prefix, rtps::ENTITYID_PARTICIPANT};
        peer.vendor_id = {{0x01, 0x0F}};
        peer.domain_id = domain;
        peer.builtin_endpoint_set = 0x0FFFFC3F;
        peer.lease_duration = {100, 0};
        peer.metatraffic_unicast_locator = peer_locator;
        peer.default_unicast_locator = peer_locator;
        RecordingStack peer_plugin("peer");
        peer.identity_token = peer_plugin.identity_token();
        discovery::SpdpBeacon beacon(peer, peer.vendor_id);
        dds_security::SecurityStackConfig stack_config;
        stack_config.local_participant_guid = peer.participant_guid;
        auto stack = dds_security::SecurityBuiltinStack::create(stack_config, &peer_plugin);
        ASSERT_TRUE(stack.has_value());
        // The peer talks to the runtime's secure endpoints whatever the runtime announced.
        rtps::ParticipantBuiltinTopicData target = ours;
        target.builtin_endpoint_set |= dds_security::SECURE_MESSAGE_ENDPOINTS;
        stack->handle_remote_endpoints(target);

        auto send = [&](const std::vector<rtps::OutboundDatagram>& out) {
            for (const auto& d : out)
                for (const auto& l : *d.targets)
                    ASSERT_TRUE((*peer_socket)->send(l, d.bytes).has_value());
        };
        auto announce = [&] {
            auto spdp = beacon.serialize();
            ASSERT_TRUE(spdp.has_value());
            ASSERT_TRUE((*peer_socket)->send(*ours.metatraffic_unicast_locator, *spdp).has_value());
        };
        Heard heard;
        std::vector<ReceivedMessage> peer_got;
        auto listen = [&](std::chrono::milliseconds for_how_long) {
            const auto until = std::chrono::steady_clock::now() + for_how_long;
            while (std::chrono::steady_clock::now() < until) {
                auto r = (*peer_socket)->recv();
                if (!r) continue;
                auto parsed = rtps::decode_datagram(r->data);
                if (!parsed) continue;
                if (auto spdp = discovery::SpdpReader::parse_datagram(*r->data)) {
                    if (auto* p = std::get_if<discovery::DiscoveredParticipant>(&*spdp)) {
                        heard.builtin_endpoint_set = p->data.builtin_endpoint_set;
                    }
                }
                absorb(heard, *parsed);
                auto in = stack->handle_datagram(*parsed, common::Instant{});
                for (auto& m : in.handshakes)
                    peer_got.push_back(std::move(m));
            }
        };

        announce();
        // With a stack, until the runtime matched the peer's secure endpoints.
        ASSERT_TRUE(eventually([&] {
            return (*rt)->participants().size() == 1 &&
                   (*rt)->security_status().stateless_peers == (c.stack ? 1u : 0u);
        }));
        auto request = stack->begin_handshake_with(ours, common::Instant{});
        ASSERT_TRUE(request.has_value()) << request.error().message();
        send(*request);
        auto keys =
            stack->write_volatile(key_exchange(peer_prefix, ours.participant_guid.prefix, 1, 0));
        ASSERT_TRUE(keys.has_value());
        send(*keys);
        listen(1500ms);

        ASSERT_TRUE(heard.builtin_endpoint_set.has_value())
            << "the runtime's SPDP reaches the peer";
        EXPECT_EQ(*heard.builtin_endpoint_set & 0x0FFF0000, c.stack ? 0x03CF0000u : 0u);
        EXPECT_TRUE(heard.plain_sedp) << "the peer hears the runtime's SEDP";
        const SecurityStatus status = (*rt)->security_status();
        if (!c.stack) {
            EXPECT_FALSE(heard.secure) << "the runtime spoke to a secure endpoint";
            EXPECT_TRUE(peer_got.empty());
            // The request's DATA, the key exchange's DATA and HEARTBEAT.
            EXPECT_EQ(status.ignored_submessages, 3u);
            EXPECT_FALSE(status.installed);
            EXPECT_EQ(status.handshake_messages, 0u);
            EXPECT_TRUE(plugin->handshakes_from(peer_prefix).empty());
            EXPECT_TRUE(plugin->volatile_messages().empty());
        } else {
            EXPECT_TRUE(heard.secure);
            EXPECT_EQ(status.ignored_submessages, 0u);
            // Both ways, field for field.
            const auto handshakes = plugin->handshakes_from(peer_prefix);
            ASSERT_EQ(handshakes.size(), 1u);
            EXPECT_EQ(handshakes[0],
                      stack->handshakes().at(ours.participant_guid.prefix).last_sent);
            const auto token = plugin->requested(peer_prefix);
            ASSERT_TRUE(token.has_value());
            ASSERT_FALSE(peer_got.empty());
            EXPECT_EQ(peer_got[0].message,
                      expected_request(ours.participant_guid.prefix, peer_prefix, *token));
            const auto keys_got = plugin->volatile_messages();
            ASSERT_EQ(keys_got.size(), 1u);
            EXPECT_EQ(keys_got[0].message,
                      key_exchange(peer_prefix, ours.participant_guid.prefix, 1, 0));
        }
    }
}

}  // namespace
}  // namespace halvora::dcps
