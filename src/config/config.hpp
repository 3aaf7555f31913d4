#pragma once
// The daemon's configuration: built-in development defaults, overwritten by what the YAML file
// sets (after ${NAME} expansion), then by a few command-line options.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "config/error.hpp"

namespace halvora::config {

// Who may read and who may write one DDS topic: subject patterns ("*", "*group:<name>*" or an
// exact subject name), matched by the security layer.
struct AclEntry {
    std::vector<std::string> read;
    std::vector<std::string> write;

    bool operator==(const AclEntry&) const = default;
};

// One DDS-MQTT route. The texts are kept as written; the bridge gives them their meaning.
struct TopicConfig {
    std::string dds_name;
    std::string dds_type;    // the DDS type name; dds_name when not set
    std::string mqtt_topic;  // default_mqtt_slug(dds_name) when not set
    std::string direction = "bidir";
    std::string reliability;
    std::string durability;
    std::int32_t history_depth = 0;
    bool retain = false;
    std::uint8_t mqtt_qos = 0;
    // qos.history.kind: "keep_all", "keep_last" or empty (keep_all for a DDS->MQTT route and
    // for the DDS writer of a reliable MQTT->DDS route).
    std::string history_kind;
    // queue.max_messages / queue.max_bytes: the route's own bounds of what waits for the
    // broker; 0 takes the forwarding section's.
    std::uint32_t queue_max_messages = 0;
    std::uint64_t queue_max_bytes = 0;
    // The DDS partition of the route's reader and writer; empty: the default partition.
    // Like dds_name it may refer to the captures of mqtt_topic's wildcards ({1}, {2}, ...,
    // see topic_template.hpp): the route is then a template serving many topics.
    std::string dds_partition{};
    // metadata.*: MQTT 5 properties of outbound publishes. source_properties adds user
    // properties naming the DDS writer, sequence number and source timestamp; content_type
    // sets the Content Type; message_expiry_secs a fixed Message Expiry Interval, or with
    // expiry_from_lifespan the remaining lifespan the DDS writer offers.
    bool source_properties = false;
    std::string content_type{};
    std::optional<std::uint32_t> message_expiry_secs{};
    bool expiry_from_lifespan = false;
    // metadata.partition_property: inbound, the user property whose value is the DDS
    // partition the message is written to (messages without it go to dds_partition).
    std::string partition_property{};
    // metadata.key_property: inbound, the user property whose value is the key hash of the
    // DDS instance the message writes (32 hex digits); an empty message carrying it disposes
    // that instance.
    std::string key_property{};
    // lifecycle.clear_retained: outbound, a DDS dispose or unregister publishes an empty
    // retained message, which clears the broker's retained copy.
    bool clear_retained = false;
    // key: the key kind of the route's DDS endpoints. Empty (or "auto"): the kind of the peers
    // discovery finds on the topic, keyless until one is seen; "none": keyless; anything else
    // names the type's key members ("id" or "id, site") and makes the endpoints keyed.
    std::string key{};

