#include <gtest/gtest.h>

#include "rtps/data_representation.hpp"
#include "rtps/participant_message_data.hpp"
#include "wire_test_util.hpp"

using namespace halvora::rtps;
using namespace halvora::rtps::testing;
using halvora::common::Bytes;

namespace {

const GuidPrefix PREFIX{{0x01, 0x10, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22, 0x33, 0x44}};

}  // namespace

TEST(ParticipantMessageData, GoldenBytesAndRoundTrip) {
    ParticipantMessageData m;
    m.participant_guid = Guid{PREFIX, ENTITYID_PARTICIPANT};
    m.kind = 0x00000001;
    m.data = {0xDE, 0xAD};
    auto le = m.to_cdr(true);
    ASSERT_TRUE(le.has_value());
    EXPECT_EQ(*le, concat({
                       bytes({0x00, 0x01, 0x00, 0x00}),  // CDR_LE, options
                       bytes({0x01, 0x10, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22, 0x33,
                              0x44, 0x00, 0x00, 0x01, 0xC1}),  // participant guid
                       bytes({0x01, 0x00, 0x00, 0x00}),        // kind
                       bytes({0x02, 0x00, 0x00, 0x00}),        // data length
                       bytes({0xDE, 0xAD}),
                   }));
    auto be = m.to_cdr(false);
    ASSERT_TRUE(be.has_value());
    EXPECT_EQ(be->size(), 28u + 2u);
    EXPECT_EQ(Bytes(be->begin(), be->begin() + 2), bytes({0x00, 0x00}));
    EXPECT_EQ(Bytes(be->begin() + 20, be->begin() + 24), bytes({0x00, 0x00, 0x00, 0x01}));
    for (const Bytes* encoded : {&*le, &*be}) {
        auto back = ParticipantMessageData::from_cdr(*encoded);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(*back, m);
    }
}

TEST(ParticipantMessageData, LayoutFollowsTheBytesAfterTheEncapsulation) {
    // Exactly 24 bytes: 16-byte guid, kind, length 0.
    const Bytes long_form = concat(
        {bytes({0x00, 0x01, 0x00, 0x00}), Bytes(PREFIX.bytes.begin(), PREFIX.bytes.end()),
         bytes({0x00, 0x00, 0x01, 0xC1, 0x02, 0x00, 0x00, 0x00}), bytes({0x00, 0x00, 0x00, 0x00})});
    auto l = ParticipantMessageData::from_cdr(long_form);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(l->participant_guid, (Guid{PREFIX, ENTITYID_PARTICIPANT}));
    EXPECT_EQ(l->kind, 2u);
    EXPECT_TRUE(l->data.empty());

    // 20 bytes, CDR2_LE: the DDSI-RTPS layout with a 12-byte prefix.
    const Bytes short_form =
        concat({bytes({0x00, 0x07, 0x00, 0x00}), Bytes(PREFIX.bytes.begin(), PREFIX.bytes.end()),
                bytes({0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00})});
    auto s = ParticipantMessageData::from_cdr(short_form);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->participant_guid, (Guid{PREFIX, ENTITYID_PARTICIPANT}));
    EXPECT_EQ(s->kind, 0x01000000u);

    // Cyclone's automatic liveliness message: the DDSI-RTPS layout with one data byte, padded,
    // which also makes 24 bytes after the encapsulation.
    const Bytes cyclone =
        concat({bytes({0x00, 0x01, 0x00, 0x00}), Bytes(PREFIX.bytes.begin(), PREFIX.bytes.end()),
                bytes({0x00, 0x00, 0x00, 0x01}),  // kind AUTOMATIC_LIVELINESS
                bytes({0x01, 0x00, 0x00, 0x00}),  // one data byte
                bytes({0x00, 0x00, 0x00, 0x00})});
    auto c = ParticipantMessageData::from_cdr(cyclone);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->participant_guid, (Guid{PREFIX, ENTITYID_PARTICIPANT}));
    EXPECT_EQ(c->kind, 0x01000000u);
    EXPECT_EQ(c->data, bytes({0x00}));
}

TEST(ParticipantMessageData, MalformedInputsGiveExactErrors) {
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
    const Case cases[] = {
        {"empty", {}, WireError::unexpected_eof(4, 0)},
        {"PL_CDR_LE", bytes({0x00, 0x03, 0x00, 0x00}),
         WireError::unsupported_encapsulation({0x00, 0x03})},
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

TEST(DataRepresentation, NegotiateTable) {
    using V = std::vector<std::int16_t>;
    struct Case {
        V offered, accepted;
        bool pick_any;
        bool ok;
        std::int16_t chosen;
    };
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
