// The secure builtin endpoints as a whole: which peers' endpoints are matched, the handshake
// started, answered, resent and finished through a plugin, two stacks talking over an
// in-memory link, and peers forgotten when they leave.

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

#include "dds_security/builtin_stack.hpp"
#include "stack_harness.hpp"

namespace halvora::dds_security {
namespace {

// Each test passes "now" as a fixed offset from the same start, not the wall clock, so timing
// checks such as nothing at 499 ms and a resend at 500 ms are exact and repeatable.
common::Instant at(common::Duration since_start) {
    return common::Instant::from_start(since_start);
}


using namespace std::chrono_literals;
using testing::deliver;
using testing::FakePlugin;
using testing::Inbox;
using testing::participant;
using testing::prefix_of;

// The four secure message endpoint bits: the stateless writer and reader and the volatile secure
// writer and reader. The matching test shows that a peer must announce both halves of a pair
// before that pair is matched.
constexpr std::uint32_t ALL = SECURE_MESSAGE_ENDPOINTS;

// The local GUID is participant n's prefix with the participant entity id. The plugin may be null,
// and then no handshake starts. Every test declares its plugin before its stack, so the plugin
// outlives the stack that points to it.
SecurityBuiltinStack make_stack(std::uint8_t n, AuthenticationPlugin* plugin) {
    SecurityStackConfig config;
    config.local_participant_guid = {prefix_of(n), rtps::ENTITYID_PARTICIPANT};
    auto stack = SecurityBuiltinStack::create(config, plugin);
    EXPECT_TRUE(stack) << stack.error().message();
    return std::move(*stack);
}

// Participants 1 and 2 without a plugin, each matched with the other's endpoints.
std::pair<SecurityBuiltinStack, SecurityBuiltinStack> matched_pair() {
    // Each side handles the other's full endpoint set, so the stateless and volatile proxies exist
    // in both directions. The volatile tests need that, but they need no plugin.
    std::pair<SecurityBuiltinStack, SecurityBuiltinStack> p{make_stack(1, nullptr),
                                                            make_stack(2, nullptr)};
    p.first.handle_remote_endpoints(participant(2, ALL));
    p.second.handle_remote_endpoints(participant(1, ALL));
    return p;
}

// Only the class id is set. Callers choose the destination, and the volatile tests vary it per
// write.
ParticipantGenericMessage crypto_tokens() {
    ParticipantGenericMessage m;
    m.message_class_id = std::string(GMCLASSID_SECURITY_PARTICIPANT_CRYPTO_TOKENS);
    return m;
}

// For each announced endpoint set, checks whether each local endpoint gets exactly one proxy for
// participant 2 or none.
TEST(SecurityBuiltinStack, MatchesOnlyWholeEndpointPairsAtTheMetatrafficLocator) {
    // `stateless` and `volatile_secure` give whether that pair is expected to match. A set that
    // has only one half of a pair must leave both local sides unmatched.
    struct Case {
        const char* why;
        std::uint32_t set;
        bool stateless;
        bool volatile_secure;
    };
    const std::vector<Case> cases = {
        {"stateless writer only", BUILTIN_PARTICIPANT_STATELESS_MESSAGE_WRITER, false, false},
        {"stateless reader only", BUILTIN_PARTICIPANT_STATELESS_MESSAGE_READER, false, false},
        {"both stateless",
         BUILTIN_PARTICIPANT_STATELESS_MESSAGE_WRITER |
             BUILTIN_PARTICIPANT_STATELESS_MESSAGE_READER,
         true, false},
        {"volatile writer only", BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_WRITER, false, false},
        {"both volatile",
         BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_WRITER |
             BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_READER,
         false, true},
        // What Fast DDS announces without any security plugin: secure SEDP bits, none of ours.
        {"Fast DDS without security", 0x0c3f0c3f, false, false},
        {"all four", ALL, true, true},
    };
    // A new stack for each case, so a match from an earlier case cannot satisfy a later one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        SecurityBuiltinStack stack = make_stack(1, nullptr);
        stack.handle_remote_endpoints(participant(2, c.set));
        // "stateless writer only", for example, expects zero on both the writer's reader proxies
        // and the reader's writer proxies. One bit alone matches neither direction.
        EXPECT_EQ(stack.stateless_writer().reader_proxies().size(), c.stateless ? 1u : 0u);
        EXPECT_EQ(stack.stateless_reader().writer_proxies().size(), c.stateless ? 1u : 0u);
        EXPECT_EQ(stack.volatile_writer().reader_proxies().size(), c.volatile_secure ? 1u : 0u);
        // The volatile reader is checked through writer_states rather than writer_proxies, because
        // that is where it keeps one entry per matched remote writer.
        EXPECT_EQ(stack.volatile_reader().writer_states().size(), c.volatile_secure ? 1u : 0u);
    }

