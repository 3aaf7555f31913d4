// Participant discovery on captured traffic of Cyclone DDS and Fast DDS, our own announcements
// and the lease-keeping cache.

#include "discovery/spdp.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "rtps/datagram.hpp"
#include "telemetry/metrics.hpp"
#include "telemetry/protocol_metrics.hpp"
#include "wire_test_util.hpp"

namespace halvora::discovery {
namespace {

common::Instant at(common::Duration since_start) {
    // Turns an offset into an instant after a common start, so lease arithmetic reads as plain
    // offsets.
    return common::Instant::from_start(since_start);
}


using namespace std::chrono_literals;
using rtps::GuidPrefix;

// Fills every byte of the prefix with b, so a single byte names a participant.
GuidPrefix prefix_of(std::uint8_t b) {
    GuidPrefix p;
    p.bytes.fill(b);
    return p;
}

// The default lease {10, 0} is ten seconds: a participant refreshed at 8 s expires at 18 s in the
// cache test.
rtps::ParticipantBuiltinTopicData record(std::uint8_t b, rtps::Duration lease = {10, 0}) {
    rtps::ParticipantBuiltinTopicData d;
    d.participant_guid = rtps::Guid{prefix_of(b), rtps::ENTITYID_PARTICIPANT};
    d.lease_duration = lease;
    d.builtin_endpoint_set = 0x3F;
    d.metatraffic_unicast_locator = rtps::Locator::udpv4({127, 0, 0, 1}, 7410);
    return d;
}

TEST(SpdpReader, EveryCapturedAnnouncementAndDisposeOfBothPeers) {
    int announcements = 0;
    int disposes = 0;
    // Each "-spdp-" fixture is decoded twice, once for its RTPS header and once by SpdpReader. A
    // parsed participant must match the header's prefix and vendor and offer at least one unicast
    // target.
    for (const auto& entry : std::filesystem::directory_iterator(rtps::testing::fixtures_dir())) {
        const std::string name = entry.path().filename().string();
        if (name.find("-spdp-") == std::string::npos) continue;
        SCOPED_TRACE(name);
        auto wire = rtps::testing::read_file(entry.path());
        ASSERT_TRUE(wire.has_value());
        auto header = rtps::decode_datagram(common::ByteView(*wire));
        ASSERT_TRUE(header.has_value());
        auto parsed = SpdpReader::parse_datagram(*wire);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
        if (name.find("dispose") != std::string::npos) {
            // Cyclone: K flag, STATUS_INFO and the GUID as serialized key; Fast DDS: neither
            // K nor payload, KEY_HASH and STATUS_INFO inline. Both must remove.
            const auto* gone = std::get_if<ParticipantGone>(&*parsed);
            ASSERT_NE(gone, nullptr);
            EXPECT_EQ(gone->guid_prefix, header->guid_prefix);
            ++disposes;
        } else {
            const auto* p = std::get_if<DiscoveredParticipant>(&*parsed);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->guid_prefix, header->guid_prefix);
            EXPECT_EQ(p->data.participant_guid.prefix, header->guid_prefix);
            EXPECT_EQ(p->vendor_id, header->vendor_id);
            EXPECT_FALSE(unicast_targets(p->data).empty());
            ++announcements;
        }
    }
    // The lower bounds keep the test from passing when the fixtures stop matching.
    EXPECT_GT(announcements, 100);
    EXPECT_GT(disposes, 30);
}

TEST(SpdpBeacon, AnnouncementsAndOurDisposeReadBack) {
    // The beacon starts at sequence number 7; the two announcements below use 7 and 8, leaving 9.
    SpdpBeacon beacon(record(5), rtps::VENDOR_ID_HALVORA, 7);
    auto first = beacon.serialize();
    ASSERT_TRUE(first.has_value());
    auto second = beacon.serialize();
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*first, *second);  // a fresh sequence number each time
    EXPECT_EQ(beacon.next_sequence_number(), 9);

    auto read = SpdpReader::parse_datagram(*first);
    ASSERT_TRUE(read.has_value());
    ASSERT_TRUE(std::holds_alternative<DiscoveredParticipant>(*read));
    // The first announcement reads back as the same record it was built from.
    EXPECT_EQ(std::get<DiscoveredParticipant>(*read).data, record(5));

