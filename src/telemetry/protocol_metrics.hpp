#pragma once
// The protocol metric sets. A runtime registers them in its own registry and hands them to its
// protocol objects; the sets kept in DEFAULT_REGISTRY serve whoever passes none. Each set of
// DEFAULT_REGISTRY is created once per process, the first time one of its users asks for it;
// the handles are then updated without any lock.

#include <memory>

#include "telemetry/metrics.hpp"

namespace halvora::telemetry {

// Counters of the reliable RTPS writer and the receive path.
struct RtpsMetrics {
    std::shared_ptr<Counter> heartbeats_sent;      // dds_rtps_heartbeats_sent_total
    std::shared_ptr<Counter> acknacks_received;    // dds_rtps_acknacks_received_total
    std::shared_ptr<Counter> retransmits;          // dds_rtps_retransmits_total
    std::shared_ptr<Counter> fragmented_samples;   // dds_rtps_fragmented_samples_total
    std::shared_ptr<Counter> samples_dropped;      // dds_rtps_samples_dropped_total
    std::shared_ptr<Counter> unknown_submessages;  // dds_rtps_unknown_submessages_total
};

// Gauges and counters of SPDP, SEDP and type lookup.
struct DiscoveryMetrics {
    std::shared_ptr<Gauge> participants_known;      // dds_discovery_participants_known
    std::shared_ptr<Gauge> endpoints_known_writer;  // dds_discovery_endpoints_known
    std::shared_ptr<Gauge> endpoints_known_reader;  //   (kind="writer" / "reader")
    std::shared_ptr<Counter>
        spdp_announcements_sent;  // dds_discovery_spdp_announcements_sent_total
    std::shared_ptr<Counter> sedp_updates_publication;   // dds_discovery_sedp_updates_total
    std::shared_ptr<Counter> sedp_updates_subscription;  //   (kind="publication" / "subscription")
    std::shared_ptr<Counter> type_lookups;               // dds_discovery_type_lookups_total
};

// The sets registered in `registry`: the same handles on every call for the same registry.
// Protocol objects take them through their configuration, so that each runtime counts in the
// registry it was given.
RtpsMetrics make_rtps_metrics(Registry& registry);
DiscoveryMetrics make_discovery_metrics(Registry& registry);

// The RTPS set in DEFAULT_REGISTRY(), created on first call. Safe from any thread.
const RtpsMetrics& rtps_metrics();
// The discovery set in DEFAULT_REGISTRY(), created on first call. Safe from any thread.
const DiscoveryMetrics& discovery_metrics();

}  // namespace halvora::telemetry
