// Discovery records captured from Cyclone DDS and Fast DDS, and our own records, checked against
// the independent RTPS dissector of Wireshark (tshark).

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "builtin_topic_test_util.hpp"
#include "rtps/datagram.hpp"
#include "rtps/participant_data.hpp"
#include "rtps/participant_message_data.hpp"
#include "rtps/publication_data.hpp"
#include "rtps/subscription_data.hpp"
#include "tshark_harness.hpp"
#include "wire_test_util.hpp"

using namespace halvora::rtps;
using namespace halvora::rtps::testing;
using halvora::common::Bytes;

namespace {

std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i != 0) out += ';';
        out += v[i];
    }
    return out;
}

// What one datagram's discovery DATA submessages decode to, in tshark's field order.
struct DecodedDatagram {
    std::string file;
    std::string impl;
    ParsedDatagram header;
    std::vector<ParticipantBuiltinTopicData> participants;
    std::vector<PublicationBuiltinTopicData> publications;
    std::vector<SubscriptionBuiltinTopicData> subscriptions;
    std::vector<ParticipantMessageData> messages;
    std::size_t endpoint_keys = 0;   // K-flag SEDP disposes: the key only
    std::size_t empty_payloads = 0;  // Fast DDS disposes: inline QoS only
    std::vector<std::string> errors;
};

DecodedDatagram decode_fixture(const FixtureRow& row) {
    DecodedDatagram out;
    out.file = row.file;
    out.impl = row.source_impl;
    auto bytes = read_file(fixtures_dir() / row.file);
    if (!bytes) {
        out.errors.push_back("cannot read");
        return out;
    }
    auto datagram = decode_datagram(*bytes);
    if (!datagram) {
        out.errors.push_back("datagram: " + datagram.error().message());
        return out;
    }
    out.header = *datagram;
    for (const auto& sm : datagram->submessages) {
        const auto* data = std::get_if<DataSubmessage>(&sm);
        if (data == nullptr) continue;
        const auto payload = data->serialized_payload.view();
        if (payload.empty()) {
            ++out.empty_payloads;
            continue;
        }
        const EntityId w = data->writer_id;
        if (w == ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER) {
            auto p = ParticipantBuiltinTopicData::from_pl_cdr_le(payload);
            if (p) {
                out.participants.push_back(std::move(*p));
            } else {
                out.errors.push_back("participant: " + p.error().message());
            }
        } else if (w == ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER ||
                   w == ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_WRITER) {
            const bool is_pub = w == ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER;
            auto check = [&](auto result, auto& into) {
                if (result) {
                    into.push_back(std::move(*result));
                } else if (data->key_flag &&
                           result.error() == WireError::value_out_of_range("TOPIC_NAME missing")) {
                    ++out.endpoint_keys;  // a serialized key holds the ENDPOINT_GUID alone
                } else {
                    out.errors.push_back("endpoint: " + result.error().message());
                }
            };
            if (is_pub) {
                check(PublicationBuiltinTopicData::from_pl_cdr_le(payload), out.publications);
            } else {
                check(SubscriptionBuiltinTopicData::from_pl_cdr_le(payload), out.subscriptions);
            }
        } else if (w == ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_WRITER) {
            auto m = ParticipantMessageData::from_cdr(payload);
            if (m) {
                out.messages.push_back(std::move(*m));
            } else {
                out.errors.push_back("participant message: " + m.error().message());
            }
        }
    }
    return out;
}

std::vector<DecodedDatagram> decode_discovery_fixtures() {
    std::vector<DecodedDatagram> out;
    for (const auto& row : load_fixture_index()) {
        const auto& f = row.file;
        if (f.find("spdp") == std::string::npos && f.find("sedp") == std::string::npos &&
            f.find("wlp") == std::string::npos) {
            continue;
        }
        out.push_back(decode_fixture(row));
    }
    return out;
}

}  // namespace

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
        }
        for (const auto& m : d.messages) {
            EXPECT_EQ(m.participant_guid, (Guid{sender, ENTITYID_PARTICIPANT}));
            ++counts[d.impl + " participant message"];
        }
        counts[d.impl + " dispose"] += d.endpoint_keys + d.empty_payloads;
    }
    // Both implementations' captures hold every kind of record, so none of the loops above ran
    // empty.
    for (const char* kind :
         {"cyclone participant", "cyclone publication", "cyclone subscription",
          "cyclone participant message", "cyclone dispose", "fastdds participant",
          "fastdds publication", "fastdds subscription", "fastdds dispose"}) {
        EXPECT_GT(counts[kind], 0u) << kind;
    }
}

