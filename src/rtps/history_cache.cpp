#include "rtps/history_cache.hpp"

#include <algorithm>
#include <limits>

#include "rtps/reliability_internal.hpp"

namespace halvora::rtps {
namespace {

auto lower_bound_sn(std::deque<CacheChange>& changes, SequenceNumber sn) {
    return std::lower_bound(
        changes.begin(), changes.end(), sn,
        [](const CacheChange& c, SequenceNumber value) { return c.sequence_number < value; });
}

}  // namespace

HistoryCache::HistoryCache(HistoryKind kind, std::size_t depth, std::size_t max_samples)
    : kind_(kind),
      depth_(depth),
      max_samples_(max_samples),
      stats_(std::make_shared<HistoryStatistics>()) {}

InsertResult HistoryCache::insert_returning_evicted(CacheChange change) {
    const SequenceNumber sn = change.sequence_number;
    const bool append = changes_.empty() || changes_.back().sequence_number < sn;
    if (!append) {
        auto it = lower_bound_sn(changes_, sn);
        if (it != changes_.end() && it->sequence_number == sn) return {};
    }

    InsertResult result{InsertOutcome::Inserted, std::nullopt};
    if (kind_ == HistoryKind::KeepLast) {
        const std::size_t limit = std::min(depth_, max_samples_);
        if (limit == 0) return {};
        // Normally one eviction; more only after set_limits lowered the bound.
        while (changes_.size() >= limit) {
            result.outcome = InsertOutcome::InsertedEvicted;
            result.evicted = std::move(changes_.front());
            changes_.pop_front();
            detail::saturating_inc(evictions_);
        }
    } else if (changes_.size() >= max_samples_) {
        return {};
    }

    if (append) {
        changes_.push_back(std::move(change));
    } else {
        changes_.insert(lower_bound_sn(changes_, sn), std::move(change));
    }
    refresh_statistics();
    return result;
}

void HistoryCache::remove_up_to(SequenceNumber sn) {
    while (!changes_.empty() && changes_.front().sequence_number <= sn)
        changes_.pop_front();
    refresh_statistics();
}

void HistoryCache::remove(SequenceNumber sn) {
    if (!changes_.empty() && changes_.front().sequence_number == sn) {
        changes_.pop_front();
    } else {
        auto it = lower_bound_sn(changes_, sn);
        if (it == changes_.end() || it->sequence_number != sn) return;
        changes_.erase(it);
    }
    refresh_statistics();
}

std::optional<CacheChange> HistoryCache::pop_lowest() {
    if (changes_.empty()) return std::nullopt;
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

const CacheChange* HistoryCache::find(SequenceNumber sn) const {
    if (changes_.empty()) return nullptr;
    const SequenceNumber first = changes_.front().sequence_number;
    if (sn < first || sn > changes_.back().sequence_number) return nullptr;
    // A writer's history is dense: try the direct index before searching.
    const auto offset = static_cast<std::uint64_t>(sn) - static_cast<std::uint64_t>(first);
    if (offset < changes_.size()) {
        const CacheChange& guess = changes_[static_cast<std::size_t>(offset)];
        if (guess.sequence_number == sn) return &guess;
    }
    auto it = std::lower_bound(
        changes_.begin(), changes_.end(), sn,
        [](const CacheChange& c, SequenceNumber value) { return c.sequence_number < value; });
    return (it != changes_.end() && it->sequence_number == sn) ? &*it : nullptr;
}

void HistoryCache::set_limits(HistoryKind kind, std::size_t depth, std::size_t max_samples) {
    kind_ = kind;
    depth_ = depth;
    max_samples_ = max_samples;
}

void HistoryCache::refresh_statistics() {
    stats_->count.store(changes_.size(), std::memory_order_relaxed);
    stats_->evictions.store(evictions_, std::memory_order_relaxed);
    stats_->lowest_sn.store(changes_.empty() ? 0 : changes_.front().sequence_number,
                            std::memory_order_relaxed);
    stats_->highest_sn.store(changes_.empty() ? 0 : changes_.back().sequence_number,
                             std::memory_order_relaxed);
}

}  // namespace halvora::rtps
