// The DDS graph messages: their topics and JSON bodies, what is filtered, and what clears.

#include "bridge/dds_graph.hpp"

#include <gtest/gtest.h>

namespace halvora::bridge {
namespace {

// Every GUID below shares this prefix, so each graph topic ends in its hex,
// "0110aabbccddeeff00112233". The writer then adds "00000103" and the reader adds "00000204".
const rtps::GuidPrefix P{{0x01, 0x10, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x11, 0x22, 0x33}};
const rtps::Guid PARTICIPANT{P, rtps::ENTITYID_PARTICIPANT};
const rtps::Guid WRITER{P, rtps::EntityId{{0x00, 0x00, 0x01}, 0x03}};
const rtps::Guid READER{P, rtps::EntityId{{0x00, 0x00, 0x02}, 0x04}};

dcps::PublicationBuiltinTopicData writer(const std::string& topic) {
    dcps::PublicationBuiltinTopicData w;
    w.key = WRITER;
    w.participant_key = PARTICIPANT;
    w.topic_name = topic;
    w.type_name = "bench::Msg";
    w.reliability = rtps::ReliabilityKind::Reliable;
    w.durability = rtps::DurabilityKind::TransientLocal;
    // The second wire field is a fraction of a second, and 0x80000000 is half of 2^32. So the
    // lease becomes 1.5 and the deadline 0.5 in the JSON. The quote in "p\"1" checks that
    // partition names are escaped.
    w.liveliness_lease = dcps::BuiltinDuration::from_wire({1, 0x80000000});
    w.deadline = dcps::BuiltinDuration::from_wire({0, 0x80000000});
    w.partitions = {"p\"1", "p2"};
    return w;
}

// Reliability, durability, lease and deadline keep their defaults, which the JSON shows as
// "best_effort", "volatile" and null.
dcps::SubscriptionBuiltinTopicData reader(const std::string& topic) {
    dcps::SubscriptionBuiltinTopicData r;
    r.key = READER;
    r.participant_key = PARTICIPANT;
    r.topic_name = topic;
    r.type_name = "bench::Msg";
    return r;
}

// Encodes the record as a data sample whose body_end spans the whole payload, so a later test can
// shorten body_end to make the body fail to decode.
template <class Record>
dcps::UserSample data(const Record& r, const dcps::BuiltinKey& key) {
    auto e = r.encode();
    EXPECT_TRUE(e.has_value());
    dcps::UserSample s;
    s.payload = common::share_bytes(std::move(*e));
    s.body_end = s.payload->size();
    s.key_hash = key;
    return s;
}

// A lifecycle sample carries only the key hash taken from the GUID bytes and has no payload; the
// graph reads it as that endpoint going away.
dcps::UserSample gone(const rtps::Guid& g) {
    dcps::UserSample s;
    s.kind = dcps::UserSample::Kind::Lifecycle;
    s.key_hash = g.to_bytes();
    return s;
}

TEST(DdsGraph, JsonBodies) {
    EXPECT_EQ(participant_json({PARTICIPANT, {0xCA, 0xFE}}, "01.10"),
              R"({"guid":"0110aabbccddeeff00112233","vendor":"01.10","user_data":"cafe"})");
    // A missing vendor becomes JSON null, and empty user_data becomes an empty hex string rather
    // than null.
    EXPECT_EQ(participant_json({PARTICIPANT, {}}, std::nullopt),
              R"({"guid":"0110aabbccddeeff00112233","vendor":null,"user_data":""})");
    EXPECT_EQ(publication_json(writer("a/b")),
              R"({"guid":"0110aabbccddeeff0011223300000103","participant":"0110aabbccddeeff00112233",)"
              R"("topic":"a/b","type":"bench::Msg","reliability":"reliable",)"
              R"("durability":"transient_local","ownership":"shared","ownership_strength":0,)"
              R"("liveliness_lease":1.5,"deadline":0.5,"lifespan":null,"partitions":["p\"1","p2"]})");
    EXPECT_EQ(subscription_json(reader("a/b")),
              R"({"guid":"0110aabbccddeeff0011223300000204","participant":"0110aabbccddeeff00112233",)"
              R"("topic":"a/b","type":"bench::Msg","reliability":"best_effort",)"
              R"("durability":"volatile","ownership":"shared","liveliness_lease":null,)"
              R"("deadline":null,"partitions":[]})");
}

TEST(DdsGraph, PublishesBridgedEndpointsAndClearsWhatItPublished) {
    // The vendor callback returns "01.10" for every prefix. Only "bridged" counts as a bridged
    // topic, so endpoints on "elsewhere" are filtered out.
    DdsGraph g("pre/fix", {"bridged"}, [](const rtps::GuidPrefix&) { return std::string("01.10"); });
    const std::string w_topic = "pre/fix/writers/0110aabbccddeeff0011223300000103";
    const std::string r_topic = "pre/fix/readers/0110aabbccddeeff0011223300000204";
    const std::string p_topic = "pre/fix/participants/0110aabbccddeeff00112233";

    // Participants are published whatever topics their endpoints use.
    auto p = g.on_participant(data(dcps::ParticipantBuiltinTopicData{PARTICIPANT, {}}, PARTICIPANT.to_bytes()));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->topic, p_topic);
    EXPECT_NE(p->payload.find(R"("vendor":"01.10")"), std::string::npos);

    // Not on a bridged topic: nothing, and nothing to clear when it goes.
    EXPECT_FALSE(g.on_subscription(data(reader("elsewhere"), READER.to_bytes())));
    // A reader that was never published leaves nothing to clear.
    EXPECT_FALSE(g.on_subscription(gone(READER)));

    auto w = g.on_publication(data(writer("bridged"), WRITER.to_bytes()));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->topic, w_topic);
    EXPECT_EQ(w->payload, publication_json(writer("bridged")));
    // Announced again on another topic: cleared.
    auto moved = g.on_publication(data(writer("elsewhere"), WRITER.to_bytes()));
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, (GraphMessage{w_topic, ""}));
    // Republishing it here leaves the writer counted in published() and listed by clear_all below.
    ASSERT_TRUE(g.on_publication(data(writer("bridged"), WRITER.to_bytes())));

    auto r = g.on_subscription(data(reader("bridged"), READER.to_bytes()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->topic, r_topic);
    auto r_gone = g.on_subscription(gone(READER));
    ASSERT_TRUE(r_gone);
    EXPECT_EQ(*r_gone, (GraphMessage{r_topic, ""}));
    // The reader was already cleared, so a second departure gives nothing.
    EXPECT_FALSE(g.on_subscription(gone(READER)));

    // A body that does not decode publishes nothing.
    dcps::UserSample broken = data(writer("bridged"), WRITER.to_bytes());
    // Dropping one byte from the body makes decoding fail. No message results, and the writer
    // already published stays as it is.
    broken.body_end -= 1;
    EXPECT_FALSE(g.on_publication(broken));

    // The two are the participant and the writer; the reader was cleared above.
    EXPECT_EQ(g.published(), 2u);
    const auto cleared = g.clear_all();
    // Every remaining topic comes back with an empty payload, the participant before the writer,
    // and the count drops to zero.
    EXPECT_EQ(cleared, (std::vector<GraphMessage>{{p_topic, ""}, {w_topic, ""}}));
    EXPECT_EQ(g.published(), 0u);
}

}  // namespace
}  // namespace halvora::bridge