TEST(BuiltinTopicFixtures, CapturedRecordsMatchTsharksDissection) {
    const auto decoded = decode_discovery_fixtures();
    std::vector<Bytes> datagrams;
    for (const auto& d : decoded)
        datagrams.push_back(*read_file(fixtures_dir() / d.file));
    const std::vector<std::string> fields = {
        "rtps.param.participant_guid", "rtps.param.endpoint_guid", "rtps.param.topicName",
        "rtps.param.typeName",         "rtps.property_name",       "rtps.property_value",
        "rtps.reliability_kind",       "rtps.sm.guidPrefix",       "rtps.locator.port"};
    const auto run = tshark_fields(datagrams, fields);
    ASSERT_EQ(run.error, "");
    std::size_t compared = 0;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        const auto& d = decoded[i];
        const auto& row = run.rows[i];
        SCOPED_TRACE(d.file);
        if (d.endpoint_keys != 0) continue;  // tshark shows the key's ENDPOINT_GUID, we drop it
        std::vector<std::string> participant_guids, endpoint_guids, topics, types, names, values,
            reliability, ports;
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
            std::snprintf(kind, sizeof kind, "0x%08x", static_cast<unsigned>(e.reliability));
            reliability.push_back(kind);
            for (const auto& l : e.unicast_locators)
                ports.push_back(std::to_string(l.port));
        };
        for (const auto& p : d.publications)
            endpoint(p);
        for (const auto& s : d.subscriptions)
            endpoint(s);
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
        if (!d.publications.empty() || !d.subscriptions.empty()) {
            EXPECT_EQ(row[8], join(ports));
        }
        if (!d.messages.empty()) {
            EXPECT_NE(row[7].find(to_hex(d.messages.back().participant_guid.prefix)),
                      std::string::npos);
        }
        ++compared;
    }
    EXPECT_GT(compared, decoded.size() / 2);
}

namespace {

std::string hex(const Bytes& b) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (auto byte : b) {
        out.push_back(DIGITS[byte >> 4]);
        out.push_back(DIGITS[byte & 0x0F]);
    }
    return out;
}

std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

std::string ipv4(const Locator& l) {
    return std::to_string(l.address[12]) + "." + std::to_string(l.address[13]) + "." +
           std::to_string(l.address[14]) + "." + std::to_string(l.address[15]);
}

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
const std::vector<std::string> OUR_FIELDS = {"_ws.malformed",
                                             "_ws.expert",
                                             "rtps.param.participant_guid",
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
    std::vector<std::string> filter(5);
    if constexpr (std::is_same_v<R, SubscriptionBuiltinTopicData>) {
        if (e.content_filter) {
            filter = {e.content_filter->content_filtered_topic_name,
                      e.content_filter->related_topic_name, e.content_filter->filter_class_name,
                      e.content_filter->filter_expression,
                      join(e.content_filter->expression_parameters)};
        }
    }
    return {"",
            "",
            to_hex(e.participant_guid),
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

TEST(BuiltinTopicFixtures, OurRecordsAreReadCleanlyByTshark) {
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
    const auto run = tshark_fields(datagrams, OUR_FIELDS);
    ASSERT_EQ(run.error, "");

    std::vector<std::string> ports, addresses, names, values;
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
    const std::vector<std::string> participant_row = {
        "", "", to_hex(participant.participant_guid), "", "", "", join(ports), join(addresses),
        hex32(participant.builtin_endpoint_set), hex(participant.user_data), "", "", join(names),
        join(values), "", "", "", "", "", std::to_string(participant.lease_duration.seconds),
        std::to_string(participant.lease_duration.fraction), "", "", "", "", "", "", "",
        // The header's vendor id and version, then the record's.
        "0x01f0;0x01f0", "0x0205;0x0205"};
    const std::vector<std::vector<std::string>> expected = {
        participant_row, expected_endpoint_row(publication), expected_endpoint_row(subscription),
        expected_endpoint_row(minimal_pub)};
    ASSERT_EQ(run.rows.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        for (std::size_t f = 0; f < OUR_FIELDS.size(); ++f) {
            EXPECT_EQ(run.rows[i][f], expected[i][f]) << "datagram " << i << ", " << OUR_FIELDS[f];
        }
    }
}
