/*
 * Registers the bridge's metrics in a telemetry registry and returns the handles the rest of the
 * daemon increments. BridgeMetrics::register_in sets a help text for each unlabelled series and
 * then takes one handle per series. RouteCounters::register_in does the same for the forwarded and
 * dropped pair of one route direction, labelled by direction and both topic names, so each
 * registered route direction gets its own two series.
 */
#include "daemon/bridge_metrics.hpp"

namespace halvora::daemon {

// Each help text is set under the exact name its handle is taken with just below.
// connections_active is the only gauge here; the other eight are counters.
BridgeMetrics BridgeMetrics::register_in(telemetry::Registry& r) {
    r.set_help("halvora_mqtt_frames_in_total", "MQTT frames received from broker");
    r.set_help("halvora_mqtt_frames_out_total", "MQTT frames sent to broker");
    r.set_help("halvora_mqtt_bytes_in_total", "MQTT bytes received");
    r.set_help("halvora_mqtt_bytes_out_total", "MQTT bytes sent");
    r.set_help("halvora_mqtt_connections_active", "Active broker connections");
    r.set_help("halvora_mqtt_connections_total", "Lifetime broker connect attempts");
    r.set_help("halvora_mqtt_dds_samples_in_total", "Samples written into DDS via MQTT");
    r.set_help("halvora_mqtt_dds_samples_out_total", "Samples published from DDS to MQTT");
    r.set_help("halvora_mqtt_errors_total", "Wire/codec/socket errors");
    BridgeMetrics m;
    m.frames_in = r.counter("halvora_mqtt_frames_in_total");
    m.frames_out = r.counter("halvora_mqtt_frames_out_total");
    m.bytes_in = r.counter("halvora_mqtt_bytes_in_total");
    m.bytes_out = r.counter("halvora_mqtt_bytes_out_total");
    m.connections_active = r.gauge("halvora_mqtt_connections_active");
    m.connections_total = r.counter("halvora_mqtt_connections_total");
    m.dds_samples_in = r.counter("halvora_mqtt_dds_samples_in_total");
    m.dds_samples_out = r.counter("halvora_mqtt_dds_samples_out_total");
    m.errors = r.counter("halvora_mqtt_errors_total");
    return m;
}

RouteCounters RouteCounters::register_in(telemetry::Registry& r, std::string_view direction,
                                         std::string_view dds_topic, std::string_view mqtt_topic) {
    // Both help texts are set again on every call, so once per route direction registered.
    r.set_help("halvora_mqtt_route_forwarded_total", "Messages forwarded, per route and direction");
    r.set_help("halvora_mqtt_route_dropped_total",
               "Messages dropped (ACL, publish or DDS write failure), per route and direction");
    // Both counters share this one label set, so the forwarded and dropped series of a route carry
    // identical labels; for example direction "out", dds_topic "Temp", mqtt_topic "plant/temp"
    // names one pair.
    const telemetry::Labels labels = telemetry::Labels{}
                                         .with("direction", direction)
                                         .with("dds_topic", dds_topic)
                                         .with("mqtt_topic", mqtt_topic);
    return RouteCounters{r.counter("halvora_mqtt_route_forwarded_total", labels),
                         r.counter("halvora_mqtt_route_dropped_total", labels)};
}

}  // namespace halvora::daemon
