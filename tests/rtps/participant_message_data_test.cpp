/*
 * Tests the CDR form of ParticipantMessageData and the negotiation of data representations. to_cdr
 * writes a 4-byte encapsulation header, the 12-byte participant prefix, the kind, a length and the
 * data padded to four bytes. from_cdr is checked as the inverse of to_cdr, and also on payloads
 * laid out as other implementations send them, including one layout that carries a full 16-byte
 * GUID. Malformed inputs must each give one exact WireError. A table drives
 * data_representation::negotiate through its empty, first-only and any-match cases.
 */
#include <gtest/gtest.h>

#include "rtps/data_representation.hpp"
#include "rtps/participant_message_data.hpp"
#include "wire_test_util.hpp"

using namespace halvora::rtps;
using namespace halvora::rtps::testing;
using halvora::common::Bytes;

namespace {

// Its 12 bytes appear verbatim in every payload below, whichever byte order the payload uses.
const GuidPrefix PREFIX{{0x01, 0x10, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22, 0x33, 0x44}};

}  // namespace

TEST(ParticipantMessageData, EncodesTheLayoutOtherVendorsRead) {
    const Bytes prefix(PREFIX.bytes.begin(), PREFIX.bytes.end());
    struct Case {
        const char* name;
        std::uint32_t kind;
        Bytes data;
        bool little_endian;
        Bytes expected;
    };
    const Case cases[] = {
        {"automatic, no data, little endian", PARTICIPANT_MESSAGE_KIND_AUTOMATIC, {}, true,
         concat({bytes({0x00, 0x01, 0x00, 0x00}),  // CDR_LE, no padding
                 prefix,                           // participant GUID prefix
                 bytes({0x00, 0x00, 0x00, 0x01}),  // kind AUTOMATIC, octets
                 bytes({0x00, 0x00, 0x00, 0x00})})},  // data length 0
        {"manual by participant, big endian", PARTICIPANT_MESSAGE_KIND_MANUAL_BY_PARTICIPANT, {},
         false,
         concat({bytes({0x00, 0x00, 0x00, 0x00}), prefix,
                 bytes({0x00, 0x00, 0x00, 0x02}),  // the kind's octets do not follow the order
                 bytes({0x00, 0x00, 0x00, 0x00})})},
        {"two data bytes padded to four", PARTICIPANT_MESSAGE_KIND_AUTOMATIC, {0xDE, 0xAD}, true,
         concat({bytes({0x00, 0x01, 0x00, 0x02}),  // options: two padding bytes
                 prefix, bytes({0x00, 0x00, 0x00, 0x01}), bytes({0x02, 0x00, 0x00, 0x00}),
                 bytes({0xDE, 0xAD, 0x00, 0x00})})},
        {"vendor kind, four data bytes big endian", 0x8000AB01, {1, 2, 3, 4}, false,
         concat({bytes({0x00, 0x00, 0x00, 0x00}), prefix, bytes({0x80, 0x00, 0xAB, 0x01}),
                 bytes({0x00, 0x00, 0x00, 0x04}), bytes({1, 2, 3, 4})})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ParticipantMessageData m;
        m.participant_guid = Guid{PREFIX, ENTITYID_PARTICIPANT};
        m.kind = c.kind;
        m.data = c.data;
        // The encapsulation header and the data length follow the requested byte order. In every
        // case here the kind is written most significant octet first, as AUTOMATIC in little
        // endian and 0x8000AB01 in big endian show.
        auto encoded = m.to_cdr(c.little_endian);
        ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
        EXPECT_EQ(*encoded, c.expected);
        auto back = ParticipantMessageData::from_cdr(*encoded);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        // Decoding each expected encoding must give back an equal message, so the table fixes both
        // directions.
        EXPECT_EQ(*back, m);
    }
    // The one kind whose octets are the participant entity id would be read back as the
    // full-GUID layout by every reader that accepts both: refused rather than misread.
    ParticipantMessageData ambiguous;
    // With kind 0x1C1, the four octets after the prefix equal the 00 00 01 C1 that marks the
    // full-GUID payloads in the next test. to_cdr therefore returns an error instead of bytes that
    // would decode as something else.
    ambiguous.participant_guid = Guid{PREFIX, ENTITYID_PARTICIPANT};
    ambiguous.kind = 0x000001C1;
    ambiguous.data = {1, 2, 3, 4};
    auto refused = ambiguous.to_cdr(true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), WireError::value_out_of_range(
                                   "ParticipantMessageData.kind reads as a participant entity id"));
}

