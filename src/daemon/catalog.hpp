#pragma once
// The topic catalog served on /catalog: the configured routes, fixed at start-up.

#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace halvora::daemon {

inline constexpr std::string_view SERVICE_NAME = "halvora-mqtt-bridged";
inline constexpr std::string_view SERVICE_VERSION = "1.0.0-rc.6";

// Immutable after construction; shared with the admin thread.
struct CatalogSnapshot {
    std::string service{SERVICE_NAME};
    std::string version{SERVICE_VERSION};
    std::vector<config::TopicConfig> routes;  // configuration order

    static CatalogSnapshot from_config(const config::DaemonConfig& config);

    // One JSON object, no white space between tokens:
    // {"service":..,"version":..,"topics":[{"dds_name":..,"dds_type":..,"mqtt_topic":..,
    //  "direction":..,"qos":{"mqtt_qos":N,"reliability":..,"durability":..,"history_depth":N}}]}
    std::string render_json() const;
};

// Appends `text` as a JSON string body (no quotes), with the project's one escaping rule.
void push_json_str(std::string& buffer, std::string_view text);

}  // namespace halvora::daemon