    auto bye = beacon.serialize_dispose();
    ASSERT_TRUE(bye.has_value());
    auto gone = SpdpReader::parse_datagram(*bye);
    ASSERT_TRUE(gone.has_value());
    ASSERT_TRUE(std::holds_alternative<ParticipantGone>(*gone));
    EXPECT_EQ(std::get<ParticipantGone>(*gone).guid_prefix, prefix_of(5));
    // Fast DDS only acts on the KEY_HASH, Cyclone on the K flag and serialized key: both there.
    auto decoded = rtps::decode_datagram(common::ByteView(*bye));
    ASSERT_TRUE(decoded.has_value());
    // Takes the dispose's DATA as the datagram's first submessage.
    const auto& data = std::get<rtps::DataSubmessage>(decoded->submessages[0]);
    EXPECT_TRUE(data.key_flag);
    ASSERT_TRUE(data.inline_qos.has_value());
    EXPECT_NE(data.inline_qos->find(0x0070), nullptr);

    // A beacon starting at INT64_MAX refuses to serialize, and keeps giving the same error on the
    // second call instead of wrapping around.
    SpdpBeacon full(record(5), rtps::VENDOR_ID_HALVORA, INT64_MAX);
    for (int i = 0; i < 2; ++i) {
        auto r = full.serialize();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().what, "spdp beacon sequence overflow");
    }
}

TEST(SpdpReader, NobodySpeaksForAnotherParticipant) {
    // A record, and a dispose, whose GUID names participant 6 inside a message from 5.
    SpdpBeacon liar(record(6), rtps::VENDOR_ID_HALVORA);
    auto wire = liar.serialize();
    ASSERT_TRUE(wire.has_value());
    auto bye = liar.serialize_dispose();
    ASSERT_TRUE(bye.has_value());
    for (common::Bytes* m : {&*wire, &*bye}) {
        // Bytes 8 to 19 are overwritten with 5, so sender 5 speaks for participant 6. The reader
        // answers NoParticipantData rather than an error.
        std::fill(m->begin() + 8, m->begin() + 20, std::uint8_t{5});  // the header's prefix
        auto parsed = SpdpReader::parse_datagram(*m);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_TRUE(std::holds_alternative<NoParticipantData>(*parsed));
    }
}

TEST(DiscoveredParticipantsCache, LeasesCapAndRefresh) {
    // The cache holds at most two participants.
    DiscoveredParticipantsCache cache(2);
    auto participant = [](std::uint8_t b, rtps::Duration lease) {
        return DiscoveredParticipant{record(b, lease), prefix_of(b), rtps::VENDOR_ID_HALVORA};
    };
    using Insert = DiscoveredParticipantsCache::Insert;
    EXPECT_EQ(cache.insert(participant(1, {10, 0}), at(0s)), Insert::New);
    EXPECT_EQ(cache.insert(participant(2, {0, 0x80000000u}), at(0s)), Insert::New);  // 500 ms
    // The cap refuses a third new participant, and refused() counts it.
    EXPECT_EQ(cache.insert(participant(3, {10, 0}), at(0s)), Insert::Refused);  // the cap
    EXPECT_EQ(cache.refused(), 1u);
    // Inserting a known prefix again updates it and restarts its lease at 1 s, so participant 1
    // now runs to 11 s.
    EXPECT_EQ(cache.insert(participant(1, {10, 0}), at(1s)), Insert::Updated);
    // Participant 2's lease of 0 s plus 500 ms is the earliest expiry, ahead of participant 1's 11
    // s.
    EXPECT_EQ(cache.next_expiry(), std::optional<Instant>(at(500ms)));

    // Expiry is inclusive: nothing expires at 499 ms, and participant 2 expires at exactly 500 ms.
    EXPECT_TRUE(cache.expire(at(499ms)).empty());
    EXPECT_EQ(cache.expire(at(500ms)), std::vector<GuidPrefix>{prefix_of(2)});
    // Any message refreshes the lease, not only announcements.
    cache.refresh(prefix_of(1), at(8s));
    // The refresh at 8 s with a ten-second lease moves expiry to 18 s, so nothing expires at 17 s.
    EXPECT_TRUE(cache.expire(at(17s)).empty());
    EXPECT_EQ(cache.expire(at(18s)), std::vector<GuidPrefix>{prefix_of(1)});
    EXPECT_EQ(cache.size(), 0u);

    // An infinite lease never expires.
    EXPECT_EQ(cache.insert(participant(4, {0x7FFFFFFF, 0xFFFFFFFF}), at(0s)), Insert::New);
    // A year later the infinite lease is still there, and with no finite lease left there is no
    // next expiry.
    EXPECT_TRUE(cache.expire(at(std::chrono::hours(24 * 365))).empty());
    EXPECT_FALSE(cache.next_expiry().has_value());
    // remove returns true for a present participant and false once it is gone.
    EXPECT_TRUE(cache.remove(prefix_of(4)));
    EXPECT_FALSE(cache.remove(prefix_of(4)));
}