    SecurityBuiltinStack stack = make_stack(1, nullptr);
    // Prefix 1 is the stack's own, so an announcement of itself must create no proxy even with
    // every bit set.
    stack.handle_remote_endpoints(participant(1, ALL));
    EXPECT_TRUE(stack.stateless_writer().reader_proxies().empty()) << "the local participant";

    // Without a metatraffic locator, the proxy falls back to the default unicast locator. The next
    // announcement, which carries a metatraffic locator, must replace that address and not add a
    // second proxy.
    auto only_default = participant(2, ALL);
    only_default.metatraffic_unicast_locator.reset();
    only_default.default_unicast_locator = rtps::Locator::udpv4({127, 0, 0, 1}, 7411);
    stack.handle_remote_endpoints(only_default);
    ASSERT_EQ(stack.stateless_writer().reader_proxies().size(), 1u);
    EXPECT_EQ(stack.stateless_writer().reader_proxies()[0].unicast_locators,
              std::vector<rtps::Locator>{*only_default.default_unicast_locator});
    stack.handle_remote_endpoints(participant(2, ALL));
    ASSERT_EQ(stack.stateless_writer().reader_proxies().size(), 1u);
    EXPECT_EQ(stack.stateless_writer().reader_proxies()[0].unicast_locators,
              std::vector<rtps::Locator>{*participant(2, ALL).metatraffic_unicast_locator});
}

TEST(SecurityBuiltinStack, AnnouncesTheSecureEndpointsOnlyWithAStack) {
    // With a stack, the announced set is the input plus 0x000F0000 and ALL. Without one, the
    // expected results keep only the low 16 bits of the input. For example, 0x0FFFFC3F becomes
    // 0xFC3F.
    EXPECT_EQ(announced_builtin_endpoints(0x0c3f, true), 0x0c3fu | 0x000F0000u | ALL);
    // Without a stack no secure bit survives: Fast DDS's set without security, and all of them.
    EXPECT_EQ(announced_builtin_endpoints(0x0c3f0c3f, false), 0x0c3fu);
    EXPECT_EQ(announced_builtin_endpoints(0x0FFFFC3F, false), 0xFC3Fu);
}

// With no plugin, both calls succeed but send nothing and record no handshake. The stack stays
// silent rather than returning an error.
TEST(SecurityBuiltinStack, WithoutAPluginNoHandshakeStartsOrIsAnswered) {
    SecurityBuiltinStack a = make_stack(1, nullptr);
    a.handle_remote_endpoints(participant(2, ALL));
    auto out = a.begin_handshake_with(participant(2, ALL), at(0ns));
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
    EXPECT_TRUE(a.handshakes().empty());

    // The sender is participant 2's stateless writer, sample 1. The source GUID is set equal to
    // the writer GUID so that the message is not counted as spoofed (compare the spoofed case
    // further down).
    ReceivedMessage request{
        {prefix_of(2), ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_WRITER}, 1, {}};
    request.message.message_identity.source_guid = request.writer_guid;
    request.message.message_class_id = "dds.sec.auth";
    auto answer = a.handle_handshake_message(request, at(0ns));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->empty());
    EXPECT_TRUE(a.handshakes().empty());
}

