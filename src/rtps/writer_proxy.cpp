/*
 * Keeps a reliable reader's record of which sequence numbers one remote writer has sent, skipped
 * or still owes. SequenceRanges stores merged closed ranges in a map from first to last number, so
 * any span is one entry however wide. WriterProxyState combines those irrelevant ranges with the
 * set of received numbers and the announced window. From these it lists the gaps to request, and
 * acknack_base derives its result from that list.
 */
#include "rtps/writer_proxy.hpp"

#include <algorithm>
#include <limits>

#include "rtps/reliability_internal.hpp"

namespace halvora::rtps {
using detail::SN_MAX;

// Example: with [1,3] and [7,9] held, add(4,6) merges left into [1,6], then swallows [7,9],
// leaving one range [1,9].
void SequenceRanges::add(SequenceNumber first, SequenceNumber last) {
    if (first > last) return;
    // Merge with a range that overlaps or touches on the left.
    auto it = ranges_.upper_bound(first);
    if (it != ranges_.begin()) {
        auto prev = std::prev(it);
        // Checking SN_MAX first keeps prev->second + 1 from overflowing.
        if (prev->second == SN_MAX || prev->second + 1 >= first) {
            // The new range lies wholly inside prev, so the map stays as it is.
            if (prev->second >= last) return;
            first = prev->first;
            it = ranges_.erase(prev);
        }
    }
    // Swallow ranges that start inside or right after [first, last].
    while (it != ranges_.end() && (last == SN_MAX || it->first <= last + 1)) {
        last = std::max(last, it->second);
        it = ranges_.erase(it);
    }
    // Every key left of `it` is below `first`, so `it` is the right hint.
    ranges_.emplace_hint(it, first, last);
}

const std::pair<const SequenceNumber, SequenceNumber>* SequenceRanges::range_containing(
    SequenceNumber sn) const {
    // Only the range just before the first one starting above sn can hold sn.
    auto it = ranges_.upper_bound(sn);
    if (it == ranges_.begin()) return nullptr;
    --it;
    return it->second >= sn ? &*it : nullptr;
}

std::map<SequenceNumber, SequenceNumber>::const_iterator SequenceRanges::first_ending_at_or_after(
    SequenceNumber sn) const {
    auto it = ranges_.upper_bound(sn);
    if (it != ranges_.begin()) {
        auto prev = std::prev(it);
        if (prev->second >= sn) return prev;
    }
    return it;
}

void SequenceRanges::erase_below(SequenceNumber sn) {
    while (!ranges_.empty()) {
        auto first = ranges_.begin();
        if (first->first >= sn) return;
        if (first->second < sn) {
            ranges_.erase(first);
            continue;
        }
        const SequenceNumber last = first->second;
        ranges_.erase(first);
        // Map keys are const, so a range cut from below is erased and re-inserted. Example: [2,5]
        // with sn 4 becomes [4,5].
        ranges_.emplace(sn, last);
        return;
    }
}

void SequenceRanges::drop_highest() {
    if (!ranges_.empty()) ranges_.erase(std::prev(ranges_.end()));
}

WriterProxyState::WriterProxyState(WriterProxy proxy_in, std::size_t max_samples,
                                   AssemblerLimits limits, std::shared_ptr<ReassemblyBudget> budget)
    : proxy(std::move(proxy_in)),
      cache(HistoryKind::KeepAll, max_samples, max_samples),
      assembler(limits, std::move(budget)),
      reply_targets(std::make_shared<const TargetList>(proxy.unicast_locators)) {}

std::vector<SequenceNumber> WriterProxyState::missing_changes(std::size_t limit) const {
    std::vector<SequenceNumber> out;
    // No sequence number lies above SN_MAX, so nothing can be missing.
    if (delivered == SN_MAX) return out;
    SequenceNumber sn = std::max(first_available, delivered + 1);
    auto rec = received.lower_bound(sn);
    auto gap = irrelevant.first_ending_at_or_after(sn);
    // Walks received numbers and irrelevant ranges alongside, so the cost is bounded by the
    // limit and the entries passed, never by the width of the announced range.
    while (sn <= last_available && out.size() < limit) {
        if (gap != irrelevant.end() && gap->first <= sn) {
            // This also stops gap->second + 1 from overflowing when a range ends at SN_MAX.
            if (gap->second >= last_available) break;
            sn = gap->second + 1;
            ++gap;
            continue;
        }
        // sn only grows, so rec moves forward once over the whole walk.
        while (rec != received.end() && *rec < sn)
            ++rec;
        if (rec == received.end() || *rec != sn) out.push_back(sn);
        if (sn == SN_MAX) break;
        ++sn;
    }
    return out;
}

SequenceNumber WriterProxyState::acknack_base() const {
    const std::vector<SequenceNumber> first = missing_changes(1);
    if (!first.empty()) return first.front();
    const SequenceNumber top = std::max(last_available, delivered);
    // Example: nothing missing, last_available 6, delivered 3 gives 7.
    return top == SN_MAX ? SN_MAX : top + 1;
}

}  // namespace halvora::rtps
