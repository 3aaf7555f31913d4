/*
 * Turns a configured route plus facts about one message into the extra decisions the bridge server
 * acts on. For outbound samples it builds the MQTT 5 publish properties and the MQTT topic, and
 * decides which bridge of a scale-out group forwards a DDS topic. For inbound messages it works
 * out the instance key and the DDS topic and partition. Every function is a pure computation over
 * its arguments and shares no state, so they can be called in any order.
 */
#include "bridge/route_extras.hpp"

#include <algorithm>
#include <cstdio>

#include "common/fnv.hpp"
#include "common/hex.hpp"
#include "config/topic_template.hpp"
#include "rtps/wire_time.hpp"

namespace halvora::bridge {
namespace {

// Collapses a wire timestamp into signed nanoseconds so that lifespan and source-time arithmetic
// is plain int64 math.
std::int64_t to_ns(const rtps::Time& t) {
    return rtps::to_nanos(t).count();
}

}  // namespace

bool wants_properties(const config::TopicConfig& route, std::string_view group) {
    // True when the route sets any input that outbound_properties turns into a property; a plain
    // route with no group gives false.
    return route.source_properties || !route.content_type.empty() ||
           route.message_expiry_secs.has_value() || route.expiry_from_lifespan || !group.empty();
}

std::optional<mqtt::PublishProperties> outbound_properties(const config::TopicConfig& route,
                                                           const SampleFacts& sample,
                                                           std::chrono::nanoseconds now,
                                                           std::string_view group) {
    mqtt::PublishProperties p;
    if (route.expiry_from_lifespan && sample.lifespan) {
        // The lifespan counts from the source timestamp (DDS 2.2.3.16); without one, from now.
        const std::int64_t born =
            sample.source_timestamp ? to_ns(*sample.source_timestamp) : now.count();
        // Nanoseconds of lifespan left at `now`: born at 10 s, lifespan 3 s, now 12.5 s gives 0.5
        // s left.
        const std::int64_t left = born + sample.lifespan->count() - now.count();
        // An expired sample yields nullopt, which the header defines as "do not publish", not as
        // "publish without expiry".
        if (left <= 0) return std::nullopt;
        // Ceiling division to whole seconds: 500,000,000 ns becomes 1 and 1,000,000,001 ns becomes
        // 2, so the interval is never shorter than the time left.
        const std::int64_t secs = (left + 999'999'999) / 1'000'000'000;
        // Clamped so a very long lifespan saturates at the largest 32-bit interval instead of
        // wrapping.
        p.message_expiry_secs =
            static_cast<std::uint32_t>(std::min<std::int64_t>(secs, 0xFFFFFFFF));
    } else if (route.message_expiry_secs) {
        // Also reached with expiry_from_lifespan when the sample has no lifespan, so the fixed
        // interval is then the fallback.
        p.message_expiry_secs = *route.message_expiry_secs;
    }
    p.content_type = route.content_type;
    if (route.source_properties) {
        const auto guid = sample.writer.to_bytes();
        p.user.emplace_back("dds-writer", common::to_hex(guid));
        p.user.emplace_back("dds-sequence", std::to_string(sample.sequence_number));
        if (sample.source_timestamp) {
            const std::int64_t ns = to_ns(*sample.source_timestamp);
            char text[32];
            // Whole seconds, a dot, then zero-padded nanoseconds: 12,000,000,005 ns prints
            // "12.000000005".
            std::snprintf(text, sizeof text, "%lld.%09lld",
                          static_cast<long long>(ns / 1'000'000'000),
                          static_cast<long long>(ns % 1'000'000'000));
            p.user.emplace_back("dds-source-time", text);
        }
        if (sample.key_hash) p.user.emplace_back("dds-key", common::to_hex(*sample.key_hash));
    }
    // Appended whether or not source_properties is on, so grouped bridges always mark their
    // publishes.
    if (!group.empty()) p.user.emplace_back(std::string(GROUP_PROPERTY), std::string(group));
    return p;
}

// Three outcomes: no key (no key_property, no properties, or property absent), malformed (not hex
// or wrong decoded length), or the decoded bytes copied into the key.
InboundKey inbound_key(const config::TopicConfig& route, const mqtt::PublishProperties* props) {
    InboundKey k;
    if (route.key_property.empty() || props == nullptr) return k;
    const auto text = props->user_property(route.key_property);
    if (!text) return k;
    const auto bytes = common::from_hex(*text);
    // The length is checked against a default KeyHash, so valid hex of any other length still
    // counts as malformed.
    if (!bytes || bytes->size() != rtps::KeyHash{}.size()) {
        k.malformed = true;
        return k;
    }
    k.key.emplace();
    std::copy(bytes->begin(), bytes->end(), k.key->begin());
    return k;
}

bool per_target_writers(const config::TopicConfig& route) {
    // A reference in the name or partition, or a partition read from a property, can change the
    // target per message, so one fixed writer cannot serve the route.
    return config::has_references(route.dds_name) || config::has_references(route.dds_partition) ||
           !route.partition_property.empty();
}

std::optional<InboundTarget> inbound_target(const config::TopicConfig& route,
                                            std::string_view topic,
                                            const mqtt::PublishProperties* props) {
    // Starts from the route's literal names, which are used unchanged when neither contains
    // references.
    InboundTarget t{route.dds_name, route.dds_partition};
    if (config::has_references(route.dds_name) || config::has_references(route.dds_partition)) {
        // Captures come from the concrete topic against the route's MQTT filter; when none come
        // back the message has no target.
        const auto caps = config::capture(route.mqtt_topic, topic);
        if (!caps) return std::nullopt;
        auto name = config::substitute(route.dds_name, *caps);
        // An empty partition template stays empty (the default partition) instead of being
        // substituted, so only a real template can fail here.
        auto partition = route.dds_partition.empty()
                             ? std::optional<std::string>(std::string())
                             : config::substitute(route.dds_partition, *caps);
        if (!name || !partition) return std::nullopt;
        t.dds_name = std::move(*name);
        t.partition = std::move(*partition);
    }
    // Applied after substitution, so a present property overrides a templated partition; without
    // it the earlier partition stands.
    if (!route.partition_property.empty() && props != nullptr) {
        if (auto chosen = props->user_property(route.partition_property)) t.partition = *chosen;
    }
    return t;
}

std::optional<std::string> outbound_topic(const config::TopicConfig& route,
                                          std::string_view dds_topic) {
    // The filter's wildcard count is passed to capture_name so the captures taken from the name
    // line up with the wildcards render_topic fills.
    const std::size_t n = config::wildcard_count(route.mqtt_topic);
    const auto caps = config::capture_name(route.dds_name, dds_topic, n);
    if (!caps) return std::nullopt;
    return config::render_topic(route.mqtt_topic, *caps);
}

bool owns_outbound(std::string_view dds_name, std::uint32_t instance, std::uint32_t instances) {
    // With zero or one instance every topic is owned, which also keeps the modulo below from
    // dividing by zero.
    if (instances <= 1) return true;
    // The remainder lies in 0..instances-1, so an instance index at or above `instances` owns
    // nothing.
    return common::fnv1a64(dds_name) % instances == instance;
}

std::string subscription_filter(std::string_view group, const std::string& filter) {
    if (group.empty()) return filter;
    // Example: group "g" and filter "a/+" give "$share/g/a/+", the MQTT 5 shared-subscription
    // form.
    return "$share/" + std::string(group) + "/" + filter;
}

}  // namespace halvora::bridge
