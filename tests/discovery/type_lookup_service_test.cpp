// The type lookup service between participants over an in-memory link: both formats, where
// replies go, large replies, time-outs, and replies that answer nothing.

#include "discovery/type_lookup_service.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace halvora;
using namespace halvora::discovery;
using namespace std::chrono_literals;
using common::Bytes;
using common::Instant;
using xtypes::LookupKind;
using xtypes::TypeIdentifier;

namespace {

Bytes fixture(const std::string& name) {
    // Reads the whole file under the xtypes fixtures. A file that fails to open is reported and
    // yields empty bytes.
    std::ifstream in(std::string(HALVORA_FIXTURES_DIR) + "/xtypes/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The vendor id for the "Fast DDS" case, a server that is neither ours nor Cyclone DDS.
constexpr rtps::VendorId FASTDDS{{0x01, 0x0F}};

rtps::GuidPrefix prefix_of(std::uint8_t n) {
    rtps::GuidPrefix p;
    p.bytes.fill(n);
    return p;
}

DiscoveredParticipant participant(const rtps::GuidPrefix& prefix, rtps::VendorId vendor,
                                  std::uint16_t port, std::uint32_t endpoints = 0x0000FC3F) {
    DiscoveredParticipant p;
    p.data.participant_guid = rtps::Guid{prefix, rtps::ENTITYID_PARTICIPANT};
    p.data.vendor_id = vendor;
    p.data.builtin_endpoint_set = endpoints;
    p.data.metatraffic_unicast_locator = rtps::Locator::udpv4({127, 0, 0, 1}, port);
    p.guid_prefix = prefix;
    p.vendor_id = vendor;
    return p;
}

// The types of the captured Sensor.idl: complete objects from idlc's type map, minimal ones
// derived. Returns the complete and minimal identifiers of plant::Reading.
std::pair<TypeIdentifier, TypeIdentifier> add_sensor_types(xtypes::TypeRegistry& registry) {
    // Every complete object of the type map is registered. The first pair is taken as
    // plant::Reading, and its minimal form is derived from its complete object.
    auto map = xtypes::TypeMapping::from_bytes_le(fixture("idlc-plant-Reading-type-map.bin"));
    EXPECT_TRUE(map.has_value());
    for (const auto& pair : map->identifier_object_pair_complete)
        EXPECT_TRUE(registry.add(pair.type_object).has_value());
    const auto& top = map->identifier_object_pair_complete.front();
    auto minimal = registry.add_complete_with_minimal(*top.type_object.complete());
    EXPECT_TRUE(minimal.has_value());
    return {top.type_identifier, *minimal};
}

// Participants on an in-memory link: each datagram goes to the participant whose announced
// locator it targets, and nowhere else.
struct Net {
    struct Node {
        DiscoveredParticipant self;
        TypeLookupService service;
    };
    // A node's index differs from the byte passed to add: add(1) is index 0 and add(3) is index 2.
    std::vector<Node> nodes;
    // One clock shared by every node; pump never advances it, only the tests do.
    Instant now;
    std::vector<TypeLookupOutcome> outcomes;  // of every node
    std::vector<rtps::OutboundDatagram> sent;  // every datagram, for inspection
    // Counts datagrams whose targets matched no node's locator.
    std::size_t delivered_to_nobody = 0;

    std::size_t add(std::uint8_t n, rtps::VendorId vendor) {
        auto svc = TypeLookupService::create(prefix_of(n), vendor);
        EXPECT_TRUE(svc.has_value());
        // The port is 7400 plus n, so every node has its own locator; for example, n = 2 gives
        // 7402.
        nodes.push_back({participant(prefix_of(n), vendor, static_cast<std::uint16_t>(7400 + n)),
                         std::move(*svc)});
        return nodes.size() - 1;
    }
    void discover_all() {
        // Every node learns of every other node, but not of itself.
        for (auto& a : nodes)
            for (auto& b : nodes)
                if (&a != &b) a.service.on_participant_discovered(b.self);
    }
    void pump(std::vector<rtps::OutboundDatagram> out) {
        // Delivers each datagram to every node whose metatraffic unicast locator equals one of its
        // targets, decoding a fresh copy for each delivery. Replies collect in next and go out in
        // the following round, until a round sends nothing or 10000 rounds pass. Every datagram is
        // kept in sent.
        for (int rounds = 0; rounds < 10000 && !out.empty(); ++rounds) {
            std::vector<rtps::OutboundDatagram> next;
            for (auto& d : out) {
                sent.push_back(d);
                bool any = false;
                for (const auto& target : *d.targets) {
                    for (auto& n : nodes) {
                        if (*n.self.data.metatraffic_unicast_locator != target) continue;
                        any = true;
                        auto parsed = rtps::decode_datagram(common::share_copy(d.bytes));
                        ASSERT_TRUE(parsed.has_value());
                        auto o = n.service.handle_datagram(*parsed, now, next);
                        outcomes.insert(outcomes.end(), o.begin(), o.end());
                    }
                }
                if (!any) ++delivered_to_nobody;
            }
            out = std::move(next);
        }
    }
    std::uint64_t ask(std::size_t from, std::size_t to, LookupKind kind,
                      std::vector<TypeIdentifier> ids, xtypes::ContinuationPoint cp = {}) {
        std::vector<rtps::OutboundDatagram> out;
        // Sends the request and pumps until quiet, returning the request id, or 0 if the request
        // failed.
        auto id = nodes[from].service.request(nodes[to].self.guid_prefix, kind, std::move(ids), cp,
                                              now, out);
        EXPECT_TRUE(id.has_value());
        pump(std::move(out));
        return id.value_or(0);
    }
    const TypeLookupOutcome* outcome(std::uint64_t id, const rtps::GuidPrefix& asked) const {
        // Returns the first recorded outcome for that request from that participant, or nullptr if
        // there is none.
        for (const auto& o : outcomes)
            if (o.request == id && o.participant == asked) return &o;
        return nullptr;
    }
};

}  // namespace

// Whatever the server's vendor (ours: the compact bodies; Cyclone DDS: the standard messages
// with its GUID word order; another vendor: the standard octet order), a client of ours learns
// the dependencies of a type, page by page, and then the types themselves.
TEST(TypeLookupService, ClientLearnsATypeAndItsDependenciesInEitherFormat) {
    struct Case {
        const char* name;
        rtps::VendorId server_vendor;
    };
    // The server's vendor decides the reply format; the client is always ours.
    for (const Case c : {Case{"our vendor", rtps::VENDOR_ID_HALVORA},
                         Case{"Cyclone DDS", VENDOR_ID_CYCLONE}, Case{"Fast DDS", FASTDDS}}) {
        SCOPED_TRACE(c.name);
        Net net;
        const auto client = net.add(1, rtps::VENDOR_ID_HALVORA);
        const auto server = net.add(2, c.server_vendor);
        net.add(3, rtps::VENDOR_ID_HALVORA);  // a bystander that must hear nothing
        net.discover_all();
        const auto [complete, minimal] = add_sensor_types(net.nodes[server].service.registry());
        const rtps::GuidPrefix asked = net.nodes[server].self.guid_prefix;

        // First asks for the dependencies of the complete identifier of plant::Reading.
        const auto deps_id = net.ask(client, server, LookupKind::GetTypeDependencies, {complete});
        const TypeLookupOutcome* deps = net.outcome(deps_id, asked);
        ASSERT_NE(deps, nullptr);
        EXPECT_EQ(deps->status, TypeLookupOutcome::Status::Answered);
        ASSERT_EQ(deps->dependencies.size(), 2u);  // plant::Stamp and plant::Unit, complete
        // An empty continuation point means the whole list fits one page.
        EXPECT_TRUE(deps->continuation.bytes.empty());

        // Asks for the top type followed by each dependency, all complete hashes.
        std::vector<TypeIdentifier> wanted{complete};
        for (const auto& d : deps->dependencies) {
            EXPECT_TRUE(std::holds_alternative<xtypes::ti::CompleteHash>(d.type_id.form));
            wanted.push_back(d.type_id);
        }
        const auto types_id = net.ask(client, server, LookupKind::GetTypes, wanted);
        const TypeLookupOutcome* types = net.outcome(types_id, asked);
        ASSERT_NE(types, nullptr);
        // Every requested identifier is resolved, in the order asked, and each lands in the
        // client's registry.
        EXPECT_EQ(types->resolved, wanted);
        for (const auto& id : wanted)
            EXPECT_TRUE(net.nodes[client].service.registry().contains(id));
        EXPECT_EQ(net.nodes[client].service.pending(), 0u);
        EXPECT_EQ(net.nodes[client].service.counters().objects_rejected, 0u);
        // nodes[2] is the bystander added as 3: it answered nothing and saw no reply.
        // delivered_to_nobody shows every datagram reached some locator.
        EXPECT_EQ(net.nodes[2].service.counters().requests_answered, 0u);
        EXPECT_EQ(net.nodes[2].service.counters().replies_unmatched, 0u);
        EXPECT_EQ(net.delivered_to_nobody, 0u);
    }
}

// A server pages long dependency lists; the client follows the continuation point.
TEST(TypeLookupService, DependencyPagesFollowTheContinuationPoint) {
    Net net;
    const auto client = net.add(1, rtps::VENDOR_ID_HALVORA);
    auto svc = TypeLookupService::create(prefix_of(2), rtps::VENDOR_ID_HALVORA,
                                         TypeLookupLimits{5s, 256, 1u << 20, {256, 48 * 1024, 1}});
    ASSERT_TRUE(svc.has_value());
    // The server becomes node index 1 at port 7402.
    net.nodes.push_back({participant(prefix_of(2), rtps::VENDOR_ID_HALVORA, 7402), std::move(*svc)});
    net.discover_all();
    const auto [complete, minimal] = add_sensor_types(net.nodes[1].service.registry());
    std::vector<xtypes::TypeIdentifierWithSize> all;
    xtypes::ContinuationPoint cp;
    // Page 0 returns one dependency and a continuation point. Page 1 returns the other with an
    // empty continuation, so the loop stops there and never reaches page 2.
    for (int page = 0; page < 3; ++page) {
        const auto id = net.ask(client, 1, LookupKind::GetTypeDependencies, {minimal}, cp);
        const TypeLookupOutcome* o = net.outcome(id, prefix_of(2));
        ASSERT_NE(o, nullptr);
        ASSERT_EQ(o->dependencies.size(), page < 2 ? 1u : 0u) << page;
        all.insert(all.end(), o->dependencies.begin(), o->dependencies.end());
        cp = o->continuation;
        EXPECT_EQ(cp.bytes.empty(), page == 1) << page;
        if (cp.bytes.empty()) break;
    }
    ASSERT_EQ(all.size(), 2u);
    EXPECT_NE(all[0].type_id, all[1].type_id);
    // Each dependency reports a non-zero serialized size for its type object.
    for (const auto& d : all) EXPECT_GT(d.typeobject_serialized_size, 0u);
}

// Cyclone DDS's captured getTypes request, sent from its ephemeral socket: the reply goes to the
// locator its participant announced, in its format, naming its request.
TEST(TypeLookupService, CycloneRequestIsAnsweredAtItsAnnouncedLocator) {
    const Bytes datagram = fixture("cyclone-typelookup-request-gettypes.bin");
    auto parsed = rtps::decode_datagram(common::share_copy(datagram));
    ASSERT_TRUE(parsed.has_value());
    auto svc = TypeLookupService::create(prefix_of(9), rtps::VENDOR_ID_HALVORA);
    ASSERT_TRUE(svc.has_value());
    const auto [complete, minimal] = add_sensor_types(svc->registry());
    // The participant is announced at port 7777, not at the ephemeral port the request came from.
    const auto cyclone = participant(parsed->guid_prefix, VENDOR_ID_CYCLONE, 7777);
    svc->on_participant_discovered(cyclone);

    std::vector<rtps::OutboundDatagram> out;
    (void)svc->handle_datagram(*parsed, Instant{}, out);
    EXPECT_EQ(svc->counters().requests_answered, 1u);
    bool replied = false;
    for (const auto& d : out) {
        // Each reply targets exactly the announced locator.
        ASSERT_EQ(*d.targets, std::vector<rtps::Locator>{*cyclone.data.metatraffic_unicast_locator});
        auto sent = rtps::decode_datagram(common::share_copy(d.bytes));
        ASSERT_TRUE(sent.has_value());
        for (const auto& sub : sent->submessages) {
            const auto* data = std::get_if<rtps::DataSubmessage>(&sub);
            if (data == nullptr) continue;
            EXPECT_EQ(data->writer_id, TYPELOOKUP_REPLY_WRITER);
            const auto payload = data->serialized_payload.view();
            ASSERT_GE(payload.size(), 4u);
            // Checks the second octet of the four-octet encapsulation header, which the reader
            // below skips.
            EXPECT_EQ(payload[1], 0x07);
            cdr::BufferReader r(payload.subspan(4), xtypes::XCDR2_MAX_ALIGN);
            auto reply = xtypes::TypeLookupReply::decode_from(r, LookupKind::GetTypes,
                                                              xtypes::GuidLayout::LittleEndianWords);
            ASSERT_TRUE(reply.has_value()) << reply.error().message();
            // The reply names Cyclone's request by sequence number 1 from its request writer.
            EXPECT_EQ(reply->related_request_id.sequence_number, 1);
            EXPECT_EQ(rtps::Guid::from_bytes(reply->related_request_id.writer_guid),
                      (rtps::Guid{parsed->guid_prefix, TYPELOOKUP_REQUEST_WRITER}));
            ASSERT_EQ(reply->types.size(), 1u);
            // One type comes back: the complete identifier together with its derived minimal
            // identifier.
            EXPECT_EQ(reply->types[0].type_identifier, complete);
            ASSERT_EQ(reply->complete_to_minimal.size(), 1u);
            EXPECT_EQ(reply->complete_to_minimal[0].type_identifier2, minimal);
            replied = true;
        }
    }
    EXPECT_TRUE(replied);
}

// A reply bigger than any datagram arrives in fragments and is reassembled.
TEST(TypeLookupService, LargeReplyTravelsInFragments) {
    Net net;
    const auto client = net.add(1, rtps::VENDOR_ID_HALVORA);
    const auto server = net.add(2, rtps::VENDOR_ID_HALVORA);
    net.discover_all();
    xtypes::CompleteStructType big;
    big.struct_flags = xtypes::IS_FINAL;
    big.detail.type_name = "big::Wide";
    // 3000 Int32 members with long names push the serialized object past 64 KiB, which the next
    // assertion requires.
    for (std::uint32_t i = 0; i < 3000; ++i) {
        big.member_seq.push_back({i, 0, TypeIdentifier::primitive(xtypes::PrimitiveKind::Int32),
                                  {"member_with_a_long_name_" + std::to_string(i), {}, {}}});
    }
    auto id = net.nodes[server].service.registry().add(xtypes::CompleteTypeObject(big));
    ASSERT_TRUE(id.has_value());
    auto size = net.nodes[server].service.registry().serialized_size(*id);
    ASSERT_TRUE(size.has_value());
    ASSERT_GT(*size, 64u * 1024);

    const auto request = net.ask(client, server, LookupKind::GetTypes, {*id});
    const TypeLookupOutcome* o = net.outcome(request, prefix_of(2));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->resolved, std::vector<TypeIdentifier>{*id});
    std::size_t fragments = 0;
    for (const auto& d : net.sent) {
        // No datagram exceeds 1472 bytes, and the reply crosses in more than 40 DATA_FRAG
        // submessages.
        EXPECT_LE(d.bytes.size(), 1472u);
        auto parsed = rtps::decode_datagram(common::share_copy(d.bytes));
        ASSERT_TRUE(parsed.has_value());
        for (const auto& s : parsed->submessages)
            fragments += std::holds_alternative<rtps::DataFragSubmessage>(s);
    }
    EXPECT_GT(fragments, 40u);
}

// A request nobody answers times out; a reply that comes after that, or that answers nothing we
// asked, changes nothing.
TEST(TypeLookupService, PendingRequestsTimeOutAndStrayRepliesChangeNothing) {
    Net net;
    const auto client = net.add(1, rtps::VENDOR_ID_HALVORA);
    const auto server = net.add(2, rtps::VENDOR_ID_HALVORA);
    net.discover_all();
    const auto [complete, minimal] = add_sensor_types(net.nodes[server].service.registry());

    // The request is lost on the way: the server never hears it.
    std::vector<rtps::OutboundDatagram> lost;
    // The request's datagrams go into lost and are never pumped.
    auto id = net.nodes[client].service.request(prefix_of(2), LookupKind::GetTypes, {complete}, {},
                                                net.now, lost);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(net.nodes[client].service.pending(), 1u);
    std::vector<rtps::OutboundDatagram> ignored;
    // The request is made at net.now, so it times out at exactly 5 s and not at 4 s.
    EXPECT_TRUE(net.nodes[client].service.tick(net.now + 4s, ignored).empty());
    auto expired = net.nodes[client].service.tick(net.now + 5s, ignored);
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].request, *id);
    EXPECT_EQ(expired[0].status, TypeLookupOutcome::Status::TimedOut);
    EXPECT_TRUE(expired[0].resolved.empty());
    EXPECT_EQ(net.nodes[client].service.pending(), 0u);

    // The writer repairs the lost request later: its reply finds nothing pending.
    net.now = net.now + 6s;
    for (int i = 0; i < 5; ++i) {
        net.now = net.now + 200ms;
        std::vector<rtps::OutboundDatagram> out;
        for (auto& n : net.nodes) (void)n.service.tick(net.now, out);
        net.pump(std::move(out));
    }
    // The server answered once, and the client counted the reply as unmatched without adding any
    // type or reporting an outcome.
    EXPECT_EQ(net.nodes[server].service.counters().requests_answered, 1u);
    EXPECT_EQ(net.nodes[client].service.counters().replies_unmatched, 1u);
    EXPECT_FALSE(net.nodes[client].service.registry().contains(complete));
    EXPECT_TRUE(net.outcomes.empty());

    // Asking a participant without the service, or one never discovered, fails at once.
    auto no_service = TypeLookupService::create(prefix_of(5), rtps::VENDOR_ID_HALVORA);
    ASSERT_TRUE(no_service.has_value());
    // The 0x00000C3F set is a participant without the service: the request fails with
    // UnknownParticipant. A request to prefix 7, never discovered, also fails, and neither queues
    // a datagram.
    no_service->on_participant_discovered(
        participant(prefix_of(6), rtps::VENDOR_ID_HALVORA, 7406, 0x00000C3F));
    std::vector<rtps::OutboundDatagram> out;
    auto refused = no_service->request(prefix_of(6), LookupKind::GetTypes, {complete}, {}, net.now, out);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, TypeLookupError::Kind::UnknownParticipant);
    refused = no_service->request(prefix_of(7), LookupKind::GetTypes, {complete}, {}, net.now, out);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(out.empty());
}

// A participant that leaves takes its pending requests with it.
TEST(TypeLookupService, RemovingAParticipantAbandonsItsRequests) {
    Net net;
    const auto client = net.add(1, rtps::VENDOR_ID_HALVORA);
    net.add(2, rtps::VENDOR_ID_HALVORA);
    net.discover_all();
    std::vector<rtps::OutboundDatagram> out;
    // The datagrams in out are never pumped, so the request is still pending when its participant
    // is removed.
    auto id = net.nodes[client].service.request(
        prefix_of(2), LookupKind::GetTypes,
        {TypeIdentifier::minimal(xtypes::EquivalenceHash{{7}})}, {}, net.now, out);
    ASSERT_TRUE(id.has_value());
    // Removal returns the pending request as Abandoned, and afterwards the participant can no
    // longer be asked.
    auto gone = net.nodes[client].service.remove_participant(prefix_of(2));
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].status, TypeLookupOutcome::Status::Abandoned);
    EXPECT_FALSE(net.nodes[client].service.can_ask(prefix_of(2)));
    EXPECT_EQ(net.nodes[client].service.pending(), 0u);
}
