// Discovery records, captured and our own, checked against the independent RTPS dissector of
// Wireshark (tshark).

#include <gtest/gtest.h>

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "../rtps/builtin_topic_test_util.hpp"
#include "tshark_helper.hpp"

using namespace halvora::rtps;
using namespace halvora::rtps::testing;
using halvora::common::Bytes;

// Decodes every captured discovery fixture and sends the raw file bytes through tshark as UDP from
// port 40000 to 7400. It then compares tshark's fields with the values our decoder produced, one
// datagram per row and in record order.
TEST(BuiltinTopicTshark, CapturedRecordsMatchTsharksDissection) {
    const auto decoded = decode_discovery_fixtures();
    // read_file is dereferenced without a check, so every file the decoder listed must still be
    // readable.
    std::vector<Bytes> datagrams;
    for (const auto& d : decoded)
        datagrams.push_back(*read_file(fixtures_dir() / d.file));
    // The positions in this list are the row indexes used below, from row[0] for participant GUIDs
    // to row[10] for filter expressions.
    const std::vector<std::string> fields = {
        "rtps.param.participant_guid", "rtps.param.endpoint_guid",
        "rtps.param.topicName",        "rtps.param.typeName",
        "rtps.property_name",          "rtps.property_value",
        "rtps.reliability_kind",       "rtps.sm.guidPrefix",
        "rtps.locator.port",           "rtps.param.contentFilterTopicName",
        "rtps.param.filter_expression"};
    auto capture = TsharkCapture::create(datagrams, 40000, 7400);
    ASSERT_TRUE(capture) << capture.error();
    auto rows = capture->fields(fields);
    ASSERT_TRUE(rows) << rows.error();
    // Rows are paired with records by index, so a missing or extra row would shift every
    // comparison after it.
    ASSERT_EQ(rows->size(), decoded.size());
    std::size_t compared = 0;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        const auto& d = decoded[i];
        const auto& row = (*rows)[i];
        SCOPED_TRACE(d.file);
        if (d.endpoint_keys != 0) continue;  // tshark shows the key's ENDPOINT_GUID, we drop it
        std::vector<std::string> participant_guids, endpoint_guids, topics, types, names, values,
            reliability, ports;
        // Values are gathered in the order the expectations below assume: participants first, then
        // publications, then subscriptions.
        for (const auto& p : d.participants) {
            participant_guids.push_back(to_hex(p.participant_guid));
            for (const auto& prop : p.properties.properties) {
                names.push_back(prop.name);
                values.push_back(prop.value);
            }
        }
        auto endpoint = [&](const auto& e) {
            // Only Fast DDS states the participant of an endpoint; Cyclone leaves it implied.
            if (d.impl == "fastdds") participant_guids.push_back(to_hex(e.participant_guid));
            endpoint_guids.push_back(to_hex(e.endpoint_guid));
            topics.push_back(e.topic_name);
            types.push_back(e.type_name);
            char kind[16];
            // Reliability is formatted as 0x and eight hex digits, so a value of 2 becomes
            // 0x00000002.
            std::snprintf(kind, sizeof kind, "0x%08x", static_cast<unsigned>(e.reliability));
            reliability.push_back(kind);
            for (const auto& l : e.unicast_locators)
                ports.push_back(std::to_string(l.port));
        };
        for (const auto& p : d.publications)
            endpoint(p);
        std::vector<std::string> filter_topics, filter_expressions;
        for (const auto& s : d.subscriptions) {
            endpoint(s);
            if (s.content_filter) {
                filter_topics.push_back(s.content_filter->content_filtered_topic_name);
                filter_expressions.push_back(s.content_filter->filter_expression);
            }
        }
        EXPECT_EQ(row[0], join(participant_guids));
        EXPECT_EQ(row[1], join(endpoint_guids));
        EXPECT_EQ(row[2], join(topics));
        EXPECT_EQ(row[3], join(types));
        EXPECT_EQ(row[4], join(names));
        EXPECT_EQ(row[5], join(values));
        // Cyclone omits RELIABILITY at its default (best effort); tshark then shows nothing.
        if (!row[6].empty()) {
            EXPECT_EQ(row[6], join(reliability));
        }
        // Only endpoint unicast locators are collected, so ports are compared only when the
        // datagram has endpoints.
        if (!d.publications.empty() || !d.subscriptions.empty()) {
            EXPECT_EQ(row[8], join(ports));
        }
        EXPECT_EQ(row[9], join(filter_topics));
        EXPECT_EQ(row[10], join(filter_expressions));
        // row[7] is searched rather than compared, so the last message's prefix only has to appear
        // somewhere in it.
        if (!d.messages.empty()) {
            EXPECT_NE(row[7].find(to_hex(d.messages.back().participant_guid.prefix)),
                      std::string::npos);
        }
        ++compared;
    }
    // More than half of the records must reach a comparison, so the skips above cannot leave the
    // test passing on little or nothing.
    EXPECT_GT(compared, decoded.size() / 2);
}