TEST(SecurityBuiltinStack, TwoStacksAuthenticateAndExchangeKeysOverTheirEndpoints) {
    FakePlugin plugin_a;
    FakePlugin plugin_b;
    SecurityBuiltinStack a = make_stack(1, &plugin_a);
    SecurityBuiltinStack b = make_stack(2, &plugin_b);
    // Noting the Halvora vendor for each peer is what leaves last_request.peer_is_opendds false
    // here. The failure test notes another vendor and sees true.
    for (auto [stack, other] : {std::pair{&a, 2}, std::pair{&b, 1}}) {
        stack->note_remote_vendor(prefix_of(static_cast<std::uint8_t>(other)),
                                  rtps::VENDOR_ID_HALVORA);
        stack->handle_remote_endpoints(participant(static_cast<std::uint8_t>(other), ALL));
    }
    Inbox inbox_a;
    Inbox inbox_b;
    // A default Instant is the start. The key-exchange rounds below move it forward by 200 ms
    // each.
    common::Instant t{};
    auto request = a.begin_handshake_with(participant(2, ALL), t);
    ASSERT_TRUE(request) << request.error().message();
    EXPECT_EQ(plugin_a.requests, 1);
    EXPECT_FALSE(plugin_a.last_request.peer_is_opendds);
    EXPECT_EQ(plugin_a.last_request.remote_participant,
              (rtps::Guid{prefix_of(2), rtps::ENTITYID_PARTICIPANT}));
    // begin_handshake_with returns the submessages to send, not a single message. Here the request
    // needs two fragments.
    ASSERT_EQ(request->size(), 2u) << "the 2 KB request travels in two fragments";

    // deliver hands submessages to a stack and returns what that stack sends back. The chain
    // request, reply, final ends when b has nothing left to answer.
    auto reply = deliver(*request, b, inbox_b, t);
    auto final_message = deliver(reply, a, inbox_a, t);
    auto nothing = deliver(final_message, b, inbox_b, t);
    EXPECT_TRUE(nothing.empty());
    EXPECT_TRUE(plugin_a.completed);
    EXPECT_TRUE(plugin_b.completed);
    EXPECT_TRUE(inbox_a.errors.empty());
    EXPECT_TRUE(inbox_b.errors.empty());

    // b receives the request and the final message, and a receives only the reply. This gives the
    // indices used just below.
    ASSERT_EQ(inbox_b.stateless.size(), 2u);
    ASSERT_EQ(inbox_a.stateless.size(), 1u);
    const ParticipantGenericMessage& req = inbox_b.stateless[0].message;
    const ParticipantGenericMessage& rep = inbox_a.stateless[0].message;
    const ParticipantGenericMessage& fin = inbox_b.stateless[1].message;
    EXPECT_EQ(req.message_class_id, "dds.sec.auth");
    EXPECT_EQ(req.message_identity.source_guid,
              (rtps::Guid{prefix_of(1), ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_WRITER}));
    // Each side numbers its own handshake messages from 1. The final message is a's second message
    // to b, so it is number 2.
    EXPECT_EQ(req.message_identity.sequence_number, 1);
    EXPECT_EQ(req.related_message_identity, MessageIdentity{});
    EXPECT_EQ(req.destination_participant_guid,
              (rtps::Guid{prefix_of(2), rtps::ENTITYID_PARTICIPANT}));
    // Each answer refers to the identity of the message it answers, which ties the three messages
    // into one exchange.
    EXPECT_EQ(rep.related_message_identity, req.message_identity);
    EXPECT_EQ(fin.related_message_identity, rep.message_identity);
    EXPECT_EQ(fin.message_identity.sequence_number, 2);
    EXPECT_EQ(fin.message_data[0].class_id, "Fake:1.0+Final");

    // Done on both sides: resend rounds send nothing, and the next SPDP does not start over.
    for (auto* stack : {&a, &b}) {
        for (const auto& [prefix, peer] : stack->handshakes())
            EXPECT_TRUE(peer.completed);
    }
    // Once the handshake has completed, a later SPDP announcement starts nothing and does not ask
    // the plugin again (requests stays 1).
    auto again = a.begin_handshake_with(participant(2, ALL), at(1s));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
    EXPECT_EQ(plugin_a.requests, 1);

    // The key exchange: a message on the volatile secure writer arrives reliably, once.
    ParticipantGenericMessage keys;
    keys.message_identity = {
        {prefix_of(1), ENTITYID_P2P_BUILTIN_PARTICIPANT_VOLATILE_SECURE_WRITER}, 1};
    keys.destination_participant_guid = {prefix_of(2), rtps::ENTITYID_PARTICIPANT};
    keys.message_class_id = std::string(GMCLASSID_SECURITY_PARTICIPANT_CRYPTO_TOKENS);
    keys.message_data = {
        DataHolder{"DDS:Crypto:AES_GCM_GMAC", {}, {{"dds.cryp.keymat", common::Bytes(64, 7)}}}};
    // These submessages are never delivered. That is how the first copy is lost, so only the
    // writer's resend can bring the sample to b.
    auto sent = a.write_volatile(keys);
    ASSERT_TRUE(sent) << sent.error().message();
    // The first copy is lost; the heartbeat and the reader's ACKNACK bring it back.
    for (int round = 0; round < 5 && inbox_b.volatile_secure.empty(); ++round) {
        t += 200ms;
        auto from_a = a.poll(t);
        ASSERT_TRUE(from_a);
        deliver(*from_a, b, inbox_b, t);
        auto from_b = b.poll(t);
        ASSERT_TRUE(from_b);
        deliver(*from_b, a, inbox_a, t);
    }
    ASSERT_EQ(inbox_b.volatile_secure.size(), 1u);
    EXPECT_EQ(inbox_b.volatile_secure[0].message, keys);
}

