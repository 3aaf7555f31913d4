#pragma once
// The bridge's own metric set, kept in the registry the admin endpoint renders on /metrics.

#include <memory>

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

}  // namespace halvora::daemon
