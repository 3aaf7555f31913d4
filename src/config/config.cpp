/*
 * Builds a DaemonConfig from YAML: the file is read whole and checked as UTF-8, environment
 * references are expanded, the text is parsed into a tree, and each recognised root key is passed
 * to its apply function, which writes into one DaemonConfig that starts from the development
 * defaults. Small helpers copy a scalar, a boolean or a bounded number only when the key is
 * present, so absent keys keep their defaults. Route lists go through parse_route and then
 * check_template. The first error stops loading and is returned in place of the partial
 * configuration.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include "common/utf8.hpp"
#include "platform/env.hpp"
#include "common/parse.hpp"
#include "common/text.hpp"
#include "config/topic_template.hpp"
#include "config/yaml.hpp"

namespace halvora::config {
namespace {

using common::trim;

// Null when the key is absent or its node yields no scalar; every copy helper below treats both
// cases as not set and leaves the field alone.
const std::string* scalar_at(const YamlNode& map, std::string_view key) {
    const YamlNode* node = map.find(key);
    return node != nullptr ? node->as_scalar() : nullptr;
}

// The nested map under `key`, or nullptr when it is absent or not a map.
const YamlNode* map_at(const YamlNode& map, std::string_view key) {
    const YamlNode* node = map.find(key);
    return node != nullptr && node->kind() == YamlNode::Kind::Map ? node : nullptr;
}

void copy_scalar(const YamlNode& map, std::string_view key, std::string& field) {
    if (const std::string* s = scalar_at(map, key)) field = *s;
}

void copy_scalar(const YamlNode& map, std::string_view key, std::optional<std::string>& field) {
    if (const std::string* s = scalar_at(map, key)) field = *s;
}

// Any scalar other than the accepted true spellings stores false, so a value such as on or y turns
// the flag off rather than failing.
void copy_bool(const YamlNode& map, std::string_view key, bool& field) {
    if (const std::string* s = scalar_at(map, key)) field = parse_bool(*s);
}

// "a , b,,c" gives a, b, "" and c: empty pieces are kept.
std::vector<std::string> split_patterns(std::string_view text) {
    std::vector<std::string> pieces;
    while (true) {
        std::size_t comma = text.find(',');
        // Each piece is trimmed; once no comma is left, comma is npos, substr takes the rest and
        // it is pushed before the loop ends, so empty text still gives one empty piece.
        pieces.emplace_back(trim(text.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return pieces;
}

using Apply = Result<void, ConfigError> (*)(const YamlNode&, DaemonConfig&);

// An acl that is not a map is ignored. Each map-valued topic gets a fresh entry replacing any
// earlier one of the same name; other values are skipped, and a missing read or write leaves that
// list empty.
Result<void, ConfigError> apply_acl(const YamlNode& node, DaemonConfig& cfg) {
    const YamlNode::Map* topics = node.as_map();
    if (topics == nullptr) return {};
    for (const auto& [topic, value] : *topics) {
        if (value.kind() != YamlNode::Kind::Map) continue;
        AclEntry entry;
        if (const std::string* s = scalar_at(value, "read")) entry.read = split_patterns(*s);
        if (const std::string* s = scalar_at(value, "write")) entry.write = split_patterns(*s);
        cfg.acl.insert_or_assign(topic, std::move(entry));
    }
    return {};
}

Result<void, ConfigError> apply_auth(const YamlNode& node, DaemonConfig& cfg) {
    if (node.kind() != YamlNode::Kind::Map) return {};
    copy_scalar(node, "mode", cfg.auth_mode);
    copy_scalar(node, "bearer_token", cfg.bearer_token);
    copy_scalar(node, "bearer_subject", cfg.bearer_subject);
    copy_scalar(node, "username", cfg.auth_username);
    copy_scalar(node, "password", cfg.auth_password);
    // Only scalar passwords are taken; other values under sasl_users are skipped without error.
    if (const YamlNode* users = map_at(node, "sasl_users")) {
        for (const auto& [user, value] : *users->as_map()) {
            if (const std::string* password = value.as_scalar()) {
                cfg.sasl_users.insert_or_assign(user, *password);
            }
        }
    }
    return {};
}

// Unlike the map sections, a domain that is not a scalar or not a signed 32-bit decimal fails the
// whole load.
Result<void, ConfigError> apply_domain(const YamlNode& node, DaemonConfig& cfg) {
    const std::string* text = node.as_scalar();
    if (text == nullptr) return unexpected(ConfigError::syntax("expected scalar"));
    auto domain = common::parse_i32(*text);
    if (!domain) return unexpected(ConfigError::bad_value("domain", *text));
    cfg.domain_id = *domain;
    return {};
}

Result<void, ConfigError> apply_log_level(const YamlNode& node, DaemonConfig& cfg) {
    const std::string* text = node.as_scalar();
    if (text == nullptr) return unexpected(ConfigError::syntax("expected scalar"));
    cfg.log_level = *text;
    return {};
}

// An unsigned number at `key` of `map` within [min, max] into `field`; BadValue `name` when it
// is not one.
template <typename T>
Result<void, ConfigError> copy_number(const YamlNode& map, std::string_view key, T& field,
                                      std::string_view name, std::uint64_t min = 0,
                                      std::uint64_t max = std::numeric_limits<T>::max()) {
    const std::string* s = scalar_at(map, key);
    if (s == nullptr) return {};
    // The text is trimmed first, so ' 42 ' is accepted; bounds are tested on the 64-bit value
    // before narrowing, and the default max is T's own maximum, so the cast cannot truncate. With
    // min 1024, 512 fails, and the error carries the untrimmed text.
    auto v = common::parse_u64(trim(*s));
    if (!v || *v < min || *v > max) return unexpected(ConfigError::bad_value(std::string(name), *s));
    field = static_cast<T>(*v);
    return {};
}

Result<void, ConfigError> apply_metrics(const YamlNode& node, DaemonConfig& cfg) {
    if (node.kind() != YamlNode::Kind::Map) return {};
    copy_bool(node, "enabled", cfg.metrics_enabled);
    copy_scalar(node, "address", cfg.metrics_address);
    copy_bool(node, "routes", cfg.route_metrics);
    return {};
}

Result<void, ConfigError> apply_forwarding(const YamlNode& node, DaemonConfig& cfg) {
    if (node.kind() != YamlNode::Kind::Map) return {};
    // At least one message and 1024 bytes; queue_max_messages is read first, and its failure
    // returns before queue_max_bytes is looked at.
    if (auto r = copy_number(node, "queue_max_messages", cfg.queue_max_messages,
                             "forwarding.queue_max_messages", 1);
        !r) {
        return r;
    }
    return copy_number(node, "queue_max_bytes", cfg.queue_max_bytes,
                       "forwarding.queue_max_bytes", 1024);
}

Result<void, ConfigError> apply_dds_graph(const YamlNode& node, DaemonConfig& cfg) {
    if (node.kind() != YamlNode::Kind::Map) return {};
    copy_bool(node, "enabled", cfg.graph_enabled);
    // The prefix is edited on a copy and stored only after the checks pass. Trailing slashes are
    // stripped first, so halvora/graph/ becomes halvora/graph, while a prefix made only of slashes
    // becomes empty and is rejected.
    std::string prefix = cfg.graph_topic_prefix;
    copy_scalar(node, "topic_prefix", prefix);
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    // Topic names carry no wildcards (MQTT 5 4.7.1) and the graph needs a level of its own.
    if (prefix.empty() || prefix.find_first_of("+#") != std::string::npos ||
        prefix.find('\0') != std::string::npos) {
        return unexpected(ConfigError::bad_value("dds_graph.topic_prefix", prefix));
    }
    cfg.graph_topic_prefix = std::move(prefix);
    return {};
}

Result<void, ConfigError> apply_scale_out(const YamlNode& node, DaemonConfig& cfg) {
    if (node.kind() != YamlNode::Kind::Map) return {};
    // An absent group keeps the current value, empty by default, and passes; a group key present
    // with empty text is rejected, as is one containing a slash, a wildcard or NUL.
    copy_scalar(node, "group", cfg.share_group);
    // A share name is one topic level without wildcards (MQTT 5 4.8.2).
    if (cfg.share_group.find_first_of("/+#") != std::string::npos ||
        cfg.share_group.find('\0') != std::string::npos ||
        (node.find("group") != nullptr && cfg.share_group.empty())) {
        return unexpected(ConfigError::bad_value("scale_out.group", cfg.share_group));
    }
    // instances, limited to 1..1024, is read before instance, so the comparison below sees both
    // final values, including defaults for missing keys.
    if (auto r = copy_number(node, "instances", cfg.scale_instances, "scale_out.instances", 1,
                             1024);
        !r) {
        return r;
    }
    if (auto r = copy_number(node, "instance", cfg.scale_instance, "scale_out.instance"); !r) {
        return r;
    }
    // scale_instances is at least 1 here, so subtracting one cannot wrap. Example: instances 4
    // with instance 4 fails with 4 (instances are numbered from 0 to 3); with neither key set the
    // defaults 0 and 1 pass.
    if (cfg.scale_instance >= cfg.scale_instances) {
        return unexpected(ConfigError::bad_value("scale_out.instance",
                                                 std::to_string(cfg.scale_instance) +
                                                     " (instances are numbered from 0 to " +
                                                     std::to_string(cfg.scale_instances - 1) + ")"));
    }
    return {};
}

Result<void, ConfigError> apply_mqtt(const YamlNode& node, DaemonConfig& cfg) {
    if (node.kind() != YamlNode::Kind::Map) return {};
    copy_scalar(node, "broker_url", cfg.broker_url);
    copy_scalar(node, "client_id", cfg.client_id);
    copy_scalar(node, "username", cfg.username);
    copy_scalar(node, "password", cfg.password);
    // A keep-alive that is not an unsigned 16-bit decimal becomes 60 instead of failing, unlike
    // the numbers read through copy_number.
    if (const std::string* s = scalar_at(node, "keep_alive_secs")) {
        cfg.keep_alive_secs = common::parse_u16(*s).value_or(60);
    }
    copy_bool(node, "clean_start", cfg.clean_start);
    // Any 32-bit session expiry is accepted, including 0; receive_maximum must be at least 1 and
    // fit 16 bits.
    if (auto r = copy_number(node, "session_expiry_secs", cfg.session_expiry_secs,
                             "mqtt.session_expiry_secs");
        !r) {
        return r;
    }
    if (auto r = copy_number(node, "receive_maximum", cfg.receive_maximum,
                             "mqtt.receive_maximum", 1);
        !r) {
        return r;
    }
    // Each delay must lie within 10 ms and one hour; the order is checked after both reads,
    // against the default when only one is set, so min_delay_ms 60000 alone fails because the
    // default max is 30000.
    if (const YamlNode* reconnect = map_at(node, "reconnect")) {
        if (auto r = copy_number(*reconnect, "min_delay_ms", cfg.reconnect_min_delay_ms,
                                 "mqtt.reconnect.min_delay_ms", 10, 3'600'000);
            !r) {
            return r;
        }
        if (auto r = copy_number(*reconnect, "max_delay_ms", cfg.reconnect_max_delay_ms,
                                 "mqtt.reconnect.max_delay_ms", 10, 3'600'000);
            !r) {
            return r;
        }
        if (cfg.reconnect_max_delay_ms < cfg.reconnect_min_delay_ms) {
            return unexpected(ConfigError::bad_value("mqtt.reconnect.max_delay_ms",
                                                     std::to_string(cfg.reconnect_max_delay_ms)));
        }
    }
    // Read only when tls is a map; a scalar tls value is ignored.
    if (const YamlNode* tls = map_at(node, "tls")) {
        copy_bool(*tls, "enabled", cfg.tls_enabled);
        copy_scalar(*tls, "ca_file", cfg.tls_ca_file);
        copy_scalar(*tls, "client_cert_file", cfg.tls_client_cert_file);
        copy_scalar(*tls, "client_key_file", cfg.tls_client_key_file);
        copy_scalar(*tls, "server_name", cfg.tls_server_name);
    }
    return {};
}

// A route whose DDS name or partition refers to captures is a template: its MQTT topic must be
// a well-formed filter with that many wildcards, and an outbound one must name every capture in
// its DDS name, since samples are mapped back from the name of the topic they come from.
// Routes without references are left as they were written.
Result<void, ConfigError> check_template(const TopicConfig& route, std::string_view list,
                                         bool automatic) {
    // A non-automatic route with no references in its DDS name or partition skips every check
    // below; an automatic route is checked even without references.
    if (!automatic && !has_references(route.dds_name) && !has_references(route.dds_partition)) {
        return {};
    }
    // Errors are named by list and field, such as auto_routes[].dds_name, with the value and the
    // reason following in parentheses.
    auto bad = [&](std::string_view field, const std::string& value, const std::string& why) {
        return unexpected(ConfigError::bad_value(std::string(list) + "[]." + std::string(field),
                                                  value + " (" + why + ")"));
    };
    if (auto fault = filter_fault(route.mqtt_topic)) {
        return bad("mqtt_topic", route.mqtt_topic, *fault);
    }
    // Both patterns are checked against the number of wildcards in the filter, after the filter
    // itself is validated.
    const std::size_t captures = wildcard_count(route.mqtt_topic);
    if (auto fault = pattern_fault(route.dds_name, captures)) {
        return bad("dds_name", route.dds_name, *fault);
    }
    if (auto fault = pattern_fault(route.dds_partition, captures)) {
        return bad("dds_partition", route.dds_partition, *fault);
    }
    // An automatic route is found from the DDS side in either direction: the name of a topic
    // discovery reports gives its MQTT topic.
    const bool out = automatic || route.direction == "out" || route.direction == "bidir";
    if (automatic && has_references(route.dds_partition)) {
        return bad("dds_partition", route.dds_partition,
                   "an automatic route takes no captures in its partition");
    }
    if (automatic && !route.partition_property.empty()) {
        return bad("metadata.partition_property", route.partition_property,
                   "an automatic route writes to the partitions its DDS readers ask for");
    }
    // Only routes towards MQTT must keep references out of the partition and cover every capture
    // in the DDS name; a non-automatic route with direction in skips this, so it may use fewer
    // captures or place them in its partition.
    if (out && (has_references(route.dds_partition) || !references_all(route.dds_name, captures))) {
        return bad("dds_name", route.dds_name,
                   "a route towards MQTT must name every wildcard of " + route.mqtt_topic +
                       " in its DDS name, and only there");
    }
    return {};
}

// Reads one list item in a fixed order: plain fields, QoS, queue bounds, partition and key,
// metadata and lifecycle, then defaults and validation. list only prefixes field names in errors;
// automatic leaves an absent dds_type unset, checks direction strictly and tightens
// check_template.
Result<TopicConfig, ConfigError> parse_route(const YamlNode& item, std::string_view list,
                                             bool automatic) {
    TopicConfig route;
    auto field = [&](std::string_view name) { return std::string(list) + "[]." + std::string(name); };
    copy_scalar(item, "dds_name", route.dds_name);
    copy_scalar(item, "dds_type", route.dds_type);
    copy_scalar(item, "mqtt_topic", route.mqtt_topic);
    copy_scalar(item, "direction", route.direction);
    // mqtt_qos and the history depth below fall back to 0 and 10 when their text does not parse,
    // instead of failing.
    if (const std::string* s = scalar_at(item, "mqtt_qos")) {
        route.mqtt_qos = common::parse_u8(*s).value_or(0);
    }
    copy_bool(item, "retain", route.retain);
    if (const YamlNode* qos = map_at(item, "qos")) {
        copy_scalar(*qos, "reliability", route.reliability);
        copy_scalar(*qos, "durability", route.durability);
        if (const YamlNode* history = map_at(*qos, "history")) {
            if (const std::string* s = scalar_at(*history, "depth")) {
                route.history_depth = common::parse_i32(*s).value_or(10);
            }
            copy_scalar(*history, "kind", route.history_kind);
            // Compared exactly, so Keep_All or keep-last fails; an absent kind stays empty.
            if (!route.history_kind.empty() && route.history_kind != "keep_all" &&
                route.history_kind != "keep_last") {
                return unexpected(
                    ConfigError::bad_value(field("qos.history.kind"), route.history_kind));
            }
        }
    }
    // Same minimums as the forwarding section, with errors named after the list, such as
    // topics[].queue.max_bytes.
    if (const YamlNode* queue = map_at(item, "queue")) {
        if (auto r = copy_number(*queue, "max_messages", route.queue_max_messages,
                                 field("queue.max_messages"), 1);
            !r) {
            return unexpected(std::move(r.error()));
        }
        if (auto r = copy_number(*queue, "max_bytes", route.queue_max_bytes,
                                 field("queue.max_bytes"), 1024);
            !r) {
            return unexpected(std::move(r.error()));
        }
    }
    copy_scalar(item, "dds_partition", route.dds_partition);
    copy_scalar(item, "key", route.key);
    // Trimmed so that ' auto ' and ' none ' compare as words; auto is folded to empty, the stored
    // default.
    route.key = std::string(trim(route.key));
    if (route.key == "auto") route.key.clear();
    if (const YamlNode* meta = map_at(item, "metadata")) {
        copy_bool(*meta, "source_properties", route.source_properties);
        copy_scalar(*meta, "content_type", route.content_type);
        copy_scalar(*meta, "partition_property", route.partition_property);
        copy_scalar(*meta, "key_property", route.key_property);
        // Either the word lifespan, which sets the flag and leaves the number unset, or a number
        // from 1 to the 32-bit maximum, read again through copy_number so bounds and error naming
        // match; 0 is BadValue.
        if (const std::string* s = scalar_at(*meta, "message_expiry_secs")) {
            if (trim(*s) == "lifespan") {
                route.expiry_from_lifespan = true;
            } else {
                std::uint32_t secs = 0;
                if (auto r = copy_number(*meta, "message_expiry_secs", secs,
                                         field("metadata.message_expiry_secs"), 1);
                    !r) {
                    return unexpected(std::move(r.error()));
                }
                route.message_expiry_secs = secs;
            }
        }
    }
    if (const YamlNode* lifecycle = map_at(item, "lifecycle")) {
        copy_bool(*lifecycle, "clear_retained", route.clear_retained);
    }
    // Checked only after the optional sections, so an error in one of them is reported before a
    // missing name.
    if (route.dds_name.empty()) return unexpected(ConfigError::missing_field(field("dds_name")));
    // member says whether the current comma-separated piece has a word character yet, so a leading
    // comma, two commas in a row or a trailing comma fail: id and id, site pass, while ,id,
    // id,,site and id, fail, as does any other byte such as '-'.
    if (!route.key.empty() && route.key != "none") {
        // Key members: identifiers separated by commas (and blanks).
        bool member = false;
        for (const char ch : route.key) {
            const bool word = std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '_' ||
                              ch == '.' || ch == '[' || ch == ']';
            if (word) {
                member = true;
            } else if (ch == ',') {
                if (!member) return unexpected(ConfigError::bad_value(field("key"), route.key));
                member = false;
            } else if (ch != ' ' && ch != '\t') {
                return unexpected(ConfigError::bad_value(field("key"), route.key));
            }
        }
        if (!member) return unexpected(ConfigError::bad_value(field("key"), route.key));
    }
    if (route.key == "none" && !route.key_property.empty()) {
        return unexpected(ConfigError::bad_value(
            field("metadata.key_property"),
            route.key_property + " (names an instance key, but the route says key: none)"));
    }
    // An automatic route takes the type discovery reports, unless one is set.
    if (route.dds_type.empty() && !automatic) route.dds_type = route.dds_name;
    // Example: Robot.Pose with no mqtt_topic gives robot_pose, as '.' is not kept.
    if (route.mqtt_topic.empty()) route.mqtt_topic = default_mqtt_slug(route.dds_name);
    // Only automatic routes have their direction checked; a plain route keeps any text, and
    // check_template treats anything but out or bidir as not towards MQTT.
    if (automatic && route.direction != "in" && route.direction != "out" &&
        route.direction != "bidir") {
        return unexpected(ConfigError::bad_value(field("direction"), route.direction));
    }
    // Runs last so the filter it checks includes an mqtt_topic derived from the DDS name.
    if (auto bad = check_template(route, list, automatic); !bad) {
        return unexpected(std::move(bad.error()));
    }
    return route;
}

// Non-map items are skipped; routes are appended in file order, and the first bad one fails the
// load with its error.
Result<void, ConfigError> apply_topics(const YamlNode& node, DaemonConfig& cfg) {
    const YamlNode::Seq* items = node.as_seq();
    if (items == nullptr) return {};
    for (const YamlNode& item : *items) {
        if (item.kind() != YamlNode::Kind::Map) continue;
        auto route = parse_route(item, "topics", false);
        if (!route) return unexpected(std::move(route.error()));
        cfg.topics.push_back(std::move(*route));
    }
    return {};
}

Result<void, ConfigError> apply_auto_routes(const YamlNode& node, DaemonConfig& cfg) {
    const YamlNode::Seq* items = node.as_seq();
    if (items == nullptr) return {};
    for (const YamlNode& item : *items) {
        if (item.kind() != YamlNode::Kind::Map) continue;
        auto route = parse_route(item, "auto_routes", true);
        if (!route) return unexpected(std::move(route.error()));
        cfg.auto_routes.push_back(std::move(*route));
    }
    return {};
}


// The root keys the daemon reads. The root map is visited in the byte order of its keys, so
// when several keys are wrong the first of them in that order is the one reported.
struct RootKey {
    std::string_view name;
    Apply apply;
};
// Each root key is matched by a linear scan, so the table's own order is not significant; root
// keys not listed are ignored without error.
constexpr std::array<RootKey, 11> ROOT_KEYS = {{
    {"acl", apply_acl},
    {"auth", apply_auth},
    {"auto_routes", apply_auto_routes},
    {"dds_graph", apply_dds_graph},
    {"domain", apply_domain},
    {"forwarding", apply_forwarding},
    {"log_level", apply_log_level},
    {"metrics", apply_metrics},
    {"mqtt", apply_mqtt},
    {"scale_out", apply_scale_out},
    {"topics", apply_topics},
}};

// Reads in 64 KiB chunks until read returns 0, retrying reads interrupted by a signal; any other
// failure closes the descriptor and becomes an Io error with the system's message, errno being
// saved before close can change it. O_CLOEXEC keeps the descriptor out of spawned programs.
Result<std::string, ConfigError> read_file(const std::string& path) {
    auto system_error = [](int err) {
        return unexpected(ConfigError::io(std::generic_category().message(err)));
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return system_error(errno);
    std::string text;
    std::array<char, 65536> chunk;
    while (true) {
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return system_error(err);
        }
        if (n == 0) break;
        text.append(chunk.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

DaemonConfig DaemonConfig::default_for_dev() {
    return DaemonConfig{};
}

Result<DaemonConfig, ConfigError> DaemonConfig::load_from_file(const std::string& path) {
    auto text = read_file(path);
    if (!text) return unexpected(std::move(text.error()));
    // UTF-8 is checked on the raw file, before expansion; load_from_str does not repeat this
    // check.
    if (!common::is_valid_utf8(*text)) {
        return unexpected(ConfigError::io("stream did not contain valid UTF-8"));
    }
    return load_from_str(*text);
}

Result<DaemonConfig, ConfigError> DaemonConfig::load_from_str(std::string_view text) {
    auto root = yaml::parse(yaml::expand_env_vars(text));
    if (!root) return unexpected(std::move(root.error()));
    // Sections override only what they set, and cfg is returned only if every recognised key
    // applied.
    DaemonConfig cfg = default_for_dev();
    for (const auto& [key, node] : *root->as_map()) {
        for (const RootKey& known : ROOT_KEYS) {
            if (known.name != key) continue;
            auto applied = known.apply(node, cfg);
            if (!applied) return unexpected(std::move(applied.error()));
        }
    }
    return cfg;
}

bool parse_bool(std::string_view text) {
    // Example: ' YES ' trims and lowers to yes and is true; on, y and TRUE1 are false.
    const std::string t = common::ascii_lower(trim(text));
    return t == "1" || t == "yes" || t == "true";
}

std::string default_mqtt_slug(std::string_view name) {
    const std::string lower = common::ascii_lower(name);
    std::string slug;
    slug.reserve(lower.size());
    for (std::size_t i = 0; i < lower.size(); ++i) {
        const char c = lower[i];
        // A pair of colons is consumed together by skipping the second, while a lone ':' becomes
        // '_': a:::b gives a/_b. Non-ASCII bytes each become '_', so a two-byte letter yields two
        // underscores.
        if (c == ':' && i + 1 < lower.size() && lower[i + 1] == ':') {
            slug += '/';
            ++i;
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
                   c == '_') {
            slug += c;
        } else {
            slug += '_';
        }
    }
    return slug;
}

Result<BrokerAddress, ConfigError> parse_broker_url(std::string_view url) {
    const std::size_t sep = url.find("://");
    if (sep == std::string_view::npos) {
        return unexpected(ConfigError::bad_value("broker_url", std::string(url)));
    }
    const std::string_view scheme = url.substr(0, sep);
    BrokerAddress address;
    if (scheme == "mqtt") {
        address.port = 1883;
    } else if (scheme == "mqtts") {
        address.port = 8883;
        address.tls = true;
    } else {
        return unexpected(ConfigError::bad_value("broker_url.scheme", std::string(scheme)));
    }
    const std::string_view rest = url.substr(sep + 3);
    const std::size_t colon = rest.find(':');
    address.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
        const std::string_view port_text = rest.substr(colon + 1);
        auto port = common::parse_u16(port_text);
        if (!port) {
            return unexpected(ConfigError::bad_value("broker_url.port", std::string(port_text)));
        }
        address.port = *port;
    }
    return address;
}

}  // namespace halvora::config