    bool operator==(const TopicConfig&) const = default;
};

struct DaemonConfig {
    std::string log_level = "info";
    std::string broker_url = "mqtt://127.0.0.1:1883";
    std::string client_id = "halvora-bridge";
    std::int32_t domain_id = 0;
    std::uint16_t keep_alive_secs = 60;
    bool clean_start = true;
    // How long the broker keeps our session after a connection ends; reconnects resume it.
    std::uint32_t session_expiry_secs = 300;
    // At most this many unacknowledged QoS 1/2 messages come from the broker at once.
    std::uint16_t receive_maximum = 256;
    // Reconnect delays: doubled after each failure from the first to the cap, with jitter.
    std::uint32_t reconnect_min_delay_ms = 500;
    std::uint32_t reconnect_max_delay_ms = 30'000;
    // MQTT CONNECT credentials.
    std::optional<std::string> username;
    std::optional<std::string> password;
    bool tls_enabled = false;
    std::string tls_ca_file;
    std::string tls_client_cert_file;
    std::string tls_client_key_file;
    std::string tls_server_name;
    // Inputs of the authentication context.
    std::string auth_mode = "none";
    std::optional<std::string> bearer_token;
    std::optional<std::string> bearer_subject;
    std::optional<std::string> auth_username;
    std::optional<std::string> auth_password;
    std::map<std::string, std::string> sasl_users;  // user name -> password
    std::map<std::string, AclEntry> acl;            // DDS topic name -> entry
    bool metrics_enabled = false;
    std::string metrics_address;
    // Per-route series (messages, bytes, drops, queue depth, latency) on /metrics.
    bool route_metrics = true;
    // What a DDS->MQTT route keeps while the broker is away or slow, unless the route sets its
    // own bounds.
    std::uint32_t queue_max_messages = 4096;
    std::uint64_t queue_max_bytes = 8u << 20;
    std::vector<TopicConfig> topics;  // in file order
    // auto_routes: patterns bridging every DDS topic discovery finds that fits: the DDS name
    // refers to the captures of the MQTT topic's wildcards ({1}, ...) and names them all; the
    // type and QoS come from the remote endpoints unless set. A topic is bridged while a remote
    // writer (towards MQTT) or reader (towards DDS) of it is there.
    std::vector<TopicConfig> auto_routes;
    // The DDS graph on MQTT: retained JSON messages under the prefix, one per participant and
    // per writer and reader on a bridged topic.
    bool graph_enabled = false;
    std::string graph_topic_prefix = "halvora/graph";
    // scale_out.*: several bridges sharing the routes. With a group, inbound filters are
    // subscribed as the MQTT 5 shared subscription $share/<group>/<filter>, so the broker gives
    // each message to one bridge of the group; outbound routes are split by a stable hash of
    // the DDS topic: this bridge forwards the routes whose hash modulo `instances` is
    // `instance`.
    std::string share_group;
    std::uint32_t scale_instance = 0;
    std::uint32_t scale_instances = 1;

    bool operator==(const DaemonConfig&) const = default;

    // The built-in defaults: a local broker, domain 0, no routes.
    static DaemonConfig default_for_dev();

    // Reads the whole file as UTF-8 and loads it. A read failure or a file that is not valid
    // UTF-8 is an Io error carrying the system's message; otherwise as load_from_str.
    [[nodiscard]] static Result<DaemonConfig, ConfigError> load_from_file(const std::string& path);

    // Expands environment references, parses the YAML subset and applies its keys to the
    // defaults. Fails with the reader's Syntax errors, Syntax "expected scalar" for a domain or
    // log_level that is not a scalar, BadValue for a malformed domain and MissingField
    // "topics[].dds_name" for a route without a DDS name. Nothing partial is returned.
    [[nodiscard]] static Result<DaemonConfig, ConfigError> load_from_str(std::string_view text);
};

// True exactly for "1", "yes" and "true", after trimming and ASCII lower-casing.
bool parse_bool(std::string_view text);

// The MQTT topic of a route that sets none: ASCII lower case, "::" becomes "/", letters, digits,
// '-', '/' and '_' are kept, every other byte becomes '_' (Sensors::Temp gives sensors/temp).
std::string default_mqtt_slug(std::string_view name);

struct BrokerAddress {
    std::string host;  // may be empty
    std::uint16_t port = 0;
    bool tls = false;

    bool operator==(const BrokerAddress&) const = default;
};

// Splits "mqtt://host[:port]" (plain, port 1883 by default) or "mqtts://host[:port]" (TLS, 8883).
// BadValue "broker_url" without "://", "broker_url.scheme" for another scheme and
// "broker_url.port" for a port that is not an unsigned 16-bit decimal. The first ':' after the
// scheme separates the port, so a bracketed IPv6 literal is not accepted.
[[nodiscard]] Result<BrokerAddress, ConfigError> parse_broker_url(std::string_view url);

}  // namespace halvora::config