// Every payload must decode to the same participant GUID, kind and data whatever its layout. In
// the full-GUID cases the kind follows the encapsulation byte order: 02 00 00 00 under CDR_LE and
// 00 00 00 02 under CDR_BE both read as 2. In the prefix layout the kind is read most significant
// octet first under every encapsulation shown.
TEST(ParticipantMessageData, ReadsBothLayouts) {
    const Bytes prefix(PREFIX.bytes.begin(), PREFIX.bytes.end());
    struct Case {
        const char* name;
        Bytes payload;
        std::uint32_t kind;
        Bytes data;
    };
    const Case cases[] = {
        // Exactly 24 bytes: 16-byte guid, kind as a little-endian u32, length 0.
        {"full guid, CDR_LE", concat({bytes({0x00, 0x01, 0x00, 0x00}), prefix,
                                      bytes({0x00, 0x00, 0x01, 0xC1, 0x02, 0x00, 0x00, 0x00}),
                                      bytes({0x00, 0x00, 0x00, 0x00})}),
         2, {}},
        {"full guid, CDR_BE", concat({bytes({0x00, 0x00, 0x00, 0x00}), prefix,
                                      bytes({0x00, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x02}),
                                      bytes({0x00, 0x00, 0x00, 0x01, 0x07})}),
         2, {0x07}},
        // 20 bytes, CDR2_LE: the DDSI-RTPS layout with a 12-byte prefix.
        {"prefix and kind, CDR2_LE", concat({bytes({0x00, 0x07, 0x00, 0x00}), prefix,
                                             bytes({0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00})}),
         PARTICIPANT_MESSAGE_KIND_AUTOMATIC, {}},
        // Cyclone's automatic liveliness message: one data byte, padded, which also makes 24
        // bytes after the encapsulation.
        {"Cyclone DDS pulse", concat({bytes({0x00, 0x01, 0x00, 0x00}), prefix,
                                      bytes({0x00, 0x00, 0x00, 0x01}),  // kind AUTOMATIC
                                      bytes({0x01, 0x00, 0x00, 0x00}),  // one data byte
                                      bytes({0x00, 0x00, 0x00, 0x00})}),
         PARTICIPANT_MESSAGE_KIND_AUTOMATIC, {0x00}},
        {"manual by participant, big endian", concat({bytes({0x00, 0x00, 0x00, 0x00}), prefix,
                                                      bytes({0x00, 0x00, 0x00, 0x02}),
                                                      bytes({0x00, 0x00, 0x00, 0x00})}),
         PARTICIPANT_MESSAGE_KIND_MANUAL_BY_PARTICIPANT, {}},
        // Fast DDS 2.9's pulse (captured): labelled PL_CDR_LE, plain layout, four zeros after.
        {"Fast DDS pulse", concat({bytes({0x00, 0x03, 0x00, 0x00}), prefix,
                                   bytes({0x00, 0x00, 0x00, 0x01}),  // kind AUTOMATIC
                                   bytes({0x00, 0x00, 0x00, 0x00}),  // no data
                                   bytes({0x00, 0x00, 0x00, 0x00})}),
         PARTICIPANT_MESSAGE_KIND_AUTOMATIC, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Encapsulation ids 0x01, 0x00, 0x07 and 0x03 are all accepted, and bytes after the
        // declared data, such as the four trailing zeros of the Fast DDS case, do not cause an
        // error.
        auto m = ParticipantMessageData::from_cdr(c.payload);
        ASSERT_TRUE(m.has_value()) << m.error().message();
        // The prefix layout carries no entity id, yet the result holds ENTITYID_PARTICIPANT just
        // as the full-GUID layout does.
        EXPECT_EQ(m->participant_guid, (Guid{PREFIX, ENTITYID_PARTICIPANT}));
        EXPECT_EQ(m->kind, c.kind);
        EXPECT_EQ(m->data, c.data);
    }
}

TEST(ParticipantMessageData, MalformedInputsGiveExactErrors) {
    // Prefixes a little-endian encapsulation header, so the cases built with it fail on the body
    // rather than on the header.
    auto header_and = [](std::initializer_list<Bytes> rest) {
        Bytes out{0x00, 0x01, 0x00, 0x00};
        for (const auto& r : rest)
            out.insert(out.end(), r.begin(), r.end());
        return out;
    };
    struct Case {
        const char* name;
        Bytes payload;
        WireError expected;
    };
    // In these cases the unexpected_eof pairs read as bytes needed and the offset where they were
    // wanted: 4 at 0 for the empty payload, 20 at 4 for the short body, and 5 at 4 + 16 + 4 = 24
    // when only 2 data bytes follow. The length 01 10 00 00 reads little-endian as 0x1001 and is
    // refused against the cap although no data follows, so the cap is checked before the bounds.
    const Case cases[] = {
        {"empty", {}, WireError::unexpected_eof(4, 0)},
        {"D_CDR2_BE", bytes({0x00, 0x08, 0x00, 0x00}),
         WireError::unsupported_encapsulation({0x00, 0x08})},
        {"XML", bytes({0x00, 0x04, 0x00, 0x00}), WireError::unsupported_encapsulation({0x00, 0x04})},
        {"first byte not zero", bytes({0x01, 0x01, 0x00, 0x00}),
         WireError::unsupported_encapsulation({0x01, 0x01})},
        {"19 bytes after the header", header_and({Bytes(19, 0)}), WireError::unexpected_eof(20, 4)},
        {"data length above MAX_DATA_LEN, DDSI-RTPS layout",
         header_and({Bytes(16, 0), bytes({0x01, 0x10, 0, 0})}),
         WireError::value_out_of_range("ParticipantMessageData.data exceeds MAX_DATA_LEN")},
        {"data length above MAX_DATA_LEN, full-guid layout",
         header_and({Bytes(12, 0), bytes({0, 0, 1, 0xC1}), Bytes(4, 0), bytes({0x01, 0x10, 0, 0})}),
         WireError::value_out_of_range("ParticipantMessageData.data exceeds MAX_DATA_LEN")},
        {"data beyond the payload", header_and({Bytes(16, 0), bytes({0x05, 0, 0, 0, 1, 2})}),
         WireError::unexpected_eof(5, 24)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = ParticipantMessageData::from_cdr(c.payload);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.expected);
    }
    // The cap is inclusive: exactly MAX_DATA_LEN bytes encode and round-trip, while one more is
    // refused at encode time with the same text the decoder uses.
    ParticipantMessageData big;
    big.participant_guid = Guid{PREFIX, ENTITYID_PARTICIPANT};
    big.data.resize(ParticipantMessageData::MAX_DATA_LEN + 1);
    auto r = big.to_cdr(true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              WireError::value_out_of_range("ParticipantMessageData.data exceeds MAX_DATA_LEN"));
    big.data.resize(ParticipantMessageData::MAX_DATA_LEN);
    auto ok = big.to_cdr(true);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ParticipantMessageData::from_cdr(*ok), big);
}

