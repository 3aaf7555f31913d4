#pragma once
// What the application told the runtime to ignore (DDS ignore_participant, ignore_topic,
// ignore_publication, ignore_subscription): ignored entities are never matched, and an ignored
// participant is not admitted to discovery at all.

#include <cstdint>
#include <mutex>
#include <set>
#include <string_view>

#include "common/fnv.hpp"
#include "rtps/types.hpp"

namespace halvora::dcps {

// 64-bit handle of an entity: FNV-1a of its 16-byte GUID (prefix, then entity id); 0 becomes 1.
inline std::uint64_t instance_handle(const rtps::Guid& guid) {
    std::uint64_t h = common::fnv1a64(common::ByteView(guid.prefix.bytes));
    const auto id = guid.entity_id.to_wire();
    h = common::fnv1a64_update(h, common::ByteView(id));
    return h == 0 ? 1 : h;
}
// A participant's handle is its participant GUID's (entity id 00 00 01 C1).
inline std::uint64_t participant_handle(const rtps::GuidPrefix& prefix) {
    return instance_handle(rtps::Guid{prefix, rtps::ENTITYID_PARTICIPANT});
}
// A topic's handle: FNV-1a of its name (0 becomes 1).
inline std::uint64_t topic_handle(std::string_view topic_name) {
    const std::uint64_t h = common::fnv1a64(topic_name);
    return h == 0 ? 1 : h;
}

class IgnoreFilter {
  public:
    void ignore_participant(std::uint64_t key) { add(participants_, key); }
    void ignore_topic(std::uint64_t key) { add(topics_, key); }
    void ignore_publication(std::uint64_t key) { add(publications_, key); }
    void ignore_subscription(std::uint64_t key) { add(subscriptions_, key); }

    bool is_participant_ignored(std::uint64_t key) const { return has(participants_, key); }
    bool is_topic_ignored(std::uint64_t key) const { return has(topics_, key); }
    bool is_publication_ignored(std::uint64_t key) const { return has(publications_, key); }
    bool is_subscription_ignored(std::uint64_t key) const { return has(subscriptions_, key); }

  private:
    struct Set {
        mutable std::mutex mu;  // a leaf lock (runtime lock order 6)
        std::set<std::uint64_t> keys;
    };
    static void add(Set& s, std::uint64_t key) {
        std::lock_guard lock(s.mu);
        s.keys.insert(key);
    }
    static bool has(const Set& s, std::uint64_t key) {
        std::lock_guard lock(s.mu);
        return s.keys.contains(key);
    }
    Set participants_, topics_, publications_, subscriptions_;
};

}  // namespace halvora::dcps
