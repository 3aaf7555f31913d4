// Discovery records captured from Cyclone DDS and Fast DDS (tests/fixtures/rtps) decode to what
// the captures show. tests/rtps_tshark/builtin_topic_tshark_test.cpp compares them with tshark.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "builtin_topic_test_util.hpp"

using namespace halvora::rtps;
using namespace halvora::rtps::testing;

TEST(BuiltinTopicFixtures, EveryCapturedDiscoveryRecordDecodes) {
    const auto decoded = decode_discovery_fixtures();
    std::map<std::string, std::size_t> counts;
    for (const auto& d : decoded) {
        SCOPED_TRACE(d.file);
        EXPECT_TRUE(d.errors.empty()) << join(d.errors);
        const GuidPrefix& sender = d.header.guid_prefix;
        for (const auto& p : d.participants) {
            EXPECT_EQ(p.participant_guid.prefix, sender);
            EXPECT_EQ(p.participant_guid.entity_id, ENTITYID_PARTICIPANT);
            // A K-flag dispose carries the key alone; full records say who sent them.
            if (p.vendor_id != VENDOR_ID_UNKNOWN) {
                EXPECT_EQ(p.vendor_id, d.header.vendor_id);
                EXPECT_EQ(p.protocol_version, d.header.protocol_version);
                EXPECT_TRUE(p.metatraffic_unicast_locator.has_value());
                ++counts[d.impl + " participant"];
            }
        }
        for (const auto& p : d.publications) {
            EXPECT_EQ(p.endpoint_guid.prefix, sender);
            EXPECT_EQ(p.participant_guid, (Guid{sender, ENTITYID_PARTICIPANT}));
            ++counts[d.impl + " publication"];
        }
        for (const auto& s : d.subscriptions) {
            EXPECT_EQ(s.endpoint_guid.prefix, sender);
            EXPECT_EQ(s.participant_guid, (Guid{sender, ENTITYID_PARTICIPANT}));
            ++counts[d.impl + " subscription"];
            if (s.content_filter) {
                EXPECT_EQ(s.content_filter->related_topic_name, s.topic_name);
                EXPECT_EQ(s.content_filter->filter_class_name, "DDSSQL");
                ++counts[d.impl + " content filter"];
            }
        }
        for (const auto& m : d.messages) {
            EXPECT_EQ(m.participant_guid, (Guid{sender, ENTITYID_PARTICIPANT}));
            // Cyclone pulses for its automatic writers: kind octets 00 00 00 01.
            EXPECT_EQ(m.kind, PARTICIPANT_MESSAGE_KIND_AUTOMATIC);
            ++counts[d.impl + " participant message"];
        }
        counts[d.impl + " dispose"] += d.endpoint_keys + d.empty_payloads;
    }
    // Both implementations' captures hold every kind of record, so none of the loops above ran
    // empty.
    for (const char* kind : {"cyclone participant", "cyclone publication", "cyclone subscription",
                             "cyclone participant message", "cyclone dispose",
                             "fastdds participant", "fastdds publication", "fastdds subscription",
                             "fastdds content filter", "fastdds dispose"}) {
        EXPECT_GT(counts[kind], 0u) << kind;
    }
}
