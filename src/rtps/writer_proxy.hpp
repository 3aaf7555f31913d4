#pragma once
// What a reliable reader knows about one matched remote writer (DDSI-RTPS 8.4.10.1).
//
// Thread safety: distinct objects safe, shared objects unsafe.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "common/instant.hpp"
#include "rtps/fragment_assembler.hpp"
#include "rtps/history_cache.hpp"
#include "rtps/message_builder.hpp"
#include "rtps/types.hpp"

namespace halvora::rtps {

// The static description of a matched writer. The reader answers to the unicast locators.
struct WriterProxy {
    Guid remote_writer_guid;
    std::vector<Locator> unicast_locators;
    std::vector<Locator> multicast_locators;
};

// Disjoint, non-adjacent closed ranges of sequence numbers. A GAP can declare millions of
// sequence numbers irrelevant in one submessage; ranges keep that one entry.
class SequenceRanges {
  public:
    // Adds [first, last] (first <= last), merging with neighbours.
    void add(SequenceNumber first, SequenceNumber last);
    bool contains(SequenceNumber sn) const { return range_containing(sn) != nullptr; }
    // The range holding sn as (first, last), or nullptr.
    const std::pair<const SequenceNumber, SequenceNumber>* range_containing(
        SequenceNumber sn) const;
    // The first range whose last element is >= sn, or end().
    std::map<SequenceNumber, SequenceNumber>::const_iterator first_ending_at_or_after(
        SequenceNumber sn) const;
    std::map<SequenceNumber, SequenceNumber>::const_iterator end() const { return ranges_.end(); }
    // Forgets every sequence number < sn.
    void erase_below(SequenceNumber sn);
    // Drops the highest range (used to keep the count bounded).
    void drop_highest();
    std::size_t range_count() const { return ranges_.size(); }
    bool empty() const { return ranges_.empty(); }

  private:
    std::map<SequenceNumber, SequenceNumber> ranges_;  // first -> last
};

// One matched writer as the reader tracks it.
struct WriterProxyState {
    WriterProxyState(WriterProxy proxy_in, std::size_t max_samples, AssemblerLimits limits,
                     std::shared_ptr<ReassemblyBudget> budget = nullptr);

    WriterProxy proxy;
    // Received changes waiting for the ones before them (KEEP_ALL).
    HistoryCache cache;
    // Lowest sequence number the writer still offers (HEARTBEAT firstSN).
    SequenceNumber first_available = 1;
    // Highest sequence number the writer announced (HEARTBEAT lastSN); never decreases.
    SequenceNumber last_available = 0;
    // Sequence numbers received above `delivered`, at or above first_available.
    std::set<SequenceNumber> received;
    // Sequence numbers above `delivered` declared irrelevant (GAP, key-only DATA).
    SequenceRanges irrelevant;
    SequenceNumber highest_received = 0;
    // Highest sequence number delivered in order (or passed over).
    SequenceNumber delivered = 0;
    FragmentAssembler assembler;
    // From when a response (ACKNACK, NACK_FRAG) is owed.
    std::optional<common::Instant> acknack_due_since;
    // The unicast locators as one shared target list for outbound messages.
    SharedTargets reply_targets;

    // Up to `limit` sequence numbers, ascending, in [first_available, last_available] and above
    // `delivered` that are neither received nor irrelevant.
    std::vector<SequenceNumber> missing_changes(std::size_t limit) const;
    // The first missing sequence number, else one past everything announced or delivered.
    SequenceNumber acknack_base() const;
    bool is_received_or_irrelevant(SequenceNumber sn) const {
        return received.contains(sn) || irrelevant.contains(sn);
    }
};

}  // namespace halvora::rtps
