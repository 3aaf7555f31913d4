/*
 * Tests the parameter-list encoders and decoders for the participant, publication and subscription
 * discovery records, and the helper that appends a same-host locator parameter. The helpers in the
 * anonymous namespace build records by hand: param frames one value, pl_record wraps parameters
 * between the little-endian header and the sentinel, and cdr_string and locator_bytes build padded
 * value bodies. Decoded records are compared to expected structs and encoded ones to literal byte
 * sequences. Failures are compared to exact WireError values, so changing any error text,
 * parameter order or padding rule breaks these tests.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "builtin_topic_test_util.hpp"
#include "rtps/builtin_topic_data.hpp"
#include "rtps/participant_data.hpp"
#include "rtps/publication_data.hpp"
#include "rtps/subscription_data.hpp"
#include "wire_test_util.hpp"

using namespace halvora::rtps;
using namespace halvora::rtps::testing;
using halvora::common::Bytes;
using halvora::common::ByteView;

namespace {

// One little-endian parameter: pid, length, value (already padded by the caller).
Bytes param(std::uint16_t pid, const Bytes& value) {
    // Pid and length are each written low byte first, so pid 0x0050 with a 16-byte value starts 50
    // 00 10 00. The length field keeps only the low 16 bits of value.size().
    Bytes out{static_cast<std::uint8_t>(pid), static_cast<std::uint8_t>(pid >> 8),
              static_cast<std::uint8_t>(value.size()),
              static_cast<std::uint8_t>(value.size() >> 8)};
    // No padding is added, so callers choose the alignment and can build short or odd-sized values
    // on purpose.
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// Emits header 00 03 with zero options, then the parameters in the order given, then the sentinel
// (pid 1, length 0). The whole record is little-endian.
Bytes pl_record(std::initializer_list<Bytes> params) {
    Bytes out{0x00, 0x03, 0x00, 0x00};
    for (const auto& p : params)
        out.insert(out.end(), p.begin(), p.end());
    // Without this trailer every decoder reports unexpected_eof, as the "no sentinel" case checks.
    out.insert(out.end(), {0x01, 0x00, 0x00, 0x00});
    return out;
}

// Turns a Guid into a parameter value. The golden records frame a GUID with length 16, and the
// malformed cases show that a 12-byte value is treated as missing.
Bytes guid_bytes(const Guid& g) {
    auto raw = g.to_bytes();
    return Bytes(raw.begin(), raw.end());
}

// Builds a CDR string value: a le32 count of every byte passed (terminator included), the bytes
// themselves, then zero padding. For example {'t', 0} becomes 02 00 00 00 't' 00 00 00, which is
// the topic value in the publication golden bytes. Passing no terminator, as in {'a','b','c','d'},
// is how the missing-terminator case is built.
Bytes cdr_string(std::initializer_list<std::uint8_t> chars_with_terminator) {
    Bytes out = le32(static_cast<std::uint32_t>(chars_with_terminator.size()));
    out.insert(out.end(), chars_with_terminator);
    // The count already fills 4 bytes, so this pads only the characters. Three bytes such as
    // {0xC3, 0x28, 0} give a 7-byte value and get one zero.
    while (out.size() % 4 != 0)
        out.push_back(0);
    return out;
}

// Builds a 24-byte locator value: kind, port, 12 zero bytes, then the four IPv4 octets. This
// matches the length 0x18 METATRAFFIC_UNICAST_LOCATOR in the golden bytes. Kind 1 is the one the
// decoders accept, and kinds 3, 5 and 77 serve as unknown kinds.
Bytes locator_bytes(std::int32_t kind, std::uint32_t port, std::array<std::uint8_t, 4> ipv4) {
    Bytes out = le32(static_cast<std::uint32_t>(kind));
    Bytes p = le32(port);
    out.insert(out.end(), p.begin(), p.end());
    // resize zero-fills the first 12 bytes of the 16-byte address field; the IPv4 octets occupy
    // the last four.
    out.resize(out.size() + 12, 0);
    out.insert(out.end(), ipv4.begin(), ipv4.end());
    return out;
}

// Shared endpoint GUID. When PID_PARTICIPANT_GUID is absent, the endpoint decoders derive the
// participant GUID from this prefix with ENTITYID_PARTICIPANT, as the defaults test expects.
const Guid ENDPOINT{sample_prefix(9), EntityId{{0, 0, 1}, 0x03}};

}  // namespace

// Round trip for all three record kinds, both with and without optional fields. The participant
// encoder returns bytes directly, while the endpoint encoders return a result that may fail, so
// only the endpoint encodings are asserted present first.
TEST(BuiltinTopicData, FullRecordsSurviveEncodeDecode) {
    for (bool extensions : {true, false}) {
        SCOPED_TRACE(extensions ? "every optional field" : "no optional fields");
        const auto participant = full_participant(extensions);
        auto p = ParticipantBuiltinTopicData::from_pl_cdr_le(participant.to_pl_cdr_le());
        // The decode error's message is printed so that a failed round trip shows why the record
        // was refused.
        ASSERT_TRUE(p.has_value()) << p.error().message();
        EXPECT_EQ(*p, participant);

        const auto publication = full_endpoint<PublicationBuiltinTopicData>(extensions);
        auto pub_bytes = publication.to_pl_cdr_le();
        ASSERT_TRUE(pub_bytes.has_value());
        auto pub = PublicationBuiltinTopicData::from_pl_cdr_le(*pub_bytes);
        ASSERT_TRUE(pub.has_value()) << pub.error().message();
        EXPECT_EQ(*pub, publication);

        const auto subscription = full_endpoint<SubscriptionBuiltinTopicData>(extensions);
        auto sub_bytes = subscription.to_pl_cdr_le();
        ASSERT_TRUE(sub_bytes.has_value());
        auto sub = SubscriptionBuiltinTopicData::from_pl_cdr_le(*sub_bytes);
        ASSERT_TRUE(sub.has_value()) << sub.error().message();
        EXPECT_EQ(*sub, subscription);
    }
}

// Fixes the exact bytes and parameter order for a participant with few fields set. Protocol
// version and vendor id are written even though the test never sets them, while unset optional
// fields add no parameter.
TEST(BuiltinTopicData, ParticipantGoldenBytes) {
    ParticipantBuiltinTopicData d;
    d.participant_guid = Guid{sample_prefix(1), ENTITYID_PARTICIPANT};
    d.metatraffic_unicast_locator = udp4(127, 0, 0, 1, 7410);
    d.builtin_endpoint_set = 0x3F;
    d.lease_duration = Duration{20, 0};
    const Bytes expected = concat({
        bytes({0x00, 0x03, 0x00, 0x00}),                          // PL_CDR_LE, options 0
        bytes({0x15, 0x00, 0x04, 0x00, 0x02, 0x05, 0x00, 0x00}),  // PROTOCOL_VERSION 2.5
        bytes({0x16, 0x00, 0x04, 0x00, 0x01, 0xF0, 0x00, 0x00}),  // VENDORID 01 F0
        bytes({0x50, 0x00, 0x10, 0x00}),                          // PARTICIPANT_GUID
        bytes({0x01, 0xF0, 0x01, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x00, 0x00, 0x01, 0xC1}),
        bytes({0x32, 0x00, 0x18, 0x00}),                          // METATRAFFIC_UNICAST_LOCATOR
        bytes({0x01, 0x00, 0x00, 0x00, 0xF2, 0x1C, 0x00, 0x00}),  // UDPv4, port 7410
        bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1}),
        bytes({0x58, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x00, 0x00}),   // BUILTIN_ENDPOINT_SET
        bytes({0x02, 0x00, 0x08, 0x00, 20, 0, 0, 0, 0, 0, 0, 0}),  // LEASE_DURATION 20 s
        bytes({0x01, 0x00, 0x00, 0x00}),                           // SENTINEL
    });
    // Whole-vector comparison: reordering parameters or changing padding fails here even if
    // decoding would still succeed.
    EXPECT_EQ(d.to_pl_cdr_le(), expected);
}

// Unlike the participant, a publication writes its durability, reliability, ownership, ownership
// strength, liveliness and the two unlabeled duration parameters even at their default values. The
// test pins both their presence and their order.
TEST(BuiltinTopicData, PublicationGoldenBytesCarryEveryQosEvenAtDefaults) {
    PublicationBuiltinTopicData d;
    d.participant_guid = Guid{sample_prefix(1), ENTITYID_PARTICIPANT};
    d.endpoint_guid = Guid{sample_prefix(1), EntityId{{0, 0, 1}, 0x03}};
    d.topic_name = "t";
    d.type_name = "T";
    const Bytes expected = concat({
        bytes({0x00, 0x03, 0x00, 0x00}),
        bytes({0x50, 0x00, 0x10, 0x00}),  // PARTICIPANT_GUID
        bytes({0x01, 0xF0, 0x01, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x00, 0x00, 0x01, 0xC1}),
        bytes({0x5A, 0x00, 0x10, 0x00}),  // ENDPOINT_GUID
        bytes({0x01, 0xF0, 0x01, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x00, 0x00, 0x01, 0x03}),
        bytes({0x05, 0x00, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00, 't', 0x00, 0x00, 0x00}),
        bytes({0x07, 0x00, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00, 'T', 0x00, 0x00, 0x00}),
        bytes({0x1D, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}),  // DURABILITY VOLATILE
        bytes({0x1A, 0x00, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x00,    // RELIABILITY BEST_EFFORT
               0x00, 0x00, 0x00, 0x00, 0x99, 0x99, 0x99, 0x19}),  //   100 ms
        bytes({0x1F, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}),  // OWNERSHIP SHARED
        bytes({0x06, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}),  // OWNERSHIP_STRENGTH 0
        bytes({0x1B, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00,    // LIVELINESS AUTOMATIC
               0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF}),  //   infinite
        bytes({0x23, 0x00, 0x08, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF}),
        bytes({0x2B, 0x00, 0x08, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF}),
        bytes({0x01, 0x00, 0x00, 0x00}),
    });
    // Endpoint encoding can fail (see EncodersRefuseValuesTheWireCannotCarry), so the result is
    // asserted present before comparing.
    auto encoded = d.to_pl_cdr_le();
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(*encoded, expected);
}

// Each payload goes to all three decoders. Publication and subscription must give the same error,
// while the participant decoder has its own expected error. The first six cases fail on the header
// or framing, so all decoders agree. From "no guids" on, the participant decoder stops at its
// missing GUID, while the endpoint decoders get further and report topic, type or string problems.
TEST(BuiltinTopicData, MalformedRecordsGiveExactErrors) {
    struct Case {
        const char* name;
        Bytes payload;
        WireError participant;
        WireError endpoint;
    };
    const auto participant_missing =
        WireError::value_out_of_range("PARTICIPANT_GUID missing or wrong length");
    const auto endpoint_missing =
        WireError::value_out_of_range("ENDPOINT_GUID missing or wrong length");
    // topic_case keeps a valid endpoint GUID and type name and changes only the topic value, so
    // each case isolates one string-decoding error.
    const Bytes endpoint_guid = param(PID_ENDPOINT_GUID, guid_bytes(ENDPOINT));
    const Bytes topic = param(PID_TOPIC_NAME, cdr_string({'t', 0}));
    auto topic_case = [&](Bytes value) {
        return pl_record({endpoint_guid, param(PID_TOPIC_NAME, std::move(value)),
                          param(PID_TYPE_NAME, cdr_string({'T', 0}))});
    };
    // The unexpected_eof arguments follow the cases: an empty input gives (4, 0), and a topic
    // claiming 9 bytes with only 4 bytes left after its count gives (9, 4). "parameter length not
    // aligned" frames pid 5 with length 3. "topic length 0" has a count of zero and no bytes.
    const Case cases[] = {
        {"empty", {}, WireError::unexpected_eof(4, 0), WireError::unexpected_eof(4, 0)},
        {"short header", bytes({0x00, 0x03, 0x00}), WireError::unexpected_eof(4, 0),
         WireError::unexpected_eof(4, 0)},
        {"CDR_LE is not a parameter list", bytes({0x00, 0x01, 0x00, 0x00, 0x01, 0, 0, 0}),
         WireError::unsupported_encapsulation({0x00, 0x01}),
         WireError::unsupported_encapsulation({0x00, 0x01})},
        {"PL_CDR2_LE", bytes({0x00, 0x0B, 0x00, 0x00, 0x01, 0, 0, 0}),
         WireError::unsupported_encapsulation({0x00, 0x0B}),
         WireError::unsupported_encapsulation({0x00, 0x0B})},
        {"no sentinel", bytes({0x00, 0x03, 0x00, 0x00}), WireError::unexpected_eof(4, 0),
         WireError::unexpected_eof(4, 0)},
        {"parameter length not aligned", bytes({0x00, 0x03, 0x00, 0x00, 0x05, 0x00, 0x03, 0x00}),
         WireError::value_out_of_range("ParameterList length not 4-byte aligned"),
         WireError::value_out_of_range("ParameterList length not 4-byte aligned")},
        {"no guids", pl_record({topic}), participant_missing, endpoint_missing},
        {"12-byte guids",
         pl_record(
             {param(PID_PARTICIPANT_GUID, Bytes(12, 1)), param(PID_ENDPOINT_GUID, Bytes(12, 1))}),
         participant_missing, endpoint_missing},
        {"no topic name", pl_record({endpoint_guid, param(PID_TYPE_NAME, cdr_string({'T', 0}))}),
         participant_missing, WireError::value_out_of_range("TOPIC_NAME missing")},
        {"no type name", pl_record({endpoint_guid, topic}), participant_missing,
         WireError::value_out_of_range("TYPE_NAME missing")},
        {"topic length 0", topic_case(le32(0)), participant_missing,
         WireError::value_out_of_range("CDR string length 0 (missing null terminator)")},
        {"topic without terminator", topic_case(cdr_string({'a', 'b', 'c', 'd'})),
         participant_missing, WireError::value_out_of_range("CDR string missing null terminator")},
        {"topic not UTF-8", topic_case(cdr_string({0xC3, 0x28, 0})), participant_missing,
         WireError::value_out_of_range("CDR string is not valid UTF-8")},
        {"topic longer than its value", topic_case(concat({le32(9), bytes({'a', 0, 0, 0})})),
         participant_missing, WireError::unexpected_eof(9, 4)},
        {"topic value without length", topic_case({}), participant_missing,
         WireError::unexpected_eof(4, 0)},
    };
    // ASSERT_FALSE ends a case that decoded unexpectedly, before error() would be read from a
    // success value.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = ParticipantBuiltinTopicData::from_pl_cdr_le(c.payload);
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(p.error(), c.participant);
        auto pub = PublicationBuiltinTopicData::from_pl_cdr_le(c.payload);
        ASSERT_FALSE(pub.has_value());
        EXPECT_EQ(pub.error(), c.endpoint);
        auto sub = SubscriptionBuiltinTopicData::from_pl_cdr_le(c.payload);
        ASSERT_FALSE(sub.has_value());
        EXPECT_EQ(sub.error(), c.endpoint);
    }
}

// Because the sentinel comes last, every strict prefix (including the empty one) lacks the trailer
// or cuts through a parameter. Each prefix must fail; which error it gives is not checked.
TEST(BuiltinTopicData, EveryProperPrefixOfARecordFails) {
    const Bytes participant = full_participant().to_pl_cdr_le();
    auto pub = full_endpoint<PublicationBuiltinTopicData>().to_pl_cdr_le();
    auto sub = full_endpoint<SubscriptionBuiltinTopicData>().to_pl_cdr_le();
    ASSERT_TRUE(pub && sub);
    // n stops at size - 1, so the complete record is never tried. Streaming n reports which prefix
    // length was wrongly accepted.
    for (std::size_t n = 0; n < participant.size(); ++n) {
        EXPECT_FALSE(ParticipantBuiltinTopicData::from_pl_cdr_le(ByteView(participant).first(n)))
            << n;
    }
    for (std::size_t n = 0; n < pub->size(); ++n) {
        EXPECT_FALSE(PublicationBuiltinTopicData::from_pl_cdr_le(ByteView(*pub).first(n))) << n;
    }
    for (std::size_t n = 0; n < sub->size(); ++n) {
        EXPECT_FALSE(SubscriptionBuiltinTopicData::from_pl_cdr_le(ByteView(*sub).first(n))) << n;
    }
}

// Checks that absent QoS takes defaults and that each unusable optional value falls back on its
// own without failing the record.
TEST(BuiltinTopicData, EndpointDefaultsReplaceAbsentOrMalformedQos) {
    // Only the required parameters: everything else takes its default.
    const Bytes minimal = pl_record({param(PID_ENDPOINT_GUID, guid_bytes(ENDPOINT)),
                                     param(PID_TOPIC_NAME, cdr_string({'t', 0})),
                                     param(PID_TYPE_NAME, cdr_string({'T', 0}))});
    auto pub = PublicationBuiltinTopicData::from_pl_cdr_le(minimal);
    ASSERT_TRUE(pub.has_value());
    PublicationBuiltinTopicData expected;
    // The participant GUID comes from ENDPOINT's prefix, because the minimal record carries no
    // PID_PARTICIPANT_GUID.
    expected.participant_guid = Guid{ENDPOINT.prefix, ENTITYID_PARTICIPANT};
    expected.endpoint_guid = ENDPOINT;
    expected.topic_name = "t";
    expected.type_name = "T";
    // Whole-struct equality against a default-constructed record checks every other field's
    // default. The next lines pin three defaults explicitly.
    EXPECT_EQ(*pub, expected);
    EXPECT_EQ(pub->reliability, ReliabilityKind::BestEffort);
    EXPECT_EQ(pub->max_blocking_time, (Duration{0, 0x19999999}));
    EXPECT_EQ(pub->liveliness_lease_duration, DURATION_INFINITE);

    // Present but unusable values degrade one by one, never failing the record.
    const Bytes malformed = pl_record({
        param(PID_ENDPOINT_GUID, guid_bytes(ENDPOINT)),
        param(PID_TOPIC_NAME, cdr_string({'t', 0})),
        param(PID_TYPE_NAME, cdr_string({'T', 0})),
        param(PID_PARTICIPANT_GUID, Bytes(8, 7)),                      // not 16 bytes
        param(PID_DURABILITY, le32(7)),                                // unknown kind
        param(PID_RELIABILITY, concat({le32(2), le32(1)})),            // 8 of 12 bytes
        param(PID_OWNERSHIP, le32(2)),                                 // unknown kind
        param(PID_LIVELINESS, concat({le32(9), le32(4), le32(0)})),    // unknown kind, lease kept
        param(PID_DEADLINE, le32(1)),                                  // 4 of 8 bytes
        param(PID_LIFESPAN, concat({le32(5), le32(6)})),               // fine
        param(PID_USER_DATA, concat({le32(9), bytes({1, 2, 3, 4})})),  // length overruns
        param(PID_PARTITION, concat({le32(2), cdr_string({'a', 0}), le32(0)})),  // bad string
        param(PID_TOPIC_ALIASES, concat({le32(1000)})),                          // count overruns
        param(PID_TYPE_IDENTIFIER, bytes({0xF1, 1, 2, 3})),                      // truncated hash
        param(PID_DATA_REPRESENTATION,
              concat({le32(3), bytes({2, 0, 0, 0})})),                     // 3 claimed, 2 there
        param(PID_RELATED_ENTITY_GUID, Bytes(8, 1)),                       // not 16 bytes
        param(PID_ENDPOINT_SECURITY_INFO, le32(1)),                        // 4 of 8 bytes
        param(PID_UNICAST_LOCATOR, Bytes(20, 0)),                          // not 24 bytes
        param(PID_UNICAST_LOCATOR, locator_bytes(3, 7400, {1, 2, 3, 4})),  // unknown kind
        param(PID_UNICAST_LOCATOR, locator_bytes(1, 7411, {10, 0, 0, 1})),
        param(PID_SHM_LOCATOR, Bytes(8, 0xEE)),  // ours, never read here
    });
    auto degraded = PublicationBuiltinTopicData::from_pl_cdr_le(malformed);
    ASSERT_TRUE(degraded.has_value()) << degraded.error().message();
    EXPECT_EQ(degraded->participant_guid, expected.participant_guid);
    EXPECT_EQ(degraded->durability, DurabilityKind::Volatile);
    EXPECT_EQ(degraded->reliability, ReliabilityKind::BestEffort);
    EXPECT_EQ(degraded->max_blocking_time, DEFAULT_MAX_BLOCKING_TIME);
    EXPECT_EQ(degraded->ownership, OwnershipKind::Shared);
    EXPECT_EQ(degraded->liveliness, LivelinessKind::Automatic);
    // The liveliness kind falls back to Automatic, but the lease (4, 0) from the same parameter is
    // kept. Recovery happens per field, not per parameter.
    EXPECT_EQ(degraded->liveliness_lease_duration, (Duration{4, 0}));
    EXPECT_EQ(degraded->deadline, DURATION_INFINITE);
    EXPECT_EQ(degraded->lifespan, (Duration{5, 6}));
    EXPECT_TRUE(degraded->user_data.empty());
    EXPECT_TRUE(degraded->partition.empty());
    EXPECT_FALSE(degraded->topic_aliases.has_value());
    EXPECT_FALSE(degraded->type_identifier.has_value());
    // The data representation list keeps the two values that are present although three were
    // claimed. In contrast, the overrunning user data and the partition with a bad string end up
    // empty.
    EXPECT_EQ(degraded->data_representation, (std::vector<std::int16_t>{2, 0}));
    EXPECT_FALSE(degraded->related_entity_guid.has_value());
    EXPECT_FALSE(degraded->endpoint_security_info.has_value());
    // Only the third unicast locator survives: the 20-byte one and the kind-3 one are skipped. The
    // PID_SHM_LOCATOR value adds nothing to this list.
    EXPECT_EQ(degraded->unicast_locators, (std::vector<Locator>{udp4(10, 0, 0, 1, 7411)}));

    // A content filter with any malformed part is absent; the reader itself still decodes.
    const Bytes bad_filter = pl_record({
        param(PID_ENDPOINT_GUID, guid_bytes(ENDPOINT)),
        param(PID_TOPIC_NAME, cdr_string({'t', 0})),
        param(PID_TYPE_NAME, cdr_string({'T', 0})),
        param(PID_CONTENT_FILTER_PROPERTY,
              concat({cdr_string({'a', 0}), cdr_string({'b', 0}), cdr_string({'c', 0})})),
    });
    auto sub = SubscriptionBuiltinTopicData::from_pl_cdr_le(bad_filter);
    ASSERT_TRUE(sub.has_value());
    EXPECT_FALSE(sub->content_filter.has_value());
}

// Checks participant defaults and which repeated or wrong-sized parameters are taken.
TEST(BuiltinTopicData, ParticipantDefaultsAndFirstOccurrenceRules) {
    const Guid guid{sample_prefix(4), ENTITYID_PARTICIPANT};
    // Prepends the participant GUID because the participant decoder fails without it. It also
    // appends the sentinel so that only the extra parameters vary.
    auto decode = [&](std::initializer_list<Bytes> extra) {
        Bytes payload{0x00, 0x03, 0x00, 0x00};
        const Bytes g = param(PID_PARTICIPANT_GUID, guid_bytes(guid));
        payload.insert(payload.end(), g.begin(), g.end());
        for (const auto& p : extra)
            payload.insert(payload.end(), p.begin(), p.end());
        payload.insert(payload.end(), {0x01, 0x00, 0x00, 0x00});
        return ParticipantBuiltinTopicData::from_pl_cdr_le(payload);
    };
    auto bare = decode({});
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->protocol_version, (ProtocolVersion{2, 5}));
    EXPECT_EQ(bare->vendor_id, VENDOR_ID_UNKNOWN);
    EXPECT_EQ(bare->lease_duration, (Duration{100, 0}));
    EXPECT_EQ(bare->builtin_endpoint_set, 0u);
    EXPECT_FALSE(bare->domain_id.has_value());
    EXPECT_FALSE(bare->metatraffic_unicast_locator.has_value());

    // The rules differ by field. For protocol version only the first occurrence is consulted, so
    // an empty first one leaves the default 2.5. For vendor id the first occurrence with a usable
    // 2-byte value wins, so 01 0F is taken. Lease duration, domain id and builtin endpoint set
    // need exact lengths, otherwise they keep their defaults.
    auto odd = decode({
        param(PID_PROTOCOL_VERSION, {}),                   // first one short: default
        param(PID_PROTOCOL_VERSION, bytes({2, 3, 0, 0})),  // later ones never looked at
        param(PID_VENDORID, {}),                           // first with 2 bytes counts
        param(PID_VENDORID, bytes({0x01, 0x0F, 0, 0})),
        param(PID_PARTICIPANT_LEASE_DURATION, Bytes(12, 1)),  // not exactly 8
        param(PID_DOMAIN_ID, Bytes(8, 0)),                    // not exactly 4
        param(PID_BUILTIN_ENDPOINT_SET, Bytes(8, 0xFF)),      // not exactly 4
        param(PID_PROPERTY_LIST, le32(5000)),                 // unreadable: empty list
        param(PID_PARTICIPANT_SECURITY_INFO, le32(1)),        // 4 of 8 bytes
        param(PID_PARTICIPANT_SECURITY_DIGITAL_SIGNATURE_ALGO_INFO, Bytes(12, 0)),  // 12 of 16
    });
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(odd->protocol_version, (ProtocolVersion{2, 5}));
    EXPECT_EQ(odd->vendor_id, (VendorId{{0x01, 0x0F}}));
    EXPECT_EQ(odd->lease_duration, (Duration{100, 0}));
    EXPECT_FALSE(odd->domain_id.has_value());
    EXPECT_EQ(odd->builtin_endpoint_set, 0u);
    EXPECT_TRUE(odd->properties.empty());
    EXPECT_FALSE(odd->participant_security_info.has_value());
    EXPECT_FALSE(odd->digital_signature_algorithm_info.has_value());
}

// Each unicast category keeps one locator. It skips link-local (169.254) and all-zero addresses in
// favour of the first routable one, falls back to link-local when nothing else exists, and ignores
// unknown kinds. Each case repeats the same locator under three pids, so default and metatraffic
// unicast are checked together.
TEST(BuiltinTopicData, ParticipantPrefersRoutableUnicastLocators) {
    const Guid guid{sample_prefix(5), ENTITYID_PARTICIPANT};
    struct Case {
        const char* name;
        std::vector<Bytes> default_unicast;
        std::optional<Locator> expected;
    };
    const Case cases[] = {
        {"link-local skipped",
         {locator_bytes(1, 7411, {169, 254, 1, 2}), locator_bytes(1, 7411, {10, 0, 0, 5})},
         udp4(10, 0, 0, 5, 7411)},
        {"only link-local: kept",
         {locator_bytes(1, 7411, {169, 254, 1, 2})},
         udp4(169, 254, 1, 2, 7411)},
        {"unspecified skipped, invalid ones ignored",
         {locator_bytes(1, 7411, {0, 0, 0, 0}), locator_bytes(77, 1, {1, 1, 1, 1}),
          locator_bytes(1, 7411, {192, 168, 1, 9})},
         udp4(192, 168, 1, 9, 7411)},
        {"first of several routable",
         {locator_bytes(1, 1, {1, 1, 1, 1}), locator_bytes(1, 2, {2, 2, 2, 2})},
         udp4(1, 1, 1, 1, 1)},
        {"none valid", {locator_bytes(5, 1, {1, 1, 1, 1})}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes payload{0x00, 0x03, 0x00, 0x00};
        auto add = [&](const Bytes& b) { payload.insert(payload.end(), b.begin(), b.end()); };
        add(param(PID_PARTICIPANT_GUID, guid_bytes(guid)));
        // The multicast copy is added so that unicast selection is seen to be unaffected by it;
        // its result is not checked in this loop.
        for (const auto& l : c.default_unicast) {
            add(param(PID_DEFAULT_UNICAST_LOCATOR, l));
            add(param(PID_METATRAFFIC_UNICAST_LOCATOR, l));
            add(param(PID_DEFAULT_MULTICAST_LOCATOR, l));
        }
        add(bytes({0x01, 0x00, 0x00, 0x00}));
        auto d = ParticipantBuiltinTopicData::from_pl_cdr_le(payload);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->default_unicast_locator, c.expected);
        EXPECT_EQ(d->metatraffic_unicast_locator, c.expected);
    }
    // Multicast categories simply take the first valid locator.
    Bytes payload = pl_record(
        {param(PID_PARTICIPANT_GUID, guid_bytes(guid)),
         param(PID_DEFAULT_MULTICAST_LOCATOR, locator_bytes(1, 7401, {0, 0, 0, 0})),
         param(PID_METATRAFFIC_MULTICAST_LOCATOR, Bytes(16, 0)),
         param(PID_METATRAFFIC_MULTICAST_LOCATOR, locator_bytes(1, 7400, {239, 255, 0, 1}))});
    auto d = ParticipantBuiltinTopicData::from_pl_cdr_le(payload);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->default_multicast_locator, udp4(0, 0, 0, 0, 7401));
    EXPECT_EQ(d->metatraffic_multicast_locator, udp4(239, 255, 0, 1, 7400));
}

// Header 00 02 marks big-endian, and from_pl_cdr_le still accepts it, reading every pid, length
// and value high byte first. For example the locator port bytes 00 00 1C F2 read as 7410, and
// domain id bytes 00 00 00 2A read as 42.
TEST(BuiltinTopicData, BigEndianRecordsDecodeWithTheirLocators) {
    const Bytes participant = concat({
        bytes({0x00, 0x02, 0x00, 0x00}),  // PL_CDR_BE
        bytes({0x00, 0x50, 0x00, 0x10}),
        guid_bytes(Guid{sample_prefix(6), ENTITYID_PARTICIPANT}),
        bytes({0x00, 0x32, 0x00, 0x18, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x1C, 0xF2}),
        bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1}),
        bytes({0x00, 0x02, 0x00, 0x08, 0x00, 0x00, 0x00, 0x14, 0x80, 0x00, 0x00, 0x00}),
        bytes({0x00, 0x58, 0x00, 0x04, 0x00, 0x00, 0x0C, 0x3F}),
        bytes({0x00, 0x0F, 0x00, 0x04, 0x00, 0x00, 0x00, 0x2A}),
        bytes({0x00, 0x01, 0x00, 0x00}),
    });
    auto p = ParticipantBuiltinTopicData::from_pl_cdr_le(participant);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->participant_guid, (Guid{sample_prefix(6), ENTITYID_PARTICIPANT}));
    EXPECT_EQ(p->metatraffic_unicast_locator, udp4(127, 0, 0, 1, 7410));
    EXPECT_EQ(p->lease_duration, (Duration{20, 0x80000000}));
    EXPECT_EQ(p->builtin_endpoint_set, 0x0C3Fu);
    EXPECT_EQ(p->domain_id, 42u);

    const Bytes publication = concat({
        bytes({0x00, 0x02, 0x00, 0x00}),
        bytes({0x00, 0x5A, 0x00, 0x10}),
        guid_bytes(ENDPOINT),
        bytes({0x00, 0x05, 0x00, 0x08, 0x00, 0x00, 0x00, 0x02, 't', 0x00, 0x00, 0x00}),
        bytes({0x00, 0x07, 0x00, 0x08, 0x00, 0x00, 0x00, 0x02, 'T', 0x00, 0x00, 0x00}),
        bytes({0x00, 0x1A, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 0}),
        bytes({0x00, 0x2F, 0x00, 0x18, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x1C, 0xF3}),
        bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1}),
        bytes({0x00, 0x01, 0x00, 0x00}),
    });
    // The big-endian endpoint path: reliability value 00 00 00 02 decodes to Reliable with max
    // blocking (1, 0). The pid 0x2F locator's port bytes 1C F3 give 7411.
    auto pub = PublicationBuiltinTopicData::from_pl_cdr_le(publication);
    ASSERT_TRUE(pub.has_value()) << pub.error().message();
    EXPECT_EQ(pub->topic_name, "t");
    EXPECT_EQ(pub->reliability, ReliabilityKind::Reliable);
    EXPECT_EQ(pub->max_blocking_time, (Duration{1, 0}));
    EXPECT_EQ(pub->unicast_locators, (std::vector<Locator>{udp4(10, 0, 0, 1, 7411)}));
}

// The publication encoder fails with a fixed message when the type identifier cannot be encoded.
TEST(BuiltinTopicData, EncodersRefuseValuesTheWireCannotCarry) {
    auto pub = full_endpoint<PublicationBuiltinTopicData>(false);
    pub.type_identifier =
        halvora::xtypes::TypeIdentifier(halvora::xtypes::ti::StronglyConnectedComponent{{}, 1, 1});
    auto r = pub.to_pl_cdr_le();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), WireError::value_out_of_range("type_identifier encoding failed"));

    // A topic name that cannot be framed in one parameter fails the record...
    auto sub = full_endpoint<SubscriptionBuiltinTopicData>(false);
    // 70000 bytes cannot be stated in the two-byte parameter length, so the whole subscription
    // encoding fails.
    sub.topic_name.assign(70000, 'x');
    EXPECT_FALSE(sub.to_pl_cdr_le().has_value());

    // ...while the participant leaves an oversized user data or property list out.
    auto participant = full_participant(false);
    // Unlike the topic name, oversized participant user data and a property name with an embedded
    // NUL are left out. The record still encodes, and its other fields, such as the metatraffic
    // locator, come back intact.
    participant.user_data.assign(70000, 1);
    participant.properties.properties.push_back({std::string("bad\0name", 8), "v"});
    auto back = ParticipantBuiltinTopicData::from_pl_cdr_le(participant.to_pl_cdr_le());
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->user_data.empty());
    EXPECT_TRUE(back->properties.empty());
    EXPECT_EQ(back->metatraffic_unicast_locator, participant.metatraffic_unicast_locator);
}

// Injection inserts one parameter before the sentinel. 12 bytes are added here: a 4-byte header, 5
// value bytes and 3 bytes of padding. The length field says 8 because it counts the padding.
TEST(BuiltinTopicData, InjectShmLocatorKeepsTheRecordReadable) {
    const Bytes record = full_participant(false).to_pl_cdr_le();
    const Bytes locator{1, 2, 3, 4, 5};
    auto injected = inject_pid_shm_locator(record, locator);
    ASSERT_TRUE(injected.has_value());
    ASSERT_EQ(injected->size(), record.size() + 12);
    // Everything before the old sentinel is unchanged; the new parameter and a fresh sentinel take
    // the last 16 bytes.
    EXPECT_TRUE(std::equal(record.begin(), record.end() - 4, injected->begin()));
    EXPECT_EQ(Bytes(injected->end() - 16, injected->end()),
              bytes({0x01, 0x80, 0x08, 0x00, 1, 2, 3, 4, 5, 0, 0, 0, 0x01, 0x00, 0x00, 0x00}));
    auto decoded = ParticipantBuiltinTopicData::from_pl_cdr_le(*injected);
    ASSERT_TRUE(decoded.has_value());
    // Our vendor's record: the injected value comes back as its same-host locator (padding
    // included), everything else unchanged.
    auto want = full_participant(false);
    // The vendor id must be ours for the decoder to read the injected value into shm_locator. The
    // value comes back with its padding because the length includes it.
    ASSERT_EQ(want.vendor_id, VENDOR_ID_HALVORA);
    want.shm_locator = Bytes{1, 2, 3, 4, 5, 0, 0, 0};
    EXPECT_EQ(*decoded, want);

    // 65532 bytes are accepted and 65533 are rejected. 65533 bytes would pad to 65536, past the
    // 16-bit length field.
    EXPECT_TRUE(inject_pid_shm_locator(record, Bytes(65532, 0)).has_value());
    struct Case {
        const char* name;
        Bytes pl;
        std::size_t locator_size;
        const char* error;
    };
    // The trailer check looks for the little-endian sentinel 01 00 00 00 at the end. A big-endian
    // record ending in 00 01 00 00 is therefore refused with the same message as one that has no
    // sentinel.
    const Case cases[] = {
        {"too short", bytes({0x01, 0x00, 0x00}), 4, "inject_pid_shm_locator: bytes too short"},
        {"no sentinel", bytes({0x00, 0x03, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}), 4,
         "inject_pid_shm_locator: missing PID_SENTINEL trailer"},
        {"big-endian sentinel", bytes({0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}), 4,
         "inject_pid_shm_locator: missing PID_SENTINEL trailer"},
        {"locator too long", record, 65533, "inject_pid_shm_locator: locator > u16::MAX"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = inject_pid_shm_locator(c.pl, Bytes(c.locator_size, 0));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), WireError::value_out_of_range(c.error));
    }
}

// PID_TYPE_IDENTIFIER is decoded only when the record has no vendor id or carries ours. Other
// vendor ids leave type_identifier empty, while the record still decodes.
TEST(BuiltinTopicData, TypeIdentifierPidIsReadOnlyFromOurVendor) {
    // 0x8002 from another vendor means something else (ADLINK/Cyclone DDS:
    // PID_ADLINK_READER_DATA_LIFECYCLE; RTI: PID_ENTITY_VIRTUAL_GUID).
    const Bytes type_id = bytes({0x04, 0, 0, 0});  // INT32, padded
    struct Case {
        const char* name;
        std::optional<Bytes> vendor;
        bool read;
    };
    const Case cases[] = {
        {"no vendor id (our own records)", std::nullopt, true},
        {"our vendor id", bytes({0x01, 0xF0, 0, 0}), true},
        {"Fast DDS", bytes({0x01, 0x0F, 0, 0}), false},
        {"Cyclone DDS", bytes({0x01, 0x10, 0, 0}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes payload = pl_record({param(PID_ENDPOINT_GUID, guid_bytes(ENDPOINT)),
                                   param(PID_TOPIC_NAME, cdr_string({'t', 0})),
                                   param(PID_TYPE_NAME, cdr_string({'T', 0})),
                                   param(PID_TYPE_IDENTIFIER, type_id)});
        if (c.vendor) {
            const Bytes v = param(PID_VENDORID, *c.vendor);
            // Inserting at offset 4, right after the header, puts the vendor id ahead of the type
            // identifier parameter.
            payload.insert(payload.begin() + 4, v.begin(), v.end());
        }
        auto pub = PublicationBuiltinTopicData::from_pl_cdr_le(payload);
        ASSERT_TRUE(pub.has_value());
        EXPECT_EQ(pub->type_identifier.has_value(), c.read);
        auto sub = SubscriptionBuiltinTopicData::from_pl_cdr_le(payload);
        ASSERT_TRUE(sub.has_value());
        EXPECT_EQ(sub->type_identifier.has_value(), c.read);
        // The identifier that was read must be the Int32 primitive, so the value was decoded and
        // not just marked present.
        if (c.read) {
            EXPECT_EQ(*pub->type_identifier, halvora::xtypes::TypeIdentifier::primitive(
                                                 halvora::xtypes::PrimitiveKind::Int32));
        }
    }
}