TEST(SecurityBuiltinStack, OpenHandshakeIsResentEvery500Milliseconds) {
    FakePlugin plugin;
    SecurityBuiltinStack a = make_stack(1, &plugin);
    // Stateless endpoints only, so that no volatile heartbeat joins the resends.
    const std::uint32_t stateless =
        BUILTIN_PARTICIPANT_STATELESS_MESSAGE_WRITER | BUILTIN_PARTICIPANT_STATELESS_MESSAGE_READER;
    // Only the stateless pair is matched, so nothing but the handshake resend can appear in the
    // poll results.
    a.handle_remote_endpoints(participant(2, stateless));
    auto first = a.begin_handshake_with(participant(2, stateless), at(0ns));
    ASSERT_TRUE(first);
    ASSERT_FALSE(first->empty());

    // Nothing at 499 ms, one full resend at 500 ms, and nothing again at 999 ms. The next resend
    // is therefore timed from the 500 ms one, not from the start.
    auto at_499 = a.poll(at(499ms));
    ASSERT_TRUE(at_499);
    EXPECT_TRUE(at_499->empty());
    auto at_500 = a.poll(at(500ms));
    ASSERT_TRUE(at_500);
    EXPECT_EQ(at_500->size(), first->size());
    auto at_999 = a.poll(at(999ms));
    ASSERT_TRUE(at_999);
    EXPECT_TRUE(at_999->empty());

    // The next SPDP announcement resends the kept request instead of asking the plugin again.
    auto spdp = a.begin_handshake_with(participant(2, stateless), at(1s));
    ASSERT_TRUE(spdp);
    EXPECT_EQ(spdp->size(), first->size());
    EXPECT_EQ(plugin.requests, 1);
    // Every copy is the same message, under a new sample sequence number.
    Inbox inbox;
    FakePlugin plugin_b;
    SecurityBuiltinStack b = make_stack(2, &plugin_b);
    b.handle_remote_endpoints(participant(1, stateless));
    // Both the original and the 500 ms copy reach b. Both land in the inbox, but b hands only the
    // first to its plugin.
    deliver(*first, b, inbox, at(1s));
    deliver(*at_500, b, inbox, at(1s));
    ASSERT_EQ(inbox.stateless.size(), 2u);
    EXPECT_EQ(inbox.stateless[0].message, inbox.stateless[1].message);
    EXPECT_NE(inbox.stateless[0].sequence_number, inbox.stateless[1].sequence_number);
    // The repeat is a duplicate: answered with the same reply, the plugin not asked again.
    EXPECT_EQ(plugin_b.processed, 1);
    EXPECT_EQ(b.counters().duplicates, 1u);
}

// A plugin that records what it is given and never answers: each side only sends its request.
class Recorder : public AuthenticationPlugin {
  public:
    // Every request carries the same fixed token, so two requests from one side compare equal as
    // messages.
    Result<common::Bytes, std::string> begin_handshake_request(const HandshakeRequest&) override {
        return testing::token_bytes("Rec:1.0+Req");
    }
    // Each message is recorded, and an empty step is returned, so a stack using this plugin never
    // sends an answer of its own.
    Result<HandshakeStep, std::string> process_handshake(
        const rtps::Guid&, const ParticipantGenericMessage& message) override {
        seen.push_back(message);
        return HandshakeStep{};
    }
    // Every message the stack passed to process_handshake, in arrival order.
    std::vector<ParticipantGenericMessage> seen;
};

