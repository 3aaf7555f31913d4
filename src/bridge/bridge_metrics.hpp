#pragma once
// The bridge's own metric set, kept in the registry the admin endpoint renders on /metrics.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "telemetry/metrics.hpp"

namespace halvora::bridge {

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

// The series of one route and direction on /metrics (labels route, the DDS topic, and
// direction, "out" DDS to MQTT or "in" MQTT to DDS): halvora_mqtt_route_messages_total,
// _bytes_total, _dropped_total (one series per reason), _queue_depth and the
// halvora_mqtt_route_latency_seconds histogram. Every handle is null when created without a
// registry (per-route metrics off); the methods then do nothing.
struct RouteMetrics {
    std::shared_ptr<telemetry::Counter> messages;
    std::shared_ptr<telemetry::Counter> bytes;
    std::shared_ptr<telemetry::Gauge> queue_depth;
    std::shared_ptr<telemetry::LabeledHistogram> latency;
    std::map<std::string, std::shared_ptr<telemetry::Counter>, std::less<>> dropped;

    static RouteMetrics create(telemetry::Registry* registry, std::string_view route,
                               std::string_view direction,
                               std::initializer_list<std::string_view> drop_reasons);

    void forwarded(std::size_t size, std::optional<std::uint64_t> latency_ns) const {
        if (!messages) return;
        messages->inc();
        bytes->add(size);
        if (latency_ns) latency->observe(*latency_ns);
    }
    void drop(std::string_view reason, std::uint64_t n = 1) const {
        if (n == 0) return;
        if (auto it = dropped.find(reason); it != dropped.end()) it->second->add(n);
    }
    void depth(std::size_t n) const {
        if (queue_depth) queue_depth->set(static_cast<std::int64_t>(n));
    }
};

}  // namespace halvora::bridge
