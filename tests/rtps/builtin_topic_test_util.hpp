#pragma once
// Sample discovery records for the builtin-topic tests.

#include "rtps/participant_data.hpp"
#include "rtps/publication_data.hpp"
#include "rtps/subscription_data.hpp"

namespace halvora::rtps::testing {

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

template <typename R>
R full_endpoint(bool with_extensions = true) {
    R d;
    d.participant_guid = Guid{sample_prefix(2), ENTITYID_PARTICIPANT};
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
        h.bytes = {0xAA, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xBB};
        d.type_identifier = xtypes::TypeIdentifier::minimal(h);
    }
    if constexpr (std::is_same_v<R, PublicationBuiltinTopicData>) {
        d.ownership_strength = -5;
        d.lifespan = Duration{10, 0};
    } else {
        if (with_extensions) {
            d.content_filter =
                ContentFilterProperty{"cft", "rt/chatter", "DDSSQL", "x > %0", {"4"}};
        }
    }
    return d;
}

}  // namespace halvora::rtps::testing
