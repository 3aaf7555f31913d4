#pragma once
// The history of a reliable endpoint: the changes a writer keeps for repairs, or the changes a
// reader holds until they can be delivered in order.
//
// Thread safety: distinct objects safe, shared objects unsafe (the owner holds its endpoint's
// lock). Only the statistics record may be read from other threads.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "common/bytes.hpp"
#include "rtps/types.hpp"

namespace halvora::rtps {

enum class HistoryKind : std::uint8_t { KeepLast, KeepAll };

// DDSI-RTPS ChangeKind as carried in STATUS_INFO; the values are the ones the runtime reports.
enum class ChangeKind : std::uint8_t {
    Alive = 0,
    Disposed = 2,
    Unregistered = 3,
    DisposedUnregistered = 4,
};

// The STATUS_INFO flags of a change kind (0x01 disposed, 0x02 unregistered).
constexpr std::uint8_t status_info_bits(ChangeKind kind) {
    switch (kind) {
        case ChangeKind::Disposed: return 0x01;
        case ChangeKind::Unregistered: return 0x02;
        case ChangeKind::DisposedUnregistered: return 0x03;
        case ChangeKind::Alive: break;
    }
    return 0;
}

// Whether a change ends its writer's registration of the instance.
constexpr bool unregisters(ChangeKind kind) {
    return kind == ChangeKind::Unregistered || kind == ChangeKind::DisposedUnregistered;
}

using KeyHash = std::array<std::uint8_t, 16>;

struct CacheChange {
    SequenceNumber sequence_number = 0;
    common::SharedSlice payload;
    ChangeKind kind = ChangeKind::Alive;
    // The instance. A writer sends it inline (PID_KEY_HASH) unless key_hash_inline is off: the
    // history still keeps its depth per instance by it.
    std::optional<KeyHash> key_hash;
    std::optional<Time> source_timestamp;
    bool key_hash_inline = true;
};

// A KEEP_LAST history whose depth counts per instance (the key hash; changes without one are
// all one instance), as the builtin topics need: every live endpoint's latest record stays for
// as long as the endpoint does, however many others come and go.
struct InstanceRetention {
    // Changes of instances the writer no longer registers (their latest change unregisters)
    // kept at most; past it the oldest go. A reliable writer drops them sooner, once every
    // reliable reader has acknowledged them.
    std::size_t max_retired = 256;
};

// Read by monitoring without the endpoint's lock. lowest_sn/highest_sn are 0 while empty.
struct HistoryStatistics {
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint64_t> evictions{0};
    std::atomic<SequenceNumber> lowest_sn{0};
    std::atomic<SequenceNumber> highest_sn{0};
};

enum class InsertOutcome : std::uint8_t { Inserted, InsertedEvicted, Rejected };

struct InsertResult {
    InsertOutcome outcome = InsertOutcome::Rejected;
    std::optional<CacheChange> evicted;  // set with InsertedEvicted
};

class HistoryCache {
  public:
    // With `per_instance` (KEEP_LAST only), depth applies to each instance.
    HistoryCache(HistoryKind kind, std::size_t depth, std::size_t max_samples,
                 std::optional<InstanceRetention> per_instance = std::nullopt);

    // Stores a change. Rejected: a change with the same sequence number is stored, KEEP_LAST with
    // no room at all (depth or max_samples 0), KEEP_ALL with max_samples changes stored.
    // KEEP_LAST makes room by evicting the lowest sequence number and returns it.
    // Per instance: the instance's oldest change goes once it has `depth`, the oldest change of
    // an unregistered instance once there are more than max_retired of them or max_samples
    // changes are stored; a change of a registered instance is never pushed out by another
    // instance's, so with max_samples changes of registered instances stored the insert is
    // rejected. `evicted` names the last change that went.
    [[nodiscard]] InsertResult insert_returning_evicted(CacheChange change);

    // Drops every change with a sequence number <= sn.
    void remove_up_to(SequenceNumber sn);
    // Drops the change with this sequence number, if stored.
    void remove(SequenceNumber sn);

    std::optional<SequenceNumber> max_sn() const;
    std::optional<SequenceNumber> min_sn() const;
    // The stored change, or nullptr. Valid until the next modification.
    const CacheChange* find(SequenceNumber sn) const;
    bool contains(SequenceNumber sn) const { return find(sn) != nullptr; }
    // The lowest sequence number stored above sn, if any.
    std::optional<SequenceNumber> next_stored(SequenceNumber sn) const;
    // The change with the lowest sequence number, or nullptr.
    const CacheChange* lowest() const { return changes_.empty() ? nullptr : &changes_.front(); }
    // Removes and returns the change with the lowest sequence number.
    std::optional<CacheChange> pop_lowest();

    // Per instance: drops the changes of unregistered instances with a sequence number <= sn.
    void remove_retired_up_to(SequenceNumber sn);
    bool per_instance() const { return per_instance_.has_value(); }
    // Per instance: the instances stored, and the changes of unregistered ones among them.
    std::size_t instance_count() const { return instances_.size(); }
    std::size_t retired_count() const { return retired_.size(); }

    std::size_t count() const { return changes_.size(); }
    bool empty() const { return changes_.empty(); }
    std::uint64_t evictions() const { return evictions_; }
    HistoryKind kind() const { return kind_; }
    std::size_t depth() const { return depth_; }
    std::size_t max_samples() const { return max_samples_; }

    // Changes the limits; the stored changes stay until the next insert makes room.
    void set_limits(HistoryKind kind, std::size_t depth, std::size_t max_samples);

    std::shared_ptr<const HistoryStatistics> statistics() const { return stats_; }

  private:
    void refresh_statistics();
    // Per instance: forgets the index entries of a change leaving the history.
    void unindex(const CacheChange& change);
    // Drops the stored change with this sequence number, index included.
    std::optional<CacheChange> erase_sn(SequenceNumber sn);
    void index(const CacheChange& change);

    HistoryKind kind_;
    std::size_t depth_;
    std::size_t max_samples_;
    // Ascending by sequence number. Writers only append and drop from the front; a reader's
    // out-of-order window is the only place that inserts in the middle.
    std::deque<CacheChange> changes_;
    std::uint64_t evictions_ = 0;
    std::shared_ptr<HistoryStatistics> stats_;

    std::optional<InstanceRetention> per_instance_;
    struct Instance {
        std::vector<SequenceNumber> sns;  // ascending
        bool retired = false;             // its latest change unregisters it
    };
    std::map<KeyHash, Instance> instances_;
    // The changes of retired instances.
    std::set<SequenceNumber> retired_;
};

}  // namespace halvora::rtps
