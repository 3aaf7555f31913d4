#pragma once
// The bridge's own metric set, kept in the registry the admin endpoint renders on /metrics.

#include <memory>
#include <string>
#include <string_view>

#include "telemetry/metrics.hpp"

namespace halvora::daemon {

struct BridgeMetrics {
    std::shared_ptr<telemetry::Counter> frames_in;          // halvora_mqtt_frames_in_total
    std::shared_ptr<telemetry::Counter> frames_out;         // halvora_mqtt_frames_out_total
    std::shared_ptr<telemetry::Counter> bytes_in;           // halvora_mqtt_bytes_in_total
    std::shared_ptr<telemetry::Counter> bytes_out;          // halvora_mqtt_bytes_out_total
    std::shared_ptr<telemetry::Gauge> connections_active;   // halvora_mqtt_connections_active
    std::shared_ptr<telemetry::Counter> connections_total;  // halvora_mqtt_connections_total
    std::shared_ptr<telemetry::Counter> dds_samples_in;     // halvora_mqtt_dds_samples_in_total
    std::shared_ptr<telemetry::Counter> dds_samples_out;    // halvora_mqtt_dds_samples_out_total
    std::shared_ptr<telemetry::Counter> errors;             // halvora_mqtt_errors_total

    // Sets the nine help texts, then creates the nine handles (no labels) in `registry`.
    // (`register` itself is a reserved word in C++.)
    static BridgeMetrics register_in(telemetry::Registry& registry);
};

// One direction of one route: messages it forwarded, and messages it dropped (ACL denials,
// failed publishes, failed DDS writes). In the registry as
// halvora_mqtt_route_forwarded_total and halvora_mqtt_route_dropped_total with the labels
// direction ("out" DDS to MQTT, "in" MQTT to DDS), dds_topic and mqtt_topic; the status page
// reads them from /metrics.
struct RouteCounters {
    std::shared_ptr<telemetry::Counter> forwarded;
    std::shared_ptr<telemetry::Counter> dropped;

    static RouteCounters register_in(telemetry::Registry& registry, std::string_view direction,
                                     std::string_view dds_topic, std::string_view mqtt_topic);
};

}  // namespace halvora::daemon
