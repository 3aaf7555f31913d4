/*
 * Builds fully populated sample participant and endpoint records for the builtin-topic tests, and
 * decodes the captured discovery fixtures into per-datagram results. decode_discovery_fixtures
 * picks index rows whose file names mention spdp, sedp or wlp and hands each to decode_fixture.
 * decode_fixture reads the file, decodes the datagram and sorts each DATA submessage by writer id
 * into participant, publication, subscription or participant-message lists. Key-only and
 * empty-payload disposes are only counted. A record that fails to decode adds a message to errors
 * and decoding goes on, so one bad record does not hide the rest.
 */
#pragma once
// Sample discovery records for the builtin-topic tests, and the captured ones decoded.

#include <string>
#include <variant>
#include <vector>

#include "rtps/datagram.hpp"
#include "rtps/participant_data.hpp"
#include "rtps/participant_message_data.hpp"
#include "rtps/publication_data.hpp"
#include "rtps/subscription_data.hpp"
#include "wire_test_util.hpp"

namespace halvora::rtps::testing {

// Only the third byte varies, so seeds 1, 2 and 3 give the participant, endpoint and
// related-entity prefixes below distinct values.
inline GuidPrefix sample_prefix(std::uint8_t seed) {
    GuidPrefix p;
    p.bytes = {0x01, 0xF0, seed, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    return p;
}

inline Locator udp4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                    std::uint32_t port) {
    return Locator::udpv4({a, b, c, d}, port);
}

// A participant with every field set (tokens sized to a multiple of 4, as parameter values
// come back padded to 4).
inline ParticipantBuiltinTopicData full_participant(bool with_security = true) {
    ParticipantBuiltinTopicData d;
    d.participant_guid = Guid{sample_prefix(1), ENTITYID_PARTICIPANT};
    d.default_unicast_locator = udp4(127, 0, 0, 1, 7411);
    d.default_multicast_locator = udp4(239, 255, 0, 1, 7401);
    d.metatraffic_unicast_locator = udp4(127, 0, 0, 1, 7410);
    d.metatraffic_multicast_locator = udp4(239, 255, 0, 1, 7400);
    d.domain_id = 7;
    d.builtin_endpoint_set = 0x0C3F;
    d.lease_duration = Duration{20, 0x80000000};
    d.user_data = {'h', 'i', '!'};
    // The second property has an empty value, so an empty string must survive encoding too.
    d.properties.properties = {{"__ProcessName", "halvora"}, {"empty", ""}};
    if (with_security) {
        d.identity_token = common::Bytes{1, 2, 3, 4, 5, 6, 7, 8};
        d.permissions_token = common::Bytes{9, 9, 9, 9};
        d.identity_status_token = common::Bytes{0, 0, 0, 1};
        d.participant_security_info = SecurityInfo{0x80000001u, 0x2u};
        d.digital_signature_algorithm_info = std::array<std::uint32_t, 4>{1, 2, 3, 4};
        d.key_establishment_algorithm_info = std::array<std::uint32_t, 2>{5, 6};
        d.symmetric_cipher_algorithm_info = std::array<std::uint32_t, 4>{7, 8, 9, 10};
    }
    return d;
}

// Fills every field that publications and subscriptions share, for R being
// PublicationBuiltinTopicData or SubscriptionBuiltinTopicData. with_extensions adds the optional
// fields; without it a subscription also gets no content filter.
template <typename R>
R full_endpoint(bool with_extensions = true) {
    R d;
    d.participant_guid = Guid{sample_prefix(2), ENTITYID_PARTICIPANT};
    // The endpoint shares the participant's prefix, the same relation the fixture test demands of
    // captured records.
    d.endpoint_guid = Guid{sample_prefix(2), EntityId{{0, 0, 0x12}, 0x03}};
    d.topic_name = "rt/chatter";
    d.type_name = "std_msgs::msg::dds_::String_";
    d.durability = DurabilityKind::TransientLocal;
    d.reliability = ReliabilityKind::Reliable;
    d.max_blocking_time = Duration{0, 100};
    d.ownership = OwnershipKind::Exclusive;
    d.liveliness = LivelinessKind::ManualByTopic;
    d.liveliness_lease_duration = Duration{3, 0};
    d.deadline = Duration{1, 5};
    d.partition = {"a", "bcde"};
    d.user_data = {9};
    d.topic_data = {1, 2};
    d.group_data = {3, 4, 5};
    d.data_representation = {XCDR2_DATA_REPRESENTATION, XCDR_DATA_REPRESENTATION};
    d.unicast_locators = {udp4(127, 0, 0, 1, 7413), udp4(10, 1, 2, 3, 7413)};
    d.multicast_locators = {udp4(239, 255, 0, 2, 7401)};
    if (with_extensions) {
        d.type_information = common::Bytes{0x60, 0, 0, 0, 1, 2, 3, 4};
        d.endpoint_security_info = SecurityInfo{0x80000003u, 0};
        d.service_instance_name = "svc";
        d.related_entity_guid = Guid{sample_prefix(3), EntityId{{0, 0, 7}, 0x04}};
        d.topic_aliases = std::vector<std::string>{"chatter", ""};
        xtypes::EquivalenceHash h;
        // Distinct first and last bytes make a hash that is cut short or shifted at either end
        // compare unequal.
        h.bytes = {0xAA, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xBB};
        d.type_identifier = xtypes::TypeIdentifier::minimal(h);
    }
    if constexpr (std::is_same_v<R, PublicationBuiltinTopicData>) {
        // Compiled only for publications; the subscription branch gets the content filter instead.
        // The negative strength checks that the sign survives.
        d.ownership_strength = -5;
        d.lifespan = Duration{10, 0};
    } else {
        if (with_extensions) {
            // Its related topic equals topic_name and its class is DDSSQL, the same relations the
            // fixture test checks on captured filters; "4" fills the %0 parameter.
            d.content_filter =
                ContentFilterProperty{"cft", "rt/chatter", "DDSSQL", "x > %0", {"4"}};
        }
    }
    return d;
}

// Joins with commas, as tshark joins a field that occurs several times.
inline std::string join(const std::vector<std::string>& v) {
    // For example {"a", "", "b"} gives "a,,b", and an empty vector gives an empty string.
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i != 0) out += ',';
        out += v[i];
    }
    return out;
}