TEST(SecurityBuiltinStack, RepeatsAreAnsweredOnlyWithTheirOwnAnswer) {
    // Both sides begin, as two participants that each announce an identity token do. A resent
    // request must not be answered with our own request: the peer would take that for a repeat
    // too and answer with its request, and so on without end.
    Recorder plugin_a;
    Recorder plugin_b;
    SecurityBuiltinStack a = make_stack(1, &plugin_a);
    SecurityBuiltinStack b = make_stack(2, &plugin_b);
    a.handle_remote_endpoints(participant(2, ALL));
    b.handle_remote_endpoints(participant(1, ALL));
    Inbox inbox_a;
    Inbox inbox_b;
    auto from_a = a.begin_handshake_with(participant(2, ALL), at(0ns));
    auto from_b = b.begin_handshake_with(participant(1, ALL), at(0ns));
    ASSERT_TRUE(from_a && from_b);
    // Both requests cross at time zero. Each delivery returns nothing, because the Recorder's step
    // is empty.
    EXPECT_TRUE(deliver(*from_a, b, inbox_b, at(0ns)).empty());
    EXPECT_TRUE(deliver(*from_b, a, inbox_a, at(0ns)).empty());

    // The resend round: each request arrives again and is only counted.
    auto again_a = a.poll(at(500ms));
    auto again_b = b.poll(at(500ms));
    ASSERT_TRUE(again_a && again_b);
    ASSERT_FALSE(again_a->empty());
    EXPECT_TRUE(deliver(*again_a, b, inbox_b, at(500ms)).empty());
    EXPECT_TRUE(deliver(*again_b, a, inbox_a, at(500ms)).empty());
    // Each side counts exactly one duplicate, and each plugin has still seen only the first
    // request.
    EXPECT_EQ(a.counters().duplicates, 1u);
    EXPECT_EQ(b.counters().duplicates, 1u);
    ASSERT_EQ(plugin_a.seen.size(), 1u);
    ASSERT_EQ(plugin_b.seen.size(), 1u);
    // What each plugin saw is exactly what the other side keeps as last_sent for it.
    EXPECT_EQ(plugin_b.seen[0], a.handshakes().at(prefix_of(2)).last_sent);
    EXPECT_EQ(plugin_a.seen[0], b.handshakes().at(prefix_of(1)).last_sent);
}

TEST(SecurityBuiltinStack, VolatileMessagesForAnotherParticipantAreLeftOut) {
    auto [a, b] = matched_pair();
    ParticipantGenericMessage m = crypto_tokens();
    Inbox inbox;
    // Destination 2 is b, 3 is another participant, and 0 stands for the empty GUID. Sequence
    // numbers 1, 2 and 3 are used in that order.
    for (std::uint8_t to : {2, 3, 0}) {
        m.destination_participant_guid =
            to == 0 ? rtps::Guid{} : rtps::Guid{prefix_of(to), rtps::ENTITYID_PARTICIPANT};
        auto sent = a.write_volatile(m);
        ASSERT_TRUE(sent) << sent.error().message();
        deliver(*sent, b, inbox, at(0ns));
    }
    // b keeps samples 1 and 3, the one addressed to it and the one addressed to nobody. It drops
    // sample 2 and counts it under volatile_not_for_us.
    ASSERT_EQ(inbox.volatile_secure.size(), 2u);
    EXPECT_EQ(inbox.volatile_secure[0].sequence_number, 1);
    EXPECT_EQ(inbox.volatile_secure[1].sequence_number, 3);
    EXPECT_EQ(b.counters().volatile_not_for_us, 1u);
}

