#pragma once
// What discovery learnt, in the form DDS applications know as the builtin topics
// DCPSParticipant, DCPSTopic, DCPSPublication and DCPSSubscription: the application-side
// records (distinct from the RTPS discovery records they are built from), their compact
// encoding, and the sinks the runtime pushes them into for one consumer to take.
//
// Encoding of every record: little endian, no alignment padding, no encapsulation header.
//   GUID / key      16 bytes (prefix, then entity id)
//   text            u32 byte length, the UTF-8 bytes, no terminating zero
//   bytes           u32 length, the bytes
//   text sequence   u32 count, each text as above
//   kind            one byte, the DDS wire value
//   strength        i32
//   duration        i32 seconds, u32 nanoseconds; infinite is 2147483647 s 4294967295 ns
// Layouts:
//   Participant   key, user data
//   Topic         key, topic name, type name, durability, reliability
//   Publication   key, participant key, topic name, type name, durability, reliability,
//                 ownership, ownership strength, liveliness lease, deadline, lifespan,
//                 partitions
//   Subscription  key, participant key, topic name, type name, durability, reliability,
//                 ownership, liveliness lease, deadline, partitions

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "dcps/error.hpp"
#include "dcps/user_endpoints.hpp"
#include "rtps/builtin_topic_data.hpp"
#include "rtps/publication_data.hpp"
#include "rtps/subscription_data.hpp"
#include "rtps/types.hpp"

namespace halvora::dcps {

using BuiltinKey = std::array<std::uint8_t, 16>;

// A span of time as applications see it. Sub-second parts are kept: a 500 ms deadline is
// 0 s 500000000 ns, not 0.
struct BuiltinDuration {
    static constexpr std::int32_t INFINITE_SECONDS = 0x7FFFFFFF;
    static constexpr std::uint32_t INFINITE_NANOSECONDS = 0xFFFFFFFF;

    std::int32_t seconds = 0;
    std::uint32_t nanoseconds = 0;

    // The RTPS duration (seconds and 2^-32 fractions), rounded to the nearest nanosecond;
    // the RTPS infinite (7FFFFFFF s, FFFFFFFF fractions) stays infinite.
    static BuiltinDuration from_wire(const rtps::Duration& d);
    static BuiltinDuration infinite() { return {INFINITE_SECONDS, INFINITE_NANOSECONDS}; }
    bool is_infinite() const {
        return seconds == INFINITE_SECONDS && nanoseconds == INFINITE_NANOSECONDS;
    }
    friend bool operator==(const BuiltinDuration&, const BuiltinDuration&) = default;
};

struct ParticipantBuiltinTopicData {
    rtps::Guid key;
    common::Bytes user_data;

    // WireError "builtin-topic bytes > 4 GiB".
    [[nodiscard]] Result<common::Bytes, DdsError> encode() const;
    // WireError "builtin-topic record truncated", "builtin-topic record has trailing bytes".
    [[nodiscard]] static Result<ParticipantBuiltinTopicData, DdsError> decode(common::ByteView bytes);
    friend bool operator==(const ParticipantBuiltinTopicData&,
                           const ParticipantBuiltinTopicData&) = default;
};

struct TopicBuiltinTopicData {
    BuiltinKey key{};
    std::string topic_name;
    std::string type_name;
    rtps::DurabilityKind durability = rtps::DurabilityKind::Volatile;
    rtps::ReliabilityKind reliability = rtps::ReliabilityKind::BestEffort;

    // The key is 64-bit FNV-1a over the topic name (h1), continued over the type name (h2),
    // h1 then h2 little endian: every writer and reader of one (topic, type) shares it.
    static TopicBuiltinTopicData from_publication(const rtps::PublicationBuiltinTopicData& p);
    static TopicBuiltinTopicData from_subscription(const rtps::SubscriptionBuiltinTopicData& s);
    static BuiltinKey key_of(std::string_view topic_name, std::string_view type_name);

    // WireError "builtin-topic string > 4 GiB".
    [[nodiscard]] Result<common::Bytes, DdsError> encode() const;
    // As ParticipantBuiltinTopicData::decode, and "builtin-topic kind out of range".
    [[nodiscard]] static Result<TopicBuiltinTopicData, DdsError> decode(common::ByteView bytes);
    friend bool operator==(const TopicBuiltinTopicData&, const TopicBuiltinTopicData&) = default;
};

// What the DCPSPublication and DCPSSubscription samples both carry.
struct BuiltinEndpointData {
    rtps::Guid key;
    rtps::Guid participant_key;
    std::string topic_name;
    std::string type_name;
    std::vector<std::string> partitions;
    rtps::ReliabilityKind reliability = rtps::ReliabilityKind::BestEffort;
    rtps::OwnershipKind ownership = rtps::OwnershipKind::Shared;
    rtps::DurabilityKind durability = rtps::DurabilityKind::Volatile;
    BuiltinDuration liveliness_lease = BuiltinDuration::infinite();
    BuiltinDuration deadline = BuiltinDuration::infinite();
    friend bool operator==(const BuiltinEndpointData&, const BuiltinEndpointData&) = default;
};

struct PublicationBuiltinTopicData : BuiltinEndpointData {
    std::int32_t ownership_strength = 0;
    BuiltinDuration lifespan = BuiltinDuration::infinite();

