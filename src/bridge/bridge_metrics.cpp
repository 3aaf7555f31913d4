/*
 * Builds the bridge's metric handles from a telemetry registry. register_in sets the help text for
 * each bridge-wide series and takes nine unlabelled handles. RouteMetrics::create does the same
 * for one route and direction, adding labels. Both return structs of shared handles that callers
 * then update through their members and methods.
 */
#include "bridge/bridge_metrics.hpp"

namespace halvora::bridge {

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

RouteMetrics RouteMetrics::create(telemetry::Registry* r, std::string_view route,
                                  std::string_view direction,
                                  std::initializer_list<std::string_view> drop_reasons) {
    RouteMetrics m;
    // Without a registry every handle stays null and dropped stays empty, which is how forwarded,
    // depth and drop come to do nothing.
    if (r == nullptr) return m;
    r->set_help("halvora_mqtt_route_messages_total", "Messages forwarded per route and direction");
    r->set_help("halvora_mqtt_route_bytes_total",
                "Payload bytes forwarded per route and direction");
    r->set_help("halvora_mqtt_route_dropped_total",
                "Messages a route dropped, per route, direction and reason");
    r->set_help("halvora_mqtt_route_queue_depth",
                "Messages waiting for the broker (out) per route");
    r->set_help("halvora_mqtt_route_latency_seconds",
                "DDS source timestamp to PUBLISH (out), MQTT receipt to DDS write (in)");
    // All five series of a route share these two labels. For route "sensors/temp" and direction
    // "out", the messages, bytes, queue depth and latency handles each carry exactly that label
    // pair.
    const telemetry::Labels labels =
        telemetry::Labels().with("route", route).with("direction", direction);
    m.messages = r->counter("halvora_mqtt_route_messages_total", labels);
    m.bytes = r->counter("halvora_mqtt_route_bytes_total", labels);
    m.queue_depth = r->gauge("halvora_mqtt_route_queue_depth", labels);
    m.latency = r->histogram("halvora_mqtt_route_latency_seconds", labels);
    // Each listed reason gets its own dropped counter with an extra reason label, stored under
    // that reason. drop() ignores any reason not listed here, so a reason is counted only if it is
    // named at creation. A repeated reason keeps its first entry, because emplace does not replace
    // an existing key.
    for (std::string_view reason : drop_reasons) {
        m.dropped.emplace(std::string(reason), r->counter("halvora_mqtt_route_dropped_total",
                                                          labels.with("reason", reason)));
    }
    return m;
}

}  // namespace halvora::bridge
