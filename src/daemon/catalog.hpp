#pragma once
// The topic catalog served on /catalog: the configured routes, and those automatic routes made
// for the DDS topics discovery found.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/version.hpp"
#include "config/config.hpp"

namespace halvora::daemon {

inline constexpr std::string_view SERVICE_NAME = "halvora-mqtt-bridged";
using common::SERVICE_VERSION;

// Immutable after construction; shared with the admin thread.
struct CatalogSnapshot {
    std::string service{SERVICE_NAME};
    std::string version{SERVICE_VERSION};
    std::vector<config::TopicConfig> routes;  // configuration order
    // Routes made for topics discovery found, in the order they appeared; each with the DDS
    // topic and type it bridges and the MQTT topic it gives.
    std::vector<config::TopicConfig> automatic;

    static CatalogSnapshot from_config(const config::DaemonConfig& config);

    // One JSON object, no white space between tokens:
    // {"service":..,"version":..,"topics":[{"dds_name":..,"dds_type":..,"mqtt_topic":..,
    //  "direction":..,"qos":{"mqtt_qos":N,"reliability":..,"durability":..,"history_depth":N}}]}
    // Automatic routes follow the configured ones in "topics", each with "automatic":true
    // after its "qos".
    std::string render_json() const;
};

// The catalog while routes come and go: readers take the current snapshot, which stays as it
// is for them; a change makes a new one. Thread-safe.
class LiveCatalog {
  public:
    explicit LiveCatalog(CatalogSnapshot initial)
        : current_(std::make_shared<const CatalogSnapshot>(std::move(initial))) {}

    std::shared_ptr<const CatalogSnapshot> current() const;
    void add_automatic(config::TopicConfig route);
    // Removes the automatic route of `dds_name` in `direction` ("in" or "out").
    void remove_automatic(std::string_view dds_name, std::string_view direction);

  private:
    mutable std::mutex mu_;
    std::shared_ptr<const CatalogSnapshot> current_;
};

// Appends `text` as a JSON string body (no quotes), with the project's one escaping rule.
void push_json_str(std::string& buffer, std::string_view text);

}  // namespace halvora::daemon
