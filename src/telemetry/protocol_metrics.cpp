/*
 * Registers help texts and creates the labelled counters and gauges for the RTPS and discovery
 * code, bundling the handles into structs. rtps_metrics and discovery_metrics build those structs
 * once, from the default registry, on first call. The registry returns the same handle for an
 * equal key, so building against the same registry again yields the same counters and only
 * rewrites the help texts.
 */
#include "telemetry/protocol_metrics.hpp"

namespace halvora::telemetry {

RtpsMetrics make_rtps_metrics(Registry& r) {
    r.set_help("dds_rtps_heartbeats_sent_total", "Heartbeats sent (halvora-monitor-1.1 §2.2)");
    r.set_help("dds_rtps_acknacks_received_total", "Acknacks received (halvora-monitor-1.1 §2.2)");
    r.set_help("dds_rtps_retransmits_total", "Retransmissions (halvora-monitor-1.1 §2.2)");
    r.set_help("dds_rtps_fragmented_samples_total",
               "Fragmentierte Samples (halvora-monitor-1.1 §2.2)");
    r.set_help("dds_rtps_samples_dropped_total", "Samples gedropped (halvora-monitor-1.1 §2.2)");
    r.set_help("dds_rtps_unknown_submessages_total",
               "Unbekannte Submessage-Kinds (halvora-monitor-1.1 §2.2)");
    // with() on a temporary takes the rvalue overload and builds the labels without a copy.
    const Labels reliable = Labels{}.with("writer_kind", "reliable");
    RtpsMetrics m;
    m.heartbeats_sent = r.counter("dds_rtps_heartbeats_sent_total", reliable);
    m.acknacks_received = r.counter("dds_rtps_acknacks_received_total", reliable);
    m.retransmits = r.counter("dds_rtps_retransmits_total", reliable);
    m.fragmented_samples = r.counter("dds_rtps_fragmented_samples_total", reliable);
    // reliable is an lvalue, so with() copies it. reliable keeps only writer_kind, and this
    // counter carries both labels, rendered as reason first, then writer_kind.
    m.samples_dropped =
        r.counter("dds_rtps_samples_dropped_total", reliable.with("reason", "history_limit"));
    m.unknown_submessages =
        r.counter("dds_rtps_unknown_submessages_total", Labels{}.with("vendor_id", "unknown"));
    return m;
}

DiscoveryMetrics make_discovery_metrics(Registry& r) {
    r.set_help("dds_discovery_participants_known",
               "Bekannte Participants (halvora-monitor-1.1 §2.4)");
    r.set_help("dds_discovery_endpoints_known", "Bekannte Endpoints (halvora-monitor-1.1 §2.4)");
    r.set_help("dds_discovery_spdp_announcements_sent_total",
               "SPDP-Announcements (halvora-monitor-1.1 §2.4)");
    r.set_help("dds_discovery_sedp_updates_total", "SEDP-Updates (halvora-monitor-1.1 §2.4)");
    r.set_help("dds_discovery_type_lookups_total",
               "TypeLookup-Requests (halvora-monitor-1.1 §2.4)");
    // The domain label is "0" whatever domain the runtime joined: dashboards key on it.
    const Labels domain = Labels{}.with("domain_id", "0");
    DiscoveryMetrics m;
    m.participants_known = r.gauge("dds_discovery_participants_known", domain);
    // The same name with a different kind label forms a distinct key, and both samples render in
    // one family.
    m.endpoints_known_writer =
        r.gauge("dds_discovery_endpoints_known", domain.with("kind", "writer"));
    m.endpoints_known_reader =
        r.gauge("dds_discovery_endpoints_known", domain.with("kind", "reader"));
    m.spdp_announcements_sent = r.counter("dds_discovery_spdp_announcements_sent_total", domain);
    m.sedp_updates_publication =
        r.counter("dds_discovery_sedp_updates_total", domain.with("kind", "publication"));
    m.sedp_updates_subscription =
        r.counter("dds_discovery_sedp_updates_total", domain.with("kind", "subscription"));
    m.type_lookups = r.counter("dds_discovery_type_lookups_total", domain);
    return m;
}

const RtpsMetrics& rtps_metrics() {
    // A function-local static is initialized once, even with concurrent first calls. Its shared
    // handles keep the counters alive for the process.
    static const RtpsMetrics metrics = make_rtps_metrics(DEFAULT_REGISTRY());
    return metrics;
}

const DiscoveryMetrics& discovery_metrics() {
    static const DiscoveryMetrics metrics = make_discovery_metrics(DEFAULT_REGISTRY());
    return metrics;
}

}  // namespace halvora::telemetry