    static PublicationBuiltinTopicData from_wire(const rtps::PublicationBuiltinTopicData& p);
    // WireError "builtin-topic string > 4 GiB", "builtin-topic seq len > 4 GiB".
    [[nodiscard]] Result<common::Bytes, DdsError> encode() const;
    // As TopicBuiltinTopicData::decode; a partition count beyond the bytes is truncation.
    [[nodiscard]] static Result<PublicationBuiltinTopicData, DdsError> decode(common::ByteView bytes);
    friend bool operator==(const PublicationBuiltinTopicData&,
                           const PublicationBuiltinTopicData&) = default;
};

struct SubscriptionBuiltinTopicData : BuiltinEndpointData {

    static SubscriptionBuiltinTopicData from_wire(const rtps::SubscriptionBuiltinTopicData& s);
    [[nodiscard]] Result<common::Bytes, DdsError> encode() const;
    [[nodiscard]] static Result<SubscriptionBuiltinTopicData, DdsError> decode(common::ByteView bytes);
    friend bool operator==(const SubscriptionBuiltinTopicData&,
                           const SubscriptionBuiltinTopicData&) = default;
};

// One builtin topic's samples waiting for their consumer, kept like a reader cache of depth
// one per instance: a new state replaces a state not yet taken, a state equal to the last one
// is no news, and an instance that goes before its consumer ever saw it leaves no trace. So the
// sink never holds more than one sample per live instance plus one per departed instance the
// consumer has yet to hear about, whatever the churn and however rarely it is taken.
// Thread safety: all members may be called from any thread.
class BuiltinSink {
  public:
    // The instance's new state (data sample, key = `key`, body = `encoded`); nothing when it
    // equals the state last pushed.
    void push(const BuiltinKey& key, common::Bytes encoded);
    // The instance went away: a key-only lifecycle sample if the consumer took its data,
    // otherwise its pending data is dropped. Nothing for an unknown instance.
    void push_lifecycle(const BuiltinKey& key);
    // The pending samples in the order they were pushed (a replaced state keeps its place).
    std::vector<UserSample> take();

    // The encoded state of every live instance, in key order.
    std::vector<common::SharedBytes> live() const;
    std::size_t live_count() const;
    std::size_t pending_count() const;
    // Instances the consumer was told about and has not yet been told are gone.
    std::size_t announced_count() const;

  private:
    struct Pending {
        std::uint64_t order = 0;
        UserSample sample;
    };
    mutable std::mutex mu_;  // guards everything below; a leaf lock
    std::map<BuiltinKey, common::SharedBytes> live_;
    std::map<BuiltinKey, Pending> pending_;
    std::set<BuiltinKey> announced_;
    std::uint64_t next_order_ = 0;
};

// The four sinks, and the topics the endpoints imply: a topic appears with its first writer or
// reader and goes with its last.
class BuiltinSinks {
  public:
    BuiltinSink participant;
    BuiltinSink topic;
    BuiltinSink publication;
    BuiltinSink subscription;

    // Encode and push; a record that does not encode is a WireError "encode error: " followed by
    // the encoder's text, and nothing is pushed.
    [[nodiscard]] Result<void, DdsError> push_participant(const ParticipantBuiltinTopicData& data);
    [[nodiscard]] Result<void, DdsError> push_topic(const TopicBuiltinTopicData& data);
    // Also pushes the endpoint's topic when this endpoint is its first.
    [[nodiscard]] Result<void, DdsError> push_publication(const PublicationBuiltinTopicData& data);
    [[nodiscard]] Result<void, DdsError> push_subscription(const SubscriptionBuiltinTopicData& data);
    // The endpoint went; its topic goes with its last endpoint.
    void remove_publication(const rtps::Guid& endpoint);
    void remove_subscription(const rtps::Guid& endpoint);
    void remove_participant(const rtps::Guid& participant);

    // Endpoints currently counted under some topic.
    std::size_t topic_users() const;

  private:
    void endpoint_appeared(const rtps::Guid& endpoint, const TopicBuiltinTopicData& topic_data);
    void endpoint_gone(const rtps::Guid& endpoint);

    mutable std::mutex topics_mu_;  // guards the two maps; taken before a sink's lock
    std::map<rtps::Guid, BuiltinKey> topic_of_;
    std::map<BuiltinKey, std::size_t> users_;
};

}  // namespace halvora::dcps