// What one captured datagram's discovery DATA submessages decode to.
struct DecodedDatagram {
    std::string file;
    // The capturing implementation from the index, such as "cyclone" or "fastdds", which the
    // fixture test prefixes to its counter names.
    std::string impl;
    // The whole decoded datagram; its prefix, vendor and version are what each decoded record is
    // compared against.
    ParsedDatagram header;
    std::vector<ParticipantBuiltinTopicData> participants;
    std::vector<PublicationBuiltinTopicData> publications;
    std::vector<SubscriptionBuiltinTopicData> subscriptions;
    std::vector<ParticipantMessageData> messages;
    std::size_t endpoint_keys = 0;   // K-flag SEDP disposes: the key only
    std::size_t empty_payloads = 0;  // Fast DDS disposes: inline QoS only
    // One message per failure; empty means every DATA looked at here decoded or was counted.
    std::vector<std::string> errors;
};

// A file that cannot be read or framed yields one error and empty lists. Otherwise only DATA
// submessages are examined, and DATA from writers other than the four handled below is ignored
// without note.
inline DecodedDatagram decode_fixture(const FixtureRow& row) {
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
        // Checked before the writer id, so an empty DATA from any writer counts as an
        // empty-payload dispose.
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
            // Generic lambda so one body serves both record types; result is the decoder's outcome
            // and into is the list it joins.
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

inline std::vector<DecodedDatagram> decode_discovery_fixtures() {
    std::vector<DecodedDatagram> out;
    // Captures whose names mention none of the three discovery words are skipped; results keep the
    // index order.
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

}  // namespace halvora::rtps::testing