// negotiate takes the writer's offered list, the reader's accepted list and whether any offer may
// match instead of only the first. It returns whether they agree along with the chosen id, and it
// still names an id on failure.
TEST(DataRepresentation, NegotiateTable) {
    using V = std::vector<std::int16_t>;
    struct Case {
        V offered, accepted;
        bool pick_any;
        bool ok;
        std::int16_t chosen;
    };
    // On failure, the chosen id is the first offer in first-only mode and the last offer in
    // any-match mode. An empty offered list counts as offering 0, so {} against {0, 2} agrees on
    // 0.
    const Case cases[] = {
        {{}, {}, false, true, 0},    // both empty: XCDR on both sides
        {{2}, {}, false, false, 2},  // an empty accepted list means XCDR only
        {{}, {0, 2}, false, true, 0},
        {{2, 0}, {0}, false, false, 2},   // only the first offer counts
        {{2, 0}, {0}, true, true, 0},     // any offer may match
        {{0, 2}, {2, 0}, true, true, 0},  // in the writer's order
        {{1, 2}, {0}, true, false, 2},    // none: the last offer
        {{2}, {0, 2}, false, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.offered) + " / " +
                     ::testing::PrintToString(c.accepted) + (c.pick_any ? " any" : " first"));
        auto [ok, chosen] = data_representation::negotiate(c.offered, c.accepted, c.pick_any);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(chosen, c.chosen);
    }
}