TEST(DiscoveredParticipantsCache, TwoRuntimesCountInTheirOwnRegistries) {
    // Two runtimes in one process: each one's caches and beacon count in the registry it was
    // given, so neither overwrites the other's participants_known gauge.
    telemetry::Registry first_registry, second_registry;
    const auto first_metrics = telemetry::make_discovery_metrics(first_registry);
    const auto second_metrics = telemetry::make_discovery_metrics(second_registry);
    DiscoveredParticipantsCache first(DiscoveredParticipantsCache::DEFAULT_CAPACITY, first_metrics);
    DiscoveredParticipantsCache second(DiscoveredParticipantsCache::DEFAULT_CAPACITY,
                                       second_metrics);
    SpdpBeacon beacon(record(9), rtps::VENDOR_ID_HALVORA, 1, second_metrics);
    auto participant = [](std::uint8_t b) {
        return DiscoveredParticipant{record(b), prefix_of(b), rtps::VENDOR_ID_HALVORA};
    };
    auto known = [](telemetry::Registry& r) {
        return r
            .gauge("dds_discovery_participants_known", telemetry::Labels{}.with("domain_id", "0"))
            ->get();
    };
    auto announced = [](telemetry::Registry& r) {
        return r
            .counter("dds_discovery_spdp_announcements_sent_total",
                     telemetry::Labels{}.with("domain_id", "0"))
            ->get();
    };
    // The process-wide gauge is read first, to show at the end that neither cache wrote to it.
    const auto process_wide_before = telemetry::discovery_metrics().participants_known->get();

    (void)first.insert(participant(1), at(0s));
    (void)first.insert(participant(2), at(0s));
    (void)first.insert(participant(3), at(0s));
    (void)second.insert(participant(4), at(0s));
    // The beacon was given second_metrics, so its two announcements count only in the second
    // registry.
    ASSERT_TRUE(beacon.serialize());
    ASSERT_TRUE(beacon.serialize());
    EXPECT_EQ(known(first_registry), 3);
    EXPECT_EQ(known(second_registry), 1);
    EXPECT_EQ(announced(first_registry), 0u);
    EXPECT_EQ(announced(second_registry), 2u);

    // A change in one leaves the other's count alone, and the process-wide one too.
    EXPECT_TRUE(second.remove(prefix_of(4)));
    EXPECT_EQ(known(first_registry), 3);
    EXPECT_EQ(known(second_registry), 0);
    // All three were inserted at 0 s with ten-second leases, so all expire at 10 s.
    EXPECT_EQ(first.expire(at(10s)).size(), 3u);
    EXPECT_EQ(known(first_registry), 0);
    EXPECT_EQ(telemetry::discovery_metrics().participants_known->get(), process_wide_before);
}

TEST(Durations, WireAndElapsedAgree) {
    // A fraction of 0x80000000 is half a second, so {1, 0x80000000} is 1500 ms both ways. The
    // infinite value has no duration, and a million hours saturates to {0x7FFFFFFF, 0}, whose zero
    // fraction keeps it apart from the infinite value.
    EXPECT_EQ(to_duration({1, 0x80000000u}), std::optional<Duration>(1500ms));
    EXPECT_EQ(to_duration({0x7FFFFFFF, 0xFFFFFFFF}), std::nullopt);
    EXPECT_EQ(to_wire_duration(1500ms), (rtps::Duration{1, 0x80000000u}));
    EXPECT_EQ(to_wire_duration(std::chrono::hours(1'000'000)), (rtps::Duration{0x7FFFFFFF, 0}));
}

}  // namespace
}  // namespace halvora::discovery
