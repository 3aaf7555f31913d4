/*
 * Keeps changes in a deque sorted by sequence number and, for per-instance KEEP_LAST, a side
 * index: `instances_` maps each key hash to its sorted sequence numbers, and `retired_` holds the
 * numbers of instances whose newest change unregisters. `insert_returning_evicted` picks what to
 * evict by history kind, removes it through `erase_sn`, then indexes and places the new change.
 * Every removal goes through `unindex`, which keeps the index matched to `changes_`. Calls that
 * change the contents end with `refresh_statistics`, which publishes to the shared atomic record.
 */
#include "rtps/history_cache.hpp"

#include <algorithm>
#include <limits>

#include "rtps/reliability_internal.hpp"

namespace halvora::rtps {
namespace {

// Returns the first change whose sequence number is >= sn. It relies on `changes_` staying
// ascending.
auto lower_bound_sn(std::deque<CacheChange>& changes, SequenceNumber sn) {
    return std::lower_bound(
        changes.begin(), changes.end(), sn,
        [](const CacheChange& c, SequenceNumber value) { return c.sequence_number < value; });
}

// Changes without a key hash are all one instance.
KeyHash instance_of(const CacheChange& c) {
    return c.key_hash.value_or(KeyHash{});
}

}  // namespace

HistoryCache::HistoryCache(HistoryKind kind, std::size_t depth, std::size_t max_samples,
                           std::optional<InstanceRetention> per_instance)
    : kind_(kind),
      depth_(depth),
      max_samples_(max_samples),
      stats_(std::make_shared<HistoryStatistics>()),
      per_instance_(per_instance) {}

InsertResult HistoryCache::insert_returning_evicted(CacheChange change) {
    const SequenceNumber sn = change.sequence_number;
    // A number above the last stored one cannot be a duplicate, so the search is skipped. With
    // 5,6,7 stored, 8 appends directly; 6 is found and the default `InsertResult` (Rejected, no
    // evicted change) is returned.
    const bool append = changes_.empty() || changes_.back().sequence_number < sn;
    if (!append) {
        auto it = lower_bound_sn(changes_, sn);
        if (it != changes_.end() && it->sequence_number == sn) return {};
    }

    InsertResult result{InsertOutcome::Inserted, std::nullopt};
    // Each eviction overwrites `evicted`, so the result names the last change removed.
    auto evict = [&](SequenceNumber old) {
        result.outcome = InsertOutcome::InsertedEvicted;
        result.evicted = erase_sn(old);
        detail::saturating_inc(evictions_);
    };
    if (kind_ == HistoryKind::KeepLast && per_instance_) {
        if (depth_ == 0 || max_samples_ == 0) return {};
        const KeyHash key = instance_of(change);
        auto own = instances_.find(key);
        // The early return that follows applies when the history is full and neither this
        // instance's depth nor any retired instance can free a slot.
        const std::size_t stored = own == instances_.end() ? 0 : own->second.sns.size();
        // Room comes from the instance's own oldest change or from a retired instance, never
        // from another registered instance.
        if (changes_.size() >= max_samples_ && stored < depth_ && retired_.empty()) return {};
        // The instance is looked up again because `unindex` erases it once its last number goes,
        // which leaves `own` dangling. With depth 1 and numbers 3,5 held, 3 and then 5 are evicted
        // and the instance disappears.
        while (own != instances_.end() && own->second.sns.size() >= depth_) {
            evict(own->second.sns.front());
            own = instances_.find(key);  // gone with its last change
        }
        // Retired changes go lowest number first.
        while (changes_.size() >= max_samples_ && !retired_.empty())
            evict(*retired_.begin());
        // Evictions done above are not undone. The outcome is Rejected while still carrying the
        // last evicted change, and the statistics are refreshed because the contents changed.
        if (changes_.size() >= max_samples_) {
            // Only after set_limits lowered the bound below what registered instances hold.
            refresh_statistics();
            return InsertResult{InsertOutcome::Rejected, std::move(result.evicted)};
        }
    } else if (kind_ == HistoryKind::KeepLast) {
        // With depth 10 and max_samples 4, the limit is 4. When 4 changes are stored, the front
        // (lowest) change is evicted.
        const std::size_t limit = std::min(depth_, max_samples_);
        if (limit == 0) return {};
        // Normally one eviction; more only after set_limits lowered the bound.
        while (changes_.size() >= limit) {
            evict(changes_.front().sequence_number);
        }
    } else if (changes_.size() >= max_samples_) {
        // KEEP_ALL never evicts; when it is full, the insert is refused.
        return {};
    }

    // `index` must run before `change` is moved from below.
    index(change);
    if (append) {
        changes_.push_back(std::move(change));
    } else {
        // The position is searched again because the evictions above may have shifted the deque.
        changes_.insert(lower_bound_sn(changes_, sn), std::move(change));
    }
    if (kind_ == HistoryKind::KeepLast && per_instance_) {
        // This runs after indexing because the new change may have retired its whole instance. The
        // lowest retired number goes first, which can be the change just inserted when it arrived
        // late.
        while (retired_.size() > per_instance_->max_retired)
            evict(*retired_.begin());
    }
    refresh_statistics();
    return result;
}

void HistoryCache::index(const CacheChange& change) {
    if (!per_instance_) return;
    const SequenceNumber sn = change.sequence_number;
    Instance& inst = instances_[instance_of(change)];
    // `upper_bound` keeps `sns` ascending.
    inst.sns.insert(std::upper_bound(inst.sns.begin(), inst.sns.end(), sn), sn);
    // Only an instance's newest change decides whether it is retired.
    if (inst.sns.back() != sn) {
        // An older change arriving late takes the state its instance is in.
        if (inst.retired) retired_.insert(sn);
        return;
    }
    const bool retired = unregisters(change.kind);
    // When the state flips, all of the instance's numbers move with it. For example, with 4 and 7
    // alive, an unregistering 9 puts 4, 7 and 9 into `retired_`, and a later alive 11 takes them
    // out again.
    if (retired != inst.retired) {
        inst.retired = retired;
        for (const SequenceNumber s : inst.sns) {
            if (retired) {
                retired_.insert(s);
            } else {
                retired_.erase(s);
            }
        }
    } else if (retired) {
        retired_.insert(sn);
    }
}

void HistoryCache::unindex(const CacheChange& change) {
    if (!per_instance_) return;
    auto it = instances_.find(instance_of(change));
    if (it == instances_.end()) return;
    auto& sns = it->second.sns;
    auto pos = std::lower_bound(sns.begin(), sns.end(), change.sequence_number);
    if (pos != sns.end() && *pos == change.sequence_number) sns.erase(pos);
    // This erase runs whether or not the change was retired.
    retired_.erase(change.sequence_number);
    // Empty instances are dropped, so `instances_` only counts instances that hold changes.
    if (sns.empty()) instances_.erase(it);
}

std::optional<CacheChange> HistoryCache::erase_sn(SequenceNumber sn) {
    // Evictions usually take the lowest change, so the front is checked before searching.
    auto it = (!changes_.empty() && changes_.front().sequence_number == sn)
                  ? changes_.begin()
                  : lower_bound_sn(changes_, sn);
    if (it == changes_.end() || it->sequence_number != sn) {
        retired_.erase(sn);  // so that no caller loops on a number that is not stored
        return std::nullopt;
    }
    unindex(*it);
    CacheChange out = std::move(*it);
    // Erasing at the front uses `pop_front` rather than a general erase.
    if (it == changes_.begin()) {
        changes_.pop_front();
    } else {
        changes_.erase(it);
    }
    return out;
}

void HistoryCache::remove_up_to(SequenceNumber sn) {
    while (!changes_.empty() && changes_.front().sequence_number <= sn) {
        unindex(changes_.front());
        changes_.pop_front();
    }
    // The statistics are refreshed even when nothing was removed.
    refresh_statistics();
}

void HistoryCache::remove(SequenceNumber sn) {
    if (erase_sn(sn)) refresh_statistics();
}

void HistoryCache::remove_retired_up_to(SequenceNumber sn) {
    bool removed = false;
    // This loop ends because `erase_sn` always removes the number from `retired_`, whether or not
    // it is stored.
    while (!retired_.empty() && *retired_.begin() <= sn) {
        erase_sn(*retired_.begin());
        removed = true;
    }
    if (removed) refresh_statistics();
}

std::optional<CacheChange> HistoryCache::pop_lowest() {
    if (changes_.empty()) return std::nullopt;
    unindex(changes_.front());
    CacheChange out = std::move(changes_.front());
    changes_.pop_front();
    refresh_statistics();
    return out;
}

std::optional<SequenceNumber> HistoryCache::max_sn() const {
    if (changes_.empty()) return std::nullopt;
    return changes_.back().sequence_number;
}

std::optional<SequenceNumber> HistoryCache::min_sn() const {
    if (changes_.empty()) return std::nullopt;
    return changes_.front().sequence_number;
}

std::optional<SequenceNumber> HistoryCache::next_stored(SequenceNumber sn) const {
    // Uses strict greater-than, so sn itself is never returned.
    auto it = std::upper_bound(
        changes_.begin(), changes_.end(), sn,
        [](SequenceNumber value, const CacheChange& c) { return value < c.sequence_number; });
    if (it == changes_.end()) return std::nullopt;
    return it->sequence_number;
}

const CacheChange* HistoryCache::find(SequenceNumber sn) const {
    if (changes_.empty()) return nullptr;
    const SequenceNumber first = changes_.front().sequence_number;
    // This bounds check also guarantees sn >= first, so the offset below cannot wrap.
    if (sn < first || sn > changes_.back().sequence_number) return nullptr;
    // A writer's history is dense: try the direct index before searching.
    const auto offset = static_cast<std::uint64_t>(sn) - static_cast<std::uint64_t>(first);
    // With first 10 and sn 13, the offset is 3, and `changes_[3]` is returned if it holds 13. Gaps
    // in a reader's history fall back to the binary search.
    if (offset < changes_.size()) {
        const CacheChange& guess = changes_[static_cast<std::size_t>(offset)];
        if (guess.sequence_number == sn) return &guess;
    }
    auto it = std::lower_bound(
        changes_.begin(), changes_.end(), sn,
        [](const CacheChange& c, SequenceNumber value) { return c.sequence_number < value; });
    return (it != changes_.end() && it->sequence_number == sn) ? &*it : nullptr;
}

// Nothing is evicted and the statistics are not refreshed here; the eviction loops of the next
// insert trim any excess.
void HistoryCache::set_limits(HistoryKind kind, std::size_t depth, std::size_t max_samples) {
    kind_ = kind;
    depth_ = depth;
    max_samples_ = max_samples;
}

void HistoryCache::refresh_statistics() {
    // The stores are independent and relaxed, so a reader may see fields taken from different
    // updates.
    stats_->count.store(changes_.size(), std::memory_order_relaxed);
    stats_->evictions.store(evictions_, std::memory_order_relaxed);
    stats_->lowest_sn.store(changes_.empty() ? 0 : changes_.front().sequence_number,
                            std::memory_order_relaxed);
    stats_->highest_sn.store(changes_.empty() ? 0 : changes_.back().sequence_number,
                             std::memory_order_relaxed);
}

}  // namespace halvora::rtps