// Key exchanges go on for a participant's whole life, with peers coming and going: what every
// reader acknowledged, and what no reader is left to receive, must not stay in the writer's
// history until it is full.
TEST(SecurityBuiltinStack, VolatileWriterKeepsOnlyWhatAReaderStillMisses) {
    auto [a, b] = matched_pair();
    ParticipantGenericMessage m = crypto_tokens();
    m.destination_participant_guid = {prefix_of(2), rtps::ENTITYID_PARTICIPANT};
    Inbox inbox_a;
    Inbox inbox_b;
    common::Instant t{};
    // Every write is checked inside the loop, so a history that still held acknowledged samples
    // would fail an assertion before the loop ends.
    constexpr int MESSAGES = 1500;  // beyond the writer's 1024 samples
    for (int i = 0; i < MESSAGES; ++i) {
        auto sent = a.write_volatile(m);
        ASSERT_TRUE(sent) << "message " << i << ": " << sent.error().message();
        // The HEARTBEAT riding along asks the reader to acknowledge, which it does when polled.
        deliver(*sent, b, inbox_b, t);
        t += 10ms;
        auto acks = b.poll(t);
        ASSERT_TRUE(acks);
        deliver(*acks, a, inbox_a, t);
    }
    EXPECT_EQ(inbox_b.volatile_secure.size(), static_cast<std::size_t>(MESSAGES));
    // Once every sample has been acknowledged, the history is empty.
    EXPECT_EQ(a.volatile_writer().history().count(), 0u);

    // What the reader has not acknowledged stays for it, and goes with its participant; with
    // no reader left nothing is kept.
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(a.write_volatile(m));
    // These ten writes are never delivered. They stay unacknowledged, and all ten remain for
    // reader 2.
    EXPECT_EQ(a.volatile_writer().history().count(), 10u);
    // Removing participant 2 also drops the samples only its reader still lacked.
    a.remove_participant(prefix_of(2));
    EXPECT_EQ(a.volatile_writer().history().count(), 0u);
    // With no matched reader, each write succeeds and keeps nothing, even well past the history
    // size.
    for (int i = 0; i < MESSAGES; ++i) {
        auto sent = a.write_volatile(m);
        ASSERT_TRUE(sent) << "message " << i << " with no reader: " << sent.error().message();
    }
    EXPECT_EQ(a.volatile_writer().history().count(), 0u);
}

TEST(SecurityBuiltinStack, IgnoresMessagesNotForItOrSpeakingForAnotherParticipant) {
    FakePlugin plugin;
    SecurityBuiltinStack a = make_stack(1, &plugin);
    const rtps::Guid sender{prefix_of(2), ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_WRITER};
    // Builds a well-formed request from participant 2, addressed to a. Each variant below breaks
    // exactly one property of it.
    auto request = [&] {
        ReceivedMessage r{sender, 1, {}};
        r.message.message_identity = {sender, 1};
        r.message.destination_participant_guid = a.local_participant_guid();
        r.message.message_class_id = "dds.sec.auth";
        r.message.message_data = {*token::decode(testing::token_bytes("Fake:1.0+Req"))};
        return r;
    };
    // The destination is another participant.
    ReceivedMessage other_destination = request();
    other_destination.message.destination_participant_guid = {prefix_of(3),
                                                              rtps::ENTITYID_PARTICIPANT};
    // The class id is not "dds.sec.auth".
    ReceivedMessage other_class = request();
    other_class.message.message_class_id = "dds.sec.auth_request";
    // The identity claims participant 3 while the writer is participant 2's.
    ReceivedMessage spoofed = request();
    spoofed.message.message_identity.source_guid.prefix = prefix_of(3);
    for (const auto* r : {&other_destination, &other_class, &spoofed}) {
        auto out = a.handle_handshake_message(*r, at(0ns));
        ASSERT_TRUE(out);
        EXPECT_TRUE(out->empty());
    }
    // The wrong destination and the wrong class both count as not_for_us. Only the mismatched
    // source counts as spoofed_source. None of them reaches the plugin.
    EXPECT_EQ(a.counters().not_for_us, 2u);
    EXPECT_EQ(a.counters().spoofed_source, 1u);
    EXPECT_EQ(plugin.processed, 0);
    EXPECT_TRUE(a.handshakes().empty());

    // A message the plugin refuses leaves no state behind.
    ReceivedMessage unknown = request();
    unknown.message.message_data[0].class_id = "Other";
    auto refused = a.handle_handshake_message(unknown, at(0ns));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "auth plugin: unexpected token Other");
    EXPECT_TRUE(a.handshakes().empty());

    // A peer addressing nobody in particular is answered.
    ReceivedMessage broadcast = request();
    // An empty destination GUID is accepted as addressed to a. processed reaches 2 because the
    // refused message above was also handed to the plugin.
    broadcast.message.destination_participant_guid = {};
    auto answered = a.handle_handshake_message(broadcast, at(0ns));
    ASSERT_TRUE(answered);
    EXPECT_EQ(plugin.processed, 2);
    EXPECT_EQ(a.handshakes().size(), 1u);
}

