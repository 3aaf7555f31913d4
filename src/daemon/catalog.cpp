#include "daemon/catalog.hpp"

#include "common/json.hpp"

namespace halvora::daemon {

void push_json_str(std::string& buffer, std::string_view text) {
    common::json_escape_into(buffer, text);
}

CatalogSnapshot CatalogSnapshot::from_config(const config::DaemonConfig& config) {
    CatalogSnapshot c;
    c.routes = config.topics;
    return c;
}

namespace {

void push_field(std::string& out, std::string_view key, std::string_view value) {
    out += '"';
    out += key;
    out += "\":\"";
    push_json_str(out, value);
    out += '"';
}

}  // namespace

std::string CatalogSnapshot::render_json() const {
    std::string out;
    out.reserve(128 + 256 * routes.size());
    out += '{';
    push_field(out, "service", service);
    out += ',';
    push_field(out, "version", version);
    out += ",\"topics\":[";
    bool first = true;
    for (const auto& t : routes) {
        if (!first) out += ',';
        first = false;
        out += '{';
        push_field(out, "dds_name", t.dds_name);
        out += ',';
        push_field(out, "dds_type", t.dds_type);
        out += ',';
        push_field(out, "mqtt_topic", t.mqtt_topic);
        out += ',';
        push_field(out, "direction", t.direction);
        out += ",\"qos\":{\"mqtt_qos\":";
        out += std::to_string(t.mqtt_qos);
        out += ',';
        push_field(out, "reliability", t.reliability);
        out += ',';
        push_field(out, "durability", t.durability);
        out += ",\"history_depth\":";
        out += std::to_string(t.history_depth);
        out += "}}";
    }
    out += "]}";
    return out;
}

}  // namespace halvora::daemon
