// The builtin-topic records: their bytes, what they keep of the discovery records, and the
// sinks that hold them for their consumer under churn.

#include "dcps/builtin_topics.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "wire_test_util.hpp"

namespace halvora::dcps {
namespace {

using common::Bytes;
using rtps::testing::bytes;
using rtps::testing::concat;

// The prefix bytes run 01 to 0C so that each key's position in the layouts below can be seen;
// PARTICIPANT's entity id appears there as 00 00 01 C1.
const rtps::GuidPrefix P{{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C}};
const Bytes P_BYTES(P.bytes.begin(), P.bytes.end());
const rtps::Guid PARTICIPANT{P, rtps::ENTITYID_PARTICIPANT};
// WRITER and READER share the participant's prefix and differ only in entity id, so their keys
// encode as P_BYTES followed by 00 00 01 02 and 00 00 02 07.
const rtps::Guid WRITER{P, rtps::EntityId{{0x00, 0x00, 0x01}, 0x02}};
const rtps::Guid READER{P, rtps::EntityId{{0x00, 0x00, 0x02}, 0x07}};

// Moves every field of the publication record off its default, so that each field's bytes are
// checked in the "publication" layout. The deadline's fraction 0x80000000 is half of 2^32, giving
// 0.5 s; the lifespan's 0x40000000 is a quarter, giving 2.25 s.
PublicationBuiltinTopicData publication() {
    PublicationBuiltinTopicData d;
    d.key = WRITER;
    d.participant_key = PARTICIPANT;
    d.topic_name = "t";
    d.type_name = "T";
    d.durability = rtps::DurabilityKind::TransientLocal;
    d.reliability = rtps::ReliabilityKind::Reliable;
    d.ownership = rtps::OwnershipKind::Exclusive;
    d.ownership_strength = 7;
    d.liveliness_lease = BuiltinDuration::infinite();
    d.deadline = BuiltinDuration::from_wire({0, 0x80000000});
    d.lifespan = BuiltinDuration::from_wire({2, 0x40000000});
    d.partitions = {"a", "bc"};
    return d;
}

// Leaves durability, ownership, deadline and partitions at their defaults, so the "subscription"
// layout shows them as volatile, shared, infinite and a count of 0.
SubscriptionBuiltinTopicData subscription() {
    SubscriptionBuiltinTopicData d;
    d.key = READER;
    d.participant_key = PARTICIPANT;
    d.topic_name = "t";
    d.type_name = "T";
    d.reliability = rtps::ReliabilityKind::BestEffort;
    d.liveliness_lease = BuiltinDuration::from_wire({1, 0});
    return d;
}

// One record's encoding, and its decode back, behind a common face for the tables.
struct Record {
    // Labels the case in SCOPED_TRACE output when an assertion fails.
    const char* name;
    // Wraps each record type's encode behind one signature, so a single vector can hold
    // participant, topic, publication and subscription records.
    std::function<Result<Bytes, DdsError>()> encode;
    // Returns the decoder's own error unchanged, or true only if the decoded value compares equal
    // to the value that was encoded.
    std::function<Result<bool, DdsError>(common::ByteView)> decodes_back;
    // Holds the exact bytes the record must encode to; the truncation and trailing-byte test
    // reuses them as decoder input.
    Bytes expected;
};

template <class T>
Record record(const char* name, T value, Bytes expected) {
    // Both lambdas capture `value` by copy, so each Record stays usable after `records()` returns.
    return Record{name, [value] { return value.encode(); },
                  [value](common::ByteView b) -> Result<bool, DdsError> {
                      auto d = T::decode(b);
                      if (!d) return unexpected(d.error());
                      return *d == value;
                  },
                  std::move(expected)};
}

// The topic record is built through from_publication, which needs only the names, durability and
// reliability. Its key is derived from the names, which is why it is written out as 16 bytes. User
// data is written as a 4-byte little-endian length followed by the bytes; for {0xCA, 0xFE} that is
// 02 00 00 00 CA FE.
std::vector<Record> records() {
    ParticipantBuiltinTopicData empty{PARTICIPANT, {}};
    ParticipantBuiltinTopicData with_data{PARTICIPANT, {0xCA, 0xFE}};
    TopicBuiltinTopicData topic = TopicBuiltinTopicData::from_publication([] {
        rtps::PublicationBuiltinTopicData p;
        p.topic_name = "t";
        p.type_name = "T";
        p.durability = rtps::DurabilityKind::Volatile;
        p.reliability = rtps::ReliabilityKind::Reliable;
        return p;
    }());
    return {
        record("participant, no user data: 20 bytes", empty,
               concat({P_BYTES, bytes({0x00, 0x00, 0x01, 0xC1}),  // key
                       bytes({0x00, 0x00, 0x00, 0x00})})),        // user data length 0
        record("participant with user data", with_data,
               concat({P_BYTES, bytes({0x00, 0x00, 0x01, 0xC1}), bytes({0x02, 0x00, 0x00, 0x00}),
                       bytes({0xCA, 0xFE})})),
        record("topic", topic,
               concat({bytes({0xA3, 0x02, 0x02, 0x86, 0x4C, 0xE9, 0x63, 0xAF,    // FNV-1a of "t"
                              0xB5, 0x09, 0x6B, 0xB5, 0x07, 0x64, 0xC8, 0x08}),  // continued, "T"
                       bytes({0x01, 0x00, 0x00, 0x00, 0x74}),                    // "t"
                       bytes({0x01, 0x00, 0x00, 0x00, 0x54}),                    // "T"
                       bytes({0x00,                                              // volatile
                              0x02})})),                                         // reliable
        record("publication", publication(),
               concat({P_BYTES, bytes({0x00, 0x00, 0x01, 0x02}),  // key
                       P_BYTES, bytes({0x00, 0x00, 0x01, 0xC1}),  // participant key
                       bytes({0x01, 0x00, 0x00, 0x00, 0x74}),     // topic "t"
                       bytes({0x01, 0x00, 0x00, 0x00, 0x54}),     // type "T"
                       bytes({0x01, 0x02, 0x01}),  // transient local, reliable, exclusive
                       bytes({0x07, 0x00, 0x00, 0x00}),  // strength 7
                       bytes({0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF}),  // lease: infinite
                       bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x65, 0xCD, 0x1D}),  // deadline 0.5 s
                       bytes({0x02, 0x00, 0x00, 0x00, 0x80, 0xB2, 0xE6, 0x0E}),  // lifespan 2.25 s
                       bytes({0x02, 0x00, 0x00, 0x00}),                          // two partitions
                       bytes({0x01, 0x00, 0x00, 0x00, 0x61}),                    // "a"
                       bytes({0x02, 0x00, 0x00, 0x00, 0x62, 0x63})})),           // "bc"
        record("subscription", subscription(),
               concat({P_BYTES, bytes({0x00, 0x00, 0x02, 0x07}), P_BYTES,
                       bytes({0x00, 0x00, 0x01, 0xC1}), bytes({0x01, 0x00, 0x00, 0x00, 0x74}),
                       bytes({0x01, 0x00, 0x00, 0x00, 0x54}),
                       bytes({0x00, 0x01, 0x00}),  // volatile, best effort, shared
                       bytes({0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),  // lease 1 s
                       bytes({0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF}),  // deadline: infinite
                       bytes({0x00, 0x00, 0x00, 0x00})})),                       // no partitions
    };
}

// For each record, the encoding must match the layout byte for byte, and decoding that encoding
// must give back an equal value. The first ASSERT stops a case before an absent value is
// dereferenced.
TEST(BuiltinTopics, RecordsEncodeToTheirLayoutAndDecodeBack) {
    for (const Record& r : records()) {
        SCOPED_TRACE(r.name);
        auto e = r.encode();
        ASSERT_TRUE(e.has_value()) << e.error().debug();
        EXPECT_EQ(*e, r.expected);
        auto back = r.decodes_back(*e);
        ASSERT_TRUE(back.has_value()) << back.error().debug();
        EXPECT_TRUE(*back);
    }
}

// The decoder must report "truncated" for every proper prefix, from the empty view (n = 0) up to
// one byte short, and "trailing bytes" when a single 0 is appended. Either check fails if the
// decoder reads past its input or ignores bytes left over.
TEST(BuiltinTopics, EveryProperPrefixAndAnyTrailingByteIsRefused) {
    const DdsError truncated{DdsError::Kind::WireError, "builtin-topic record truncated"};
    const DdsError trailing{DdsError::Kind::WireError, "builtin-topic record has trailing bytes"};
    for (const Record& r : records()) {
        SCOPED_TRACE(r.name);
        for (std::size_t n = 0; n < r.expected.size(); ++n) {
            auto d = r.decodes_back(common::ByteView(r.expected).first(n));
            ASSERT_FALSE(d.has_value()) << n;
            EXPECT_EQ(d.error(), truncated) << n;
        }
        Bytes longer = r.expected;
        longer.push_back(0);
        auto d = r.decodes_back(longer);
        ASSERT_FALSE(d.has_value());
        EXPECT_EQ(d.error(), trailing);
    }
}

// Patches one byte of a valid publication encoding per case. The three kind bytes start at 42: a
// 16-byte key, a 16-byte participant key, and two 5-byte strings. Durability 4, reliability 0 and
// 3, and ownership 2 are each refused as out of range.
TEST(BuiltinTopics, KindsOutsideTheirRangeAndLyingCountsAreRefused) {
    auto pub = publication().encode();
    ASSERT_TRUE(pub.has_value());
    const std::size_t kinds = 16 + 16 + 5 + 5;  // keys and names before the three kinds
    struct Case {
        const char* name;
        std::size_t at;
        std::uint8_t value;
        const char* error;
    };
    // The last case locates the partition count at size minus 15: a 4-byte count, 5 bytes for "a"
    // and 6 for "bc". Adding 3 reaches the count's high byte, because the count is little-endian.
    const Case cases[] = {
        {"durability 4", kinds, 4, "builtin-topic kind out of range"},
        {"reliability 0", kinds + 1, 0, "builtin-topic kind out of range"},
        {"reliability 3", kinds + 1, 3, "builtin-topic kind out of range"},
        {"ownership 2", kinds + 2, 2, "builtin-topic kind out of range"},
        // A partition count of 0xFF000002 with a few bytes left must not size anything.
        {"partition count beyond the bytes", pub->size() - 15 + 3, 0xFF,
         "builtin-topic record truncated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case patches a fresh copy, so only one byte differs from the valid encoding.
        Bytes b = *pub;
        b[c.at] = c.value;
        auto d = PublicationBuiltinTopicData::decode(b);
        ASSERT_FALSE(d.has_value());
        EXPECT_EQ(d.error(), (DdsError{DdsError::Kind::WireError, c.error}));
    }
}

// from_wire turns the wire fraction, in units of 2^-32 s, into nanoseconds. The fraction
// 0x19999999 gives 99,999,999.98 ns, which rounds to 100,000,000. The fraction 0xFFFFFFFF gives
// 999,999,999.77 ns, which is held at 999,999,999 so the seconds never change. Only seconds
// 0x7FFFFFFF together with fraction 0xFFFFFFFF maps to infinite; seconds 0x7FFFFFFF with fraction
// 0 stays finite.
TEST(BuiltinTopics, DurationsKeepTheirSubSecondPart) {
    struct Case {
        rtps::Duration wire;
        BuiltinDuration expected;
    };
    const Case cases[] = {
        {{0, 0x80000000}, {0, 500'000'000}},
        {{0, 0x00000005}, {0, 1}},  // 1.16 ns rounds to 1
        {{0, 0x19999999}, {0, 100'000'000}},
        {{0, 0xFFFFFFFF}, {0, 999'999'999}},  // would round up to a whole second
        {{3, 0}, {3, 0}},
        {{0x7FFFFFFF, 0xFFFFFFFF}, BuiltinDuration::infinite()},
        {{0x7FFFFFFF, 0}, {0x7FFFFFFF, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.wire.seconds) + " s " + std::to_string(c.wire.fraction));
        EXPECT_EQ(BuiltinDuration::from_wire(c.wire), c.expected);
    }
}

// The topic key depends only on the topic and type names. Here `a` and `b` belong to different
// participants and are one publication and one subscription, yet they share a key until the type
// name changes.
TEST(BuiltinTopics, OneTopicKeyPerTopicAndType) {
    rtps::PublicationBuiltinTopicData a;
    a.participant_guid = PARTICIPANT;
    a.topic_name = "t";
    a.type_name = "T";
    rtps::SubscriptionBuiltinTopicData b;
    b.participant_guid = rtps::Guid{rtps::GuidPrefix{}, rtps::ENTITYID_PARTICIPANT};
    b.topic_name = "t";
    b.type_name = "T";
    EXPECT_EQ(TopicBuiltinTopicData::from_publication(a).key,
              TopicBuiltinTopicData::from_subscription(b).key);
    b.type_name = "U";
    EXPECT_NE(TopicBuiltinTopicData::from_publication(a).key,
              TopicBuiltinTopicData::from_subscription(b).key);
    // The names are not simply run together: ("ab", "c") and ("a", "bc") differ.
    EXPECT_NE(TopicBuiltinTopicData::key_of("ab", "c"), TopicBuiltinTopicData::key_of("a", "bc"));
}

TEST(BuiltinTopics, FromWireKeepsTheEndpointsQos) {
    rtps::PublicationBuiltinTopicData w;
    w.endpoint_guid = WRITER;
    w.participant_guid = PARTICIPANT;
    w.topic_name = "t";
    w.type_name = "T";
    w.durability = rtps::DurabilityKind::TransientLocal;
    w.reliability = rtps::ReliabilityKind::Reliable;
    w.ownership = rtps::OwnershipKind::Exclusive;
    w.ownership_strength = 7;
    w.deadline = {0, 0x80000000};
    w.lifespan = {2, 0x40000000};
    w.partition = {"a", "bc"};
    EXPECT_EQ(PublicationBuiltinTopicData::from_wire(w), publication());
    rtps::SubscriptionBuiltinTopicData r;
    r.endpoint_guid = READER;
    r.participant_guid = PARTICIPANT;
    r.topic_name = "t";
    r.type_name = "T";
    r.liveliness_lease_duration = {1, 0};
    EXPECT_EQ(SubscriptionBuiltinTopicData::from_wire(r), subscription());
}

// ---- sinks ------------------------------------------------------------------------------------

BuiltinKey key(std::uint8_t k) {
    // All 16 bytes are set to k, so describe() can tell the key from its first byte alone.
    BuiltinKey out{};
    out.fill(k);
    return out;
}

// "d<key>:<first byte>" for data, "x<key>" for a lifecycle sample.
std::vector<std::string> describe(const std::vector<UserSample>& samples) {
    // A sample without a key hash is shown as key 0, and an empty data body as value 0. A
    // lifecycle sample's body must be exactly 16 bytes.
    std::vector<std::string> out;
    for (const UserSample& s : samples) {
        const std::string k = std::to_string(s.key_hash ? (*s.key_hash)[0] : 0);
        if (s.kind == UserSample::Kind::Data) {
            out.push_back("d" + k + ":" + std::to_string(s.body().empty() ? 0 : s.body()[0]));
        } else {
            EXPECT_EQ(s.body().size(), 16u);
            out.push_back("x" + k);
        }
    }
    return out;
}

// Each case runs on a fresh sink, and each case's last step is a take. At the end, live_count and
// announced_count must match the case and nothing may be pending. The cases show the rules: a
// state equal to the last one announced is dropped, and a newer state replaces a pending one in
// its queue position (d1:7 comes before d2:6). An instance removed before its data was taken
// leaves nothing behind. One removed after being taken yields a single lifecycle sample, which
// replaces the pending d1:6.
TEST(BuiltinSink, KeepsOneSamplePerInstanceAndOnlyNews) {
    using Strings = std::vector<std::string>;
    // Steps: "d<k><v>" push data v for key k, "x<k>" the instance goes, "t" take (and compare).
    struct Step {
        char op;
        std::uint8_t k;
        std::uint8_t v;
        Strings taken;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::size_t live, announced;
    };
    const Case cases[] = {
        {"the same state twice is one sample",
         {{'d', 1, 5, {}}, {'d', 1, 5, {}}, {'t', 0, 0, {"d1:5"}}, {'d', 1, 5, {}},
          {'t', 0, 0, {}}},
         1, 1},
        {"a new state replaces one not yet taken, in its place",
         {{'d', 1, 5, {}}, {'d', 2, 6, {}}, {'d', 1, 7, {}}, {'t', 0, 0, {"d1:7", "d2:6"}}},
         2, 2},
        {"gone before it was seen: no trace",
         {{'d', 1, 5, {}}, {'x', 1, 0, {}}, {'t', 0, 0, {}}}, 0, 0},
        {"gone after it was seen: one lifecycle sample",
         {{'d', 1, 5, {}}, {'t', 0, 0, {"d1:5"}}, {'d', 1, 6, {}}, {'x', 1, 0, {}},
          {'t', 0, 0, {"x1"}}, {'t', 0, 0, {}}},
         0, 0},
        {"an unknown instance going says nothing", {{'x', 9, 0, {}}, {'t', 0, 0, {}}}, 0, 0},
        {"back after going: announced again",
         {{'d', 1, 5, {}}, {'t', 0, 0, {"d1:5"}}, {'x', 1, 0, {}}, {'d', 1, 5, {}},
          {'t', 0, 0, {"d1:5"}}},
         1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuiltinSink sink;
        for (const Step& s : c.steps) {
            // The instance's data is the single byte v; describe() prints it as the value after
            // the colon.
            if (s.op == 'd') sink.push(key(s.k), Bytes{s.v});
            if (s.op == 'x') sink.push_lifecycle(key(s.k));
            if (s.op == 't') {
                EXPECT_EQ(describe(sink.take()), s.taken);
            }
        }
        EXPECT_EQ(sink.live_count(), c.live);
        EXPECT_EQ(sink.announced_count(), c.announced);
        EXPECT_EQ(sink.pending_count(), 0u);
    }
}

// The topic sample comes with the first endpoint on ("t", "T"); the matching subscription adds no
// second sample. Removing the publication leaves the subscription as a user, so nothing is queued.
// Removing the subscription then yields one lifecycle sample under the topic key, whose first byte
// 0xA3 (163) is the one shown in the "topic" record's layout.
TEST(BuiltinSinks, TopicsComeWithTheirFirstEndpointAndGoWithTheLast) {
    BuiltinSinks sinks;
    PublicationBuiltinTopicData w = publication();
    SubscriptionBuiltinTopicData r = subscription();
    ASSERT_TRUE(sinks.push_publication(w).has_value());
    ASSERT_TRUE(sinks.push_subscription(r).has_value());
    auto topics = sinks.topic.take();
    ASSERT_EQ(topics.size(), 1u);
    auto t = TopicBuiltinTopicData::decode(topics[0].body());
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->topic_name, "t");
    EXPECT_EQ(t->type_name, "T");
    EXPECT_EQ(t->key, TopicBuiltinTopicData::key_of("t", "T"));
    sinks.remove_publication(w.key);
    EXPECT_TRUE(sinks.topic.take().empty());
    sinks.remove_subscription(r.key);
    EXPECT_EQ(describe(sinks.topic.take()), std::vector<std::string>{"x163"});
    EXPECT_EQ(sinks.topic.live_count(), 0u);
}

TEST(BuiltinSinks, ThousandParticipantsComingAndGoingLeaveNothingBehind) {
    // With a consumer that takes now and then, and with none at all.
    for (int take_every : {0, 7}) {
        SCOPED_TRACE(take_every);
        BuiltinSinks sinks;
        for (int i = 0; i < 1000; ++i) {
            rtps::GuidPrefix p;
            // The loop counter's high and low bytes make 1000 distinct prefixes, and so 1000
            // distinct participant, writer and reader keys.
            p.bytes[0] = static_cast<std::uint8_t>(i >> 8);
            p.bytes[1] = static_cast<std::uint8_t>(i);
            const rtps::Guid participant{p, rtps::ENTITYID_PARTICIPANT};
            ASSERT_TRUE(sinks.push_participant({participant, {1, 2, 3}}).has_value());
            PublicationBuiltinTopicData w = publication();
            w.key = rtps::Guid{p, WRITER.entity_id};
            w.participant_key = participant;
            // The 13 topic names repeat across iterations, but each iteration removes its topic's
            // only two endpoints before the next one reuses the name.
            w.topic_name = "topic" + std::to_string(i % 13);
            SubscriptionBuiltinTopicData r = subscription();
            r.key = rtps::Guid{p, READER.entity_id};
            r.participant_key = participant;
            ASSERT_TRUE(sinks.push_publication(w).has_value());
            ASSERT_TRUE(sinks.push_subscription(r).has_value());
            // Every announcement repeats a few times; only the first is news.
            ASSERT_TRUE(sinks.push_participant({participant, {1, 2, 3}}).has_value());
            ASSERT_TRUE(sinks.push_publication(w).has_value());
            if (take_every != 0 && i % take_every == 0) {
                for (BuiltinSink* s : {&sinks.participant, &sinks.topic, &sinks.publication,
                                       &sinks.subscription}) {
                    (void)s->take();
                }
            }
            // Removal order is endpoints first, then participant; each iteration leaves the sinks
            // with no live instances.
            sinks.remove_publication(w.key);
            sinks.remove_subscription(r.key);
            sinks.remove_participant(participant);
        }
        // The final take drains the lifecycle samples still pending. After that, every count and
        // the topic user tally must be back to zero, whichever consumer pattern ran.
        for (BuiltinSink* s :
             {&sinks.participant, &sinks.topic, &sinks.publication, &sinks.subscription}) {
            (void)s->take();
            EXPECT_EQ(s->live_count(), 0u);
            EXPECT_EQ(s->pending_count(), 0u);
            EXPECT_EQ(s->announced_count(), 0u);
        }
        EXPECT_EQ(sinks.topic_users(), 0u);
    }
}

}  // namespace
}  // namespace halvora::dcps