namespace {

// Lowercase hex with no separators: {0x0A, 0xFF} gives "0aff", and an empty buffer gives "".
std::string hex(const Bytes& b) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (auto byte : b) {
        out.push_back(DIGITS[byte >> 4]);
        out.push_back(DIGITS[byte & 0x0F]);
    }
    return out;
}

// Zero-padded to eight digits after 0x: 7 gives "0x00000007".
std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// Only the last four of the 16 address bytes are printed, so 239, 255, 0, 1 gives 239.255.0.1.
std::string ipv4(const Locator& l) {
    return std::to_string(l.address[12]) + "." + std::to_string(l.address[13]) + "." +
           std::to_string(l.address[14]) + "." + std::to_string(l.address[15]);
}

// Wraps one payload in a DATA submessage with sequence number 1, sent from the given writer to
// ENTITYID_UNKNOWN, under sample_prefix(1), PROTOCOL_VERSION_2_5 and VENDOR_ID_HALVORA. A failed
// encode is recorded as a test failure and yields an empty buffer instead of ending the test.
Bytes datagram_with(EntityId writer, const Bytes& payload) {
    DataSubmessage data;
    data.reader_id = ENTITYID_UNKNOWN;
    data.writer_id = writer;
    data.writer_sn = 1;
    data.serialized_payload = halvora::common::SharedSlice(halvora::common::share_copy(payload));
    auto datagram = encode_data_datagram(sample_prefix(1), PROTOCOL_VERSION_2_5, VENDOR_ID_HALVORA,
                                         std::span<const DataSubmessage>(&data, 1));
    EXPECT_TRUE(datagram.has_value());
    return datagram ? *datagram : Bytes{};
}

// The fields our records put on the wire, as tshark names and prints them.
const std::vector<std::string> OUR_FIELDS = {"rtps.param.participant_guid",
                                             "rtps.param.endpoint_guid",
                                             "rtps.param.topicName",
                                             "rtps.param.typeName",
                                             "rtps.locator.port",
                                             "rtps.locator.ipv4",
                                             "rtps.param.builtin_endpoint_set",
                                             "rtps.param.userData",
                                             "rtps.param.topicData",
                                             "rtps.param.groupData",
                                             "rtps.property_name",
                                             "rtps.property_value",
                                             "rtps.durability",
                                             "rtps.reliability_kind",
                                             "rtps.ownership",
                                             "rtps.param.strength",
                                             "rtps.liveliness.kind",
                                             "rtps.param.ntpTime.sec",
                                             "rtps.param.ntpTime.fraction",
                                             "rtps.param.partition",
                                             "rtps.param.data_representation",
                                             "rtps.param.contentFilterTopicName",
                                             "rtps.param.relatedTopicName",
                                             "rtps.param.filterClassName",
                                             "rtps.param.filter_expression",
                                             "rtps.param.expression_parameters",
                                             "rtps.vendorId",
                                             "rtps.version"};

// Builds the expected tshark fields for one endpoint record, one entry per name in OUR_FIELDS and
// in the same order, so the 28 entries must stay aligned if either list changes. Unicast locators
// come before multicast ones. Durations run liveliness lease, deadline and, for publications only,
// lifespan, each split into a seconds column and a fraction column. The built-in endpoint set and
// property columns are empty for endpoints.
template <typename R>
std::vector<std::string> expected_endpoint_row(const R& e) {
    std::vector<std::string> ports, addresses, seconds, fractions, reps;
    for (const auto* list : {&e.unicast_locators, &e.multicast_locators}) {
        for (const auto& l : *list) {
            ports.push_back(std::to_string(l.port));
            addresses.push_back(ipv4(l));
        }
    }
    std::vector<Duration> durations = {e.liveliness_lease_duration, e.deadline};
    std::string strength;
    if constexpr (std::is_same_v<R, PublicationBuiltinTopicData>) {
        durations.push_back(e.lifespan);
        strength = std::to_string(e.ownership_strength);
    }
    for (const auto& d : durations) {
        seconds.push_back(std::to_string(d.seconds));
        fractions.push_back(std::to_string(d.fraction));
    }
    for (auto id : e.data_representation)
        reps.push_back(std::to_string(id));
    // The five content-filter columns stay empty unless the record is a subscription with a
    // filter.
    std::vector<std::string> filter(5);
    if constexpr (std::is_same_v<R, SubscriptionBuiltinTopicData>) {
        if (e.content_filter) {
            filter = {e.content_filter->content_filtered_topic_name,
                      e.content_filter->related_topic_name, e.content_filter->filter_class_name,
                      e.content_filter->filter_expression,
                      join(e.content_filter->expression_parameters)};
        }
    }
    // An endpoint row carries one vendor id and one version, those of the datagram header.
    return {to_hex(e.participant_guid),
            to_hex(e.endpoint_guid),
            e.topic_name,
            e.type_name,
            join(ports),
            join(addresses),
            "",
            hex(e.user_data),
            hex(e.topic_data),
            hex(e.group_data),
            "",
            "",
            hex32(static_cast<std::uint32_t>(e.durability)),
            hex32(static_cast<std::uint32_t>(e.reliability)),
            hex32(static_cast<std::uint32_t>(e.ownership)),
            strength,
            hex32(static_cast<std::uint32_t>(e.liveliness)),
            join(seconds),
            join(fractions),
            join(e.partition),
            join(reps),
            filter[0],
            filter[1],
            filter[2],
            filter[3],
            filter[4],
            "0x01f0",
            "0x0205"};
}

}  // namespace

