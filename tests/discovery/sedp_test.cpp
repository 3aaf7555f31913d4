// Endpoint discovery: captured records and disposes of both peers, two stacks of ours talking,
// and what a participant may not do to another's entries.

#include "discovery/sedp.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "rtps/builtin_topic_data.hpp"
#include "rtps/datagram.hpp"
#include "wire_test_util.hpp"

namespace halvora::discovery {
namespace {

using namespace std::chrono_literals;
using rtps::Guid;
using rtps::GuidPrefix;

// Fills every byte of the prefix with b, so a single byte names a participant in these tests. For
// example, prefix_of(1) and prefix_of(2) differ in every byte.
GuidPrefix prefix_of(std::uint8_t b) {
    GuidPrefix p;
    p.bytes.fill(b);
    return p;
}

// Builds a participant as participant discovery would report it. The prefix also serves as the
// participant GUID's prefix, and a loopback metatraffic locator is set. The endpoint set defaults
// to 0x3F, which the "plain set" case below expects to give four proxies. Tests override the set
// or reset the locator to vary what SEDP builds.
DiscoveredParticipant remote(const GuidPrefix& p, std::uint32_t endpoints = 0x3F) {
    DiscoveredParticipant d;
    d.guid_prefix = p;
    d.vendor_id = rtps::VENDOR_ID_HALVORA;
    d.data.participant_guid = Guid{p, rtps::ENTITYID_PARTICIPANT};
    d.data.builtin_endpoint_set = endpoints;
    d.data.metatraffic_unicast_locator = rtps::Locator::udpv4({127, 0, 0, 1}, 7410);
    return d;
}

SedpStack stack_for(const GuidPrefix& local) {
    // A failed create is reported through EXPECT_TRUE instead of ending the test, and the stack is
    // then moved out by value.
    auto s = SedpStack::create(local, rtps::VENDOR_ID_HALVORA);
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
}

common::Bytes message(const GuidPrefix& from, std::vector<rtps::DataSubmessage> data) {
    // Wraps the DATA submessages in one datagram whose header carries `from` as the sender prefix,
    // as that remote participant would send them.
    auto m = rtps::encode_data_datagram(from, rtps::PROTOCOL_VERSION_2_5, rtps::VENDOR_ID_HALVORA,
                                        data);
    EXPECT_TRUE(m.has_value());
    return *m;
}

rtps::DataSubmessage publication_data(rtps::SequenceNumber sn, common::Bytes payload) {
    // Builds a DATA from the publications writer to the publications reader, carrying payload as
    // the serialized payload under writer sequence number sn.
    rtps::DataSubmessage d;
    d.writer_id = rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER;
    d.reader_id = rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_READER;
    d.writer_sn = sn;
    d.serialized_payload = common::SharedSlice(common::share_bytes(std::move(payload)));
    return d;
}

rtps::PublicationBuiltinTopicData publication(const GuidPrefix& owner, std::uint8_t key) {
    // Makes a publication owned by owner. key becomes the third byte of the entity key and 0x03
    // the entity kind, so distinct keys give distinct endpoint GUIDs under one participant. Topic
    // "T" with type "bench::Msg" is what the topic conflict checks compare against.
    rtps::PublicationBuiltinTopicData p;
    p.participant_guid = Guid{owner, rtps::ENTITYID_PARTICIPANT};
    p.endpoint_guid = Guid{owner, rtps::EntityId{{0, 0, key}, 0x03}};
    p.topic_name = "T";
    p.type_name = "bench::Msg";
    p.reliability = rtps::ReliabilityKind::Reliable;
    return p;
}

SedpEvents feed(SedpStack& s, const common::Bytes& wire, common::Instant now = {}) {
    // Decodes the bytes and passes them to the stack at now, returning the events that datagram
    // caused. Callers that don't care about timing use the default Instant.
    auto parsed = rtps::decode_datagram(common::ByteView(wire));
    EXPECT_TRUE(parsed.has_value());
    return s.handle_datagram(*parsed, now);
}

TEST(SedpStack, CapturedRecordsAndDisposesOfBothPeers) {
    int records = 0;
    int removals = 0;
    // Each fixture whose name contains "-sedp-" is replayed into a fresh stack. Names containing
    // "dispose" must remove endpoints, with "-pub-" choosing publications over subscriptions; all
    // other names must yield records.
    for (const auto& entry : std::filesystem::directory_iterator(rtps::testing::fixtures_dir())) {
        const std::string name = entry.path().filename().string();
        if (name.find("-sedp-") == std::string::npos) continue;
        SCOPED_TRACE(name);
        auto wire = rtps::testing::read_file(entry.path());
        ASSERT_TRUE(wire.has_value());
        auto parsed = rtps::decode_datagram(common::ByteView(*wire));
        ASSERT_TRUE(parsed.has_value());
        // We are whoever the capture was addressed to.
        GuidPrefix local = prefix_of(0xEE);
        // Without an INFO_DESTINATION the local prefix stays all 0xEE bytes; with several, the
        // last one wins.
        for (const auto& sub : parsed->submessages)
            if (const auto* dst = std::get_if<rtps::InfoDestination>(&sub)) local = dst->guid_prefix;
        SedpStack s = stack_for(local);
        // The sender is made known first, with the default endpoint set and no security, so the
        // stack has proxies for its writers before any of its data arrives.
        s.on_participant_discovered(remote(parsed->guid_prefix), false);
        // The capture starts mid-stream: a HEARTBEAT tells the readers what came before is gone.
        for (const auto& sub : parsed->submessages) {
            const auto* d = std::get_if<rtps::DataSubmessage>(&sub);
            if (d == nullptr) continue;
            // First and last are both the DATA's own sequence number, so the reader gives up
            // everything before it and takes this DATA as the next in order instead of waiting for
            // a repair. The count is 1.
            rtps::HeartbeatSubmessage hb{rtps::ENTITYID_UNKNOWN, d->writer_id, d->writer_sn,
                                         d->writer_sn, 1, false, false, {}};
            common::Bytes pre;
            // The heartbeat datagram is built by hand under the capture's sender prefix. The
            // submessage header takes its flags from write_body and its length from the body size,
            // and only then is the body appended.
            rtps::write_rtps_header(pre, parsed->guid_prefix);
            common::Bytes body;
            const std::uint8_t flags = hb.write_body(body);
            rtps::write_submessage_header(pre, rtps::submessage_id::HEARTBEAT, flags,
                                          static_cast<std::uint16_t>(body.size()));
            pre.insert(pre.end(), body.begin(), body.end());
            feed(s, pre);
        }
        // The capture itself is fed only after a heartbeat for each of its DATA submessages.
        const SedpEvents ev = feed(s, *wire);
        if (name.find("dispose") != std::string::npos) {
            const auto& removed = name.find("-pub-") != std::string::npos
                                      ? ev.removed_publications
                                      : ev.removed_subscriptions;
            ASSERT_FALSE(removed.empty());
            // Every removed GUID must belong to the capture's sender: a dispose never removes
            // another participant's endpoint.
            for (const Guid& g : removed)
                EXPECT_EQ(g.prefix, parsed->guid_prefix);
            removals += static_cast<int>(removed.size());
        } else {
            const std::size_t n = ev.publications.size() + ev.subscriptions.size();
            ASSERT_GT(n, 0u);
            // Announced publications must land in the cache; subscriptions are checked only for
            // their owner's prefix.
            for (const auto& p : ev.publications)
                EXPECT_EQ(s.cache().publications().count(p.endpoint_guid), 1u);
            for (const auto& r : ev.subscriptions)
                EXPECT_EQ(r.endpoint_guid.prefix, parsed->guid_prefix);
            records += static_cast<int>(n);
        }
        // No record in any fixture may fail to decode.
        EXPECT_EQ(s.counters().undecodable_records, 0u);
    }
    // Both lower bounds make the test fail if the fixtures stop matching, instead of passing on an
    // empty loop.
    EXPECT_GT(records, 10);
    EXPECT_GT(removals, 10);
}

TEST(SedpStack, ProxiesFollowTheAnnouncedEndpointSet) {
    struct Case {
        const char* name;
        std::uint32_t set;
        bool security;
        std::size_t proxies;
    };
    // Only the endpoint set and the local security flag vary: 0x0C gives two proxies, 0x3F gives
    // four, and the Fast DDS value gives four without a security stack and eight with one.
    const Case cases[] = {
        {"publications only", 0x0000000C, false, 2},
        {"plain set", 0x0000003F, false, 4},
        // Fast DDS announces its secure bits without any security plugin.
        {"Fast DDS bits, no security stack", 0x0c3f0c3f, false, 4},
        {"Fast DDS bits, security stack", 0x0c3f0c3f, true, 8},
        {"no locator still gets proxies", 0x0000003F, false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SedpStack s = stack_for(prefix_of(1));
        DiscoveredParticipant p = remote(prefix_of(2), c.set);
        // This case is chosen by its name and drops the locator, showing that proxies are built
        // without a metatraffic unicast locator.
        if (std::string(c.name).starts_with("no locator")) p.data.metatraffic_unicast_locator.reset();
        s.on_participant_discovered(p, c.security);
        EXPECT_EQ(s.proxy_count(), c.proxies);
        s.on_participant_discovered(remote(prefix_of(1)), c.security);  // ourselves: ignored
        EXPECT_EQ(s.proxy_count(), c.proxies);
        // Removing the peer drops every proxy it caused, back to zero.
        s.remove_participant(prefix_of(2));
        EXPECT_EQ(s.proxy_count(), 0u);
    }
}

TEST(SedpStack, TwoStacksExchangeAnnouncementsAndForgetALeavingParticipant) {
    SedpStack a = stack_for(prefix_of(1));
    SedpStack b = stack_for(prefix_of(2));
    a.on_participant_discovered(remote(prefix_of(2)), false);
    b.on_participant_discovered(remote(prefix_of(1)), false);
    // Returns the datagrams to send right away; the loop below adds what later ticks produce.
    auto out = a.announce_publication(publication(prefix_of(1), 7));
    ASSERT_TRUE(out.has_value());
    // Pump both ways until quiet: a's DATA and HEARTBEAT, b's ACKNACK.
    common::Instant now;
    std::vector<rtps::OutboundDatagram> to_b = std::move(*out);
    // Each round advances 200 ms so timed sends fire. a's tick output goes to b, then whatever b's
    // tick answers goes back to a; five rounds let DATA, HEARTBEAT and ACKNACK settle.
    for (int round = 0; round < 5; ++round) {
        now += 200ms;
        auto more = a.tick(now);
        ASSERT_TRUE(more.has_value());
        to_b.insert(to_b.end(), more->begin(), more->end());
        for (const auto& d : to_b)
            feed(b, d.bytes, now);
        to_b.clear();
        auto acks = b.tick(now);
        ASSERT_TRUE(acks.has_value());
        for (const auto& d : *acks)
            feed(a, d.bytes, now);
    }
    ASSERT_EQ(b.cache().publications().size(), 1u);
    EXPECT_EQ(b.cache().publications().begin()->second.data, publication(prefix_of(1), 7));
    // A second type on the same topic name conflicts, while the announced type itself does not.
    EXPECT_TRUE(b.cache().topic_name_conflicts("T", "other::Type"));
    EXPECT_FALSE(b.cache().topic_name_conflicts("T", "bench::Msg"));
    // a has seen b acknowledge everything.
    EXPECT_EQ(a.publications_writer().reader_proxies().at(0).highest_acked, 1);

    // Forgetting the participant reports its publications as removed and empties them from the
    // cache.
    const SedpEvents gone = b.remove_participant(prefix_of(1));
    EXPECT_EQ(gone.removed_publications,
              std::vector<Guid>{publication(prefix_of(1), 7).endpoint_guid});
    EXPECT_TRUE(b.cache().publications().empty());
}

// Carries everything `from` sends to `to` and `to`'s answers back, `rounds` times, starting
// with `pending` (what an announcement or removal of `from` returned).
void exchange(SedpStack& from, SedpStack& to, common::Instant& now,
              std::vector<rtps::OutboundDatagram> pending = {}, int rounds = 3) {
    // Each round advances now by 200 ms. pending is delivered only in the first round, because it
    // is cleared after each delivery, and later rounds carry only what tick produces.
    for (int round = 0; round < rounds; ++round) {
        now += 200ms;
        auto more = from.tick(now);
        ASSERT_TRUE(more.has_value());
        pending.insert(pending.end(), more->begin(), more->end());
        for (const auto& d : pending)
            feed(to, d.bytes, now);
        pending.clear();
        auto answers = to.tick(now);
        ASSERT_TRUE(answers.has_value());
        for (const auto& d : *answers)
            feed(from, d.bytes, now);
    }
}

rtps::PublicationBuiltinTopicData churned(const GuidPrefix& owner, int n) {
    // The entity key is {0x10, n high byte, n low byte}. For example, n = 300 gives {0x10, 0x01,
    // 0x2C}. Each n from 0 to 999 is distinct and never equals a key from publication(), whose
    // first key byte is 0.
    rtps::PublicationBuiltinTopicData p = publication(owner, 0);
    p.endpoint_guid.entity_id = rtps::EntityId{
        {0x10, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}, 0x03};
    return p;
}

// The writers keep each endpoint's latest record for as long as the endpoint lives: after a
// thousand endpoints came and went (and a steady one was announced again and again), a
// participant that joins learns of the steady endpoint and of nothing that went. Removals stay
// only until every matched participant has acknowledged them, and at most 256 of them while
// one never does.
TEST(SedpStack, LiveRecordsOutlastAnyChurnAndRemovalsStayBounded) {
    struct Case {
        const char* name;
        bool peer_acknowledges;
        std::size_t removals_kept;
    };
    // A peer that acknowledges leaves no removals behind; a matched peer that never answers holds
    // them at the 256 bound.
    const Case cases[] = {
        {"a matched participant acknowledges", true, 0},
        {"a matched participant never answers", false, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SedpStack a = stack_for(prefix_of(1));
        SedpStack peer = stack_for(prefix_of(2));
        a.on_participant_discovered(remote(prefix_of(2)), false);
        peer.on_participant_discovered(remote(prefix_of(1)), false);
        common::Instant now;
        const auto steady = publication(prefix_of(1), 7);
        // The steady endpoint is announced and delivered before the churn, so the peer starts with
        // exactly one entry.
        auto out = a.announce_publication(steady);
        ASSERT_TRUE(out.has_value());
        exchange(a, peer, now, std::move(*out));
        ASSERT_EQ(peer.cache().publications().size(), 1u);

        std::size_t most = 0;
        // Each of the 1000 endpoints is announced and disposed at once. Every hundredth step
        // re-announces the steady one, and with an acknowledging peer every tenth step runs one
        // exchange round.
        for (int i = 0; i < 1000; ++i) {
            const auto gone = churned(prefix_of(1), i);
            auto announced = a.announce_publication(gone);
            auto disposed = a.dispose_publication(gone.endpoint_guid);
            ASSERT_TRUE(announced && disposed);
            if (i % 100 == 0) {
                auto again = a.announce_publication(steady);
                ASSERT_TRUE(again.has_value());
            }
            if (c.peer_acknowledges && i % 10 == 0) exchange(a, peer, now, {}, 1);
            const SedpHistorySize size = a.history_size();
            // The history size is checked after every step: only the steady endpoint's latest
            // record counts as a live publication, and the peak of removals is tracked.
            EXPECT_EQ(size.publications, 1u) << i;
            most = std::max(most, size.removals);
        }
        // Three more rounds let the peer acknowledge the last removals before they are counted.
        if (c.peer_acknowledges) exchange(a, peer, now);
        EXPECT_LE(most, 256u);
        EXPECT_EQ(a.history_size().removals, c.removals_kept);
        EXPECT_EQ(a.history_size().publications, 1u);
        // The writer's history is the one live record plus the removals kept: 1 with the
        // acknowledging peer, 257 with the silent one.
        EXPECT_EQ(a.publications_writer().history().count(), 1u + c.removals_kept);
        if (c.peer_acknowledges) {
            // The peer followed every announcement and removal.
            ASSERT_EQ(peer.cache().publications().size(), 1u);
            EXPECT_TRUE(peer.cache().publications().contains(steady.endpoint_guid));
        }

        // A participant that joins now.
        SedpStack late = stack_for(prefix_of(3));
        a.on_participant_discovered(remote(prefix_of(3)), false);
        late.on_participant_discovered(remote(prefix_of(1)), false);
        // Five rounds with a participant that joins after all the churn.
        exchange(a, late, now, {}, 5);
        ASSERT_EQ(late.cache().publications().size(), 1u);
        EXPECT_EQ(late.cache().publications().begin()->second.data, steady);
        // It acknowledged what it was sent, gaps included.
        EXPECT_EQ(a.publications_writer().reader_proxy(Guid{prefix_of(3),
                      rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_READER})->highest_acked,
                  a.publications_writer().last_sequence_number());
    }
}

TEST(SedpStack, ABadRecordCostsOnlyItselfAndNobodySpeaksForAnother) {
    SedpStack s = stack_for(prefix_of(1));
    s.on_participant_discovered(remote(prefix_of(2)), false);
    // forged is a well-formed record naming participant 3, yet it is sent below by participant 2.
    auto good = publication(prefix_of(2), 1).to_pl_cdr_le();
    auto forged = publication(prefix_of(3), 1).to_pl_cdr_le();  // names participant 3
    ASSERT_TRUE(good && forged);
    // Six bytes the stack cannot decode as a record; they count once in undecodable_records.
    const common::Bytes garbage{0x00, 0x03, 0x00, 0x00, 0x05, 0x00};
    // A removal of participant 3's endpoint, sent by participant 2.
    rtps::DataSubmessage removal = publication_data(4, rtps::serialized_key_payload(
                                                           publication(prefix_of(3), 1).endpoint_guid,
                                                           rtps::PID_ENDPOINT_GUID));
    removal.key_flag = true;
    rtps::ParameterList status;
    const std::uint8_t disposed[4] = {0, 0, 0, 3};
    status.push(0x0071, common::ByteView(disposed));
    removal.inline_qos = status;

    // One message from participant 2 carries sequence numbers 1 to 4: garbage, forged, good and
    // removal.
    const SedpEvents ev = feed(s, message(prefix_of(2), {publication_data(1, garbage),
                                                         publication_data(2, *forged),
                                                         publication_data(3, *good), removal}));
    // Only the good record comes through, so the garbage does not spoil the records after it. The
    // forged record and the forged removal are both counted as foreign, giving 2, and nothing is
    // removed.
    ASSERT_EQ(ev.publications.size(), 1u);
    EXPECT_EQ(ev.publications[0], publication(prefix_of(2), 1));
    EXPECT_TRUE(ev.removed_publications.empty());
    EXPECT_EQ(s.counters().undecodable_records, 1u);
    EXPECT_EQ(s.counters().foreign_records, 2u);
}

}  // namespace
}  // namespace halvora::discovery