TEST(SecurityBuiltinStack, PluginFailuresAndBadTokensAreReported) {
    FakePlugin plugin;
    // The plugin is set to refuse, so the begin call below fails with the plugin's error and
    // records no handshake.
    plugin.refuse = true;
    SecurityBuiltinStack a = make_stack(1, &plugin);
    a.handle_remote_endpoints(participant(2, ALL));
    // With this vendor noted for participant 2, the request passed to the plugin has
    // peer_is_opendds set.
    a.note_remote_vendor(prefix_of(2), rtps::VendorId{{0x01, 0x03}});
    auto r = a.begin_handshake_with(participant(2, ALL), at(0ns));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "auth plugin: no identity");
    EXPECT_TRUE(plugin.last_request.peer_is_opendds);
    EXPECT_TRUE(a.handshakes().empty());

    // A PeerHandshake is built directly to test message building apart from any stack.
    PeerHandshake peer;
    peer.peer_participant_guid = {prefix_of(2), rtps::ENTITYID_PARTICIPANT};
    // Two bytes are too few for the token's first 32-bit field, so decoding fails before a
    // sequence number is taken.
    auto bad = peer.build_message({}, common::Bytes{0x05, 0x00}, {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "token: truncated u32");
    EXPECT_EQ(peer.next_sequence_number, 1) << "a failed build uses no number";
    peer.next_sequence_number = INT64_MAX;
    // Building at INT64_MAX still succeeds and uses that number.
    auto last = peer.build_message({}, testing::token_bytes("x"), {});
    ASSERT_TRUE(last);
    EXPECT_EQ(last->message_identity.sequence_number, INT64_MAX);
    EXPECT_EQ(peer.next_sequence_number, INT64_MAX) << "the counter saturates";
}

TEST(SecurityBuiltinStack, RemovingAParticipantForgetsEverythingOfIt) {
    FakePlugin plugin;
    SecurityBuiltinStack a = make_stack(1, &plugin);
    for (std::uint8_t n : {2, 3}) {
        // Noting a vendor for each peer gives vendors() entries that removal must clear.
        a.note_remote_vendor(prefix_of(n), rtps::VendorId{{0x01, 0x0F}});
        a.handle_remote_endpoints(participant(n, ALL));
        ASSERT_TRUE(a.begin_handshake_with(participant(n, ALL), at(0ns)));
    }
    // A partial sample from participant 2 waits in the stateless reader.
    rtps::DataFragSubmessage frag;
    frag.writer_id = ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_WRITER;
    frag.writer_sn = 1;
    frag.fragment_starting_num = 1;
    frag.fragments_in_submessage = 1;
    frag.fragment_size = 4;
    frag.sample_size = 8;
    frag.fragments = common::SharedSlice(common::share_bytes(common::Bytes(4, 0)));
    ASSERT_TRUE(a.handle_stateless_data_frag(
        {prefix_of(2), ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_WRITER}, frag, at(0ns)));
    EXPECT_EQ(a.stateless_reader().pending_samples(), 1u);

    // Removal must clear participant 2's handshake, vendor, proxies on all four endpoints and its
    // partial sample, and leave participant 3's untouched.
    a.remove_participant(prefix_of(2));
    EXPECT_EQ(a.handshakes().size(), 1u);
    EXPECT_FALSE(a.handshakes().contains(prefix_of(2)));
    EXPECT_FALSE(a.vendors().contains(prefix_of(2)));
    EXPECT_EQ(a.stateless_writer().reader_proxies().size(), 1u);
    EXPECT_EQ(a.stateless_reader().writer_proxies().size(), 1u);
    EXPECT_EQ(a.stateless_reader().pending_samples(), 0u);
    EXPECT_EQ(a.volatile_writer().reader_proxies().size(), 1u);
    EXPECT_EQ(a.volatile_reader().writer_states().size(), 1u);
    // Only participant 3's request is resent.
    auto round = a.poll(at(500ms));
    ASSERT_TRUE(round);
    ASSERT_FALSE(round->empty());
    for (const auto& d : *round) {
        EXPECT_EQ(d.targets->front().port, 7413u);
    }
}

}  // namespace
}  // namespace halvora::dds_security