// Encodes a full participant, a full publication, a full subscription, and a publication with its
// partition, user data and data representation cleared. tshark must then report no malformed or
// expert finding, and must show exactly the expected value in each of the 28 fields of all four
// datagrams. The cleared publication checks that empty members produce empty columns.
TEST(BuiltinTopicTshark, OurRecordsAreReadCleanlyByTshark) {
    const auto participant = full_participant(true);
    const auto publication = full_endpoint<PublicationBuiltinTopicData>(true);
    const auto subscription = full_endpoint<SubscriptionBuiltinTopicData>(true);
    auto minimal_pub = full_endpoint<PublicationBuiltinTopicData>(false);
    minimal_pub.partition.clear();
    minimal_pub.user_data.clear();
    minimal_pub.data_representation.clear();
    const std::vector<Bytes> datagrams = {
        datagram_with(ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER, participant.to_pl_cdr_le()),
        datagram_with(ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER, *publication.to_pl_cdr_le()),
        datagram_with(ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_WRITER, *subscription.to_pl_cdr_le()),
        datagram_with(ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER, *minimal_pub.to_pl_cdr_le()),
    };
    auto capture = TsharkCapture::create(datagrams, 40000, 7400);
    ASSERT_TRUE(capture) << capture.error();
    auto findings = capture->findings();
    ASSERT_TRUE(findings) << findings.error();
    EXPECT_EQ(*findings, "");  // no malformed frame, no expert warning or error
    auto rows = capture->fields(OUR_FIELDS);
    ASSERT_TRUE(rows) << rows.error();

    std::vector<std::string> ports, addresses, names, values;
    // The four participant locators are dereferenced, so full_participant(true) must set each of
    // them. Their order here is the order that the expected port and address lists assume.
    for (const auto& l :
         {*participant.default_unicast_locator, *participant.default_multicast_locator,
          *participant.metatraffic_unicast_locator, *participant.metatraffic_multicast_locator}) {
        ports.push_back(std::to_string(l.port));
        addresses.push_back(ipv4(l));
    }
    for (const auto& p : participant.properties.properties) {
        names.push_back(p.name);
        values.push_back(p.value);
    }
    // Unlike an endpoint row, a participant row carries the built-in endpoint set, the properties
    // and one lease duration, with no topic, QoS or filter values.
    const std::vector<std::string> participant_row = {
        to_hex(participant.participant_guid), "", "", "", join(ports), join(addresses),
        hex32(participant.builtin_endpoint_set), hex(participant.user_data), "", "", join(names),
        join(values), "", "", "", "", "", std::to_string(participant.lease_duration.seconds),
        std::to_string(participant.lease_duration.fraction), "", "", "", "", "", "", "",
        // The header's vendor id and version, then the record's.
        "0x01f0,0x01f0", "0x0205,0x0205"};
    const std::vector<std::vector<std::string>> expected = {
        participant_row, expected_endpoint_row(publication), expected_endpoint_row(subscription),
        expected_endpoint_row(minimal_pub)};
    ASSERT_EQ(rows->size(), expected.size());
    // Comparing field by field rather than whole rows names the datagram and the field in every
    // failing message.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        for (std::size_t f = 0; f < OUR_FIELDS.size(); ++f) {
            EXPECT_EQ((*rows)[i][f], expected[i][f]) << "datagram " << i << ", " << OUR_FIELDS[f];
        }
    }
}
