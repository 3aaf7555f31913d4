#pragma once
// What a reliable writer knows about one matched remote reader (DDSI-RTPS 8.4.7.5).

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "common/instant.hpp"
#include "rtps/types.hpp"

namespace halvora::rtps {

struct ReaderProxy {
    std::vector<Locator> unicast_locators;
    std::vector<Locator> multicast_locators;
    Guid remote_reader_guid;
    // Highest sequence number the reader acknowledged.
    SequenceNumber highest_acked = 0;
    // Whether any ACKNACK came from the reader at all.
    bool heard_from = false;
    // Highest sequence number pushed to the reader.
    SequenceNumber highest_sent = 0;
    // Sequence numbers to resend at the next tick.
    std::set<SequenceNumber> requested_changes;
    // The last repair round: its highest sequence number and when it left. A request for what
    // it resent that comes within the writer's repair hold-off is most likely one the repair
    // is already answering (the reader asks again on every HEARTBEAT that overtakes it), so it
    // waits until the hold-off has passed.
    SequenceNumber resent_high = 0;
    std::optional<common::Instant> resent_at;
    // Fragments to resend at the next tick. An empty set names a sample that is no longer
    // stored, answered with a GAP.
    std::map<SequenceNumber, std::set<FragmentNumber>> requested_fragments;
    // The matching writer's reliability, recorded by the runtime when it builds the proxy.
    bool reliable = true;
    // Representation id negotiated at match time (XCDR2 when negotiation found none).
    std::int16_t data_representation = 2;
};

}  // namespace halvora::rtps
