/*
 * Builds the JSON body of /catalog and keeps that catalog current as automatic routes appear and
 * vanish. A CatalogSnapshot starts from the configured routes. LiveCatalog swaps whole snapshots
 * under a mutex: it copies the current one, changes the copy and publishes it. A reader that took
 * a snapshot with current() therefore keeps an unchanging view while the admin thread renders it.
 */
#include "daemon/catalog.hpp"

#include "common/json.hpp"

namespace halvora::daemon {

void push_json_str(std::string& buffer, std::string_view text) {
    common::json_escape_into(buffer, text);
}

// Only the routes come from the configuration; service and version keep their member defaults and
// the automatic list starts empty.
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
    // The reservation is an estimate of 256 bytes per configured route; longer output only makes
    // the string grow.
    out.reserve(128 + 256 * routes.size());
    out += '{';
    push_field(out, "service", service);
    out += ',';
    push_field(out, "version", version);
    out += ",\"topics\":[";
    bool first = true;
    // Emits one topic object. For an automatic route (found) it closes the qos object and adds
    // "automatic":true before closing the topic; a configured route just closes both objects.
    auto route = [&](const config::TopicConfig& t, bool found) {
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
        out += found ? "},\"automatic\":true}" : "}}";
    };
    for (const auto& t : routes)
        route(t, false);
    for (const auto& t : automatic)
        route(t, true);
    out += "]}";
    return out;
}

std::shared_ptr<const CatalogSnapshot> LiveCatalog::current() const {
    std::lock_guard lock(mu_);
    return current_;
}

void LiveCatalog::add_automatic(config::TopicConfig route) {
    std::lock_guard lock(mu_);
    // The snapshot already handed out is never modified. The copy is made and changed while the
    // lock is held, and only then does it replace current_.
    auto next = std::make_shared<CatalogSnapshot>(*current_);
    next->automatic.push_back(std::move(route));
    current_ = std::move(next);
}

void LiveCatalog::remove_automatic(std::string_view dds_name, std::string_view direction) {
    std::lock_guard lock(mu_);
    auto next = std::make_shared<CatalogSnapshot>(*current_);
    // Removes every automatic route that matches both the name and the direction. When none match,
    // the list is unchanged, but a new snapshot is still published.
    std::erase_if(next->automatic, [&](const config::TopicConfig& t) {
        return t.dds_name == dds_name && t.direction == direction;
    });
    current_ = std::move(next);
}

}  // namespace halvora::daemon
