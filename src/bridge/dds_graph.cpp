/*
 * Turns builtin-topic samples into retained MQTT graph messages and renders their JSON bodies.
 * Each handler builds an MQTT topic from the sample's key hash. A departure or an off-topic
 * endpoint goes through gone(), which yields an empty payload. Otherwise the handler decodes the
 * body, records the topic in published_ and returns the JSON. published_ is the state every
 * handler, gone() and clear_all() share: only topics recorded there are ever cleared.
 */
#include "bridge/dds_graph.hpp"

#include <cstdio>

#include "bridge/route_plan.hpp"
#include "common/hex.hpp"
#include "common/json.hpp"

namespace halvora::bridge {
namespace {

// Appends "name":"value" with the value JSON-escaped. The name is written unescaped, so callers
// pass only plain literal keys.
void text_field(std::string& out, const char* name, std::string_view value) {
    out += '"';
    out += name;
    out += "\":\"";
    common::json_escape_into(out, value);
    out += '"';
}

// Seconds as a JSON number with the nanoseconds kept (0.5, 2.25, 1); null when infinite.
std::string seconds(const dcps::BuiltinDuration& d) {
    // An infinite duration has no finite number of seconds, so it renders as JSON null.
    if (d.is_infinite()) return "null";
    char buf[32];
    // Nine nanosecond digits keep the fraction exact, then trailing zeros are stripped. 2 s
    // 250000000 ns prints "2.250000000" and ends as "2.25". 10 s 0 ns ends as "10", because
    // stripping stops at the dot, which then goes too.
    std::snprintf(buf, sizeof buf, "%d.%09u", d.seconds, d.nanoseconds);
    std::string s = buf;
    while (s.back() == '0')
        s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
}

// Any kind other than Reliable is reported as best_effort.
const char* reliability_text(rtps::ReliabilityKind k) {
    return k == rtps::ReliabilityKind::Reliable ? "reliable" : "best_effort";
}

// Any kind other than Exclusive is reported as shared.
const char* ownership_text(rtps::OwnershipKind k) {
    return k == rtps::OwnershipKind::Exclusive ? "exclusive" : "shared";
}

// Shared by publications and subscriptions, with keys in a fixed order. The requires-checks add
// ownership_strength and lifespan only for record types that have those members.
template <class Record>
std::string endpoint_json(const Record& e) {
    std::string out = "{";
    text_field(out, "guid", rtps::to_hex(e.key));
    out += ',';
    text_field(out, "participant", rtps::to_hex(e.participant_key.prefix));
    out += ',';
    text_field(out, "topic", e.topic_name);
    out += ',';
    text_field(out, "type", e.type_name);
    out += ',';
    text_field(out, "reliability", reliability_text(e.reliability));
    out += ',';
    text_field(out, "durability", durability_text(e.durability));
    out += ',';
    text_field(out, "ownership", ownership_text(e.ownership));
    if constexpr (requires { e.ownership_strength; }) {
        out += ",\"ownership_strength\":" + std::to_string(e.ownership_strength);
    }
    out += ",\"liveliness_lease\":" + seconds(e.liveliness_lease);
    out += ",\"deadline\":" + seconds(e.deadline);
    if constexpr (requires { e.lifespan; }) out += ",\"lifespan\":" + seconds(e.lifespan);
    out += ",\"partitions\":[";
    // Commas go only between items, so an empty partition list gives [].
    for (std::size_t i = 0; i < e.partitions.size(); ++i) {
        if (i != 0) out += ',';
        out += '"';
        common::json_escape_into(out, e.partitions[i]);
        out += '"';
    }
    out += "]}";
    return out;
}

}  // namespace

// An unknown vendor is written as JSON null rather than a string. user_data is hex-encoded so
// arbitrary bytes fit in a JSON string.
std::string participant_json(const dcps::ParticipantBuiltinTopicData& p,
                             const std::optional<std::string>& vendor) {
    std::string out = "{";
    text_field(out, "guid", rtps::to_hex(p.key.prefix));
    out += ",\"vendor\":";
    if (vendor) {
        out += '"';
        common::json_escape_into(out, *vendor);
        out += '"';
    } else {
        out += "null";
    }
    out += ',';
    text_field(out, "user_data", common::to_hex(p.user_data));
    out += '}';
    return out;
}

std::string publication_json(const dcps::PublicationBuiltinTopicData& w) {
    return endpoint_json(w);
}

std::string subscription_json(const dcps::SubscriptionBuiltinTopicData& r) {
    return endpoint_json(r);
}

DdsGraph::DdsGraph(std::string prefix, std::set<std::string> bridged_topics, VendorLookup vendor_of)
    : prefix_(std::move(prefix)),
      bridged_(std::move(bridged_topics)),
      vendor_of_(std::move(vendor_of)) {}

// A clearing message is returned only when the topic was published. An erase count of 0 means
// nothing of ours is retained there, so no empty message is sent.
std::optional<GraphMessage> DdsGraph::gone(const std::string& topic) {
    if (published_.erase(topic) == 0) return std::nullopt;
    return GraphMessage{topic, {}};
}

std::optional<GraphMessage> DdsGraph::on_participant(const dcps::UserSample& s) {
    // Without a key hash there is no GUID to name the topic, so the sample is ignored.
    if (!s.key_hash) return std::nullopt;
    const rtps::Guid key = rtps::Guid::from_bytes(*s.key_hash);
    // Participants are named by GUID prefix alone, while writers and readers use the full GUID.
    const std::string topic = prefix_ + "/participants/" + rtps::to_hex(key.prefix);
    // The departure is checked before decoding, so a lifecycle sample's body is never decoded.
    if (s.kind == dcps::UserSample::Kind::Lifecycle) return gone(topic);
    auto p = dcps::ParticipantBuiltinTopicData::decode(s.body());
    if (!p) return std::nullopt;
    // Recorded so that a later departure or clear_all clears it. A re-announcement leaves the set
    // as it is and republishes the JSON.
    published_.insert(topic);
    return GraphMessage{topic,
                        participant_json(*p, vendor_of_ ? vendor_of_(key.prefix) : std::nullopt)};
}

std::optional<GraphMessage> DdsGraph::on_publication(const dcps::UserSample& s) {
    if (!s.key_hash) return std::nullopt;
    const std::string topic =
        prefix_ + "/writers/" + rtps::to_hex(rtps::Guid::from_bytes(*s.key_hash));
    if (s.kind == dcps::UserSample::Kind::Lifecycle) return gone(topic);
    auto w = dcps::PublicationBuiltinTopicData::decode(s.body());
    if (!w) return std::nullopt;
    // Announced again on another topic: what was published goes.
    if (!bridged_.contains(w->topic_name)) return gone(topic);
    published_.insert(topic);
    return GraphMessage{topic, publication_json(*w)};
}

std::optional<GraphMessage> DdsGraph::on_subscription(const dcps::UserSample& s) {
    if (!s.key_hash) return std::nullopt;
    const std::string topic =
        prefix_ + "/readers/" + rtps::to_hex(rtps::Guid::from_bytes(*s.key_hash));
    if (s.kind == dcps::UserSample::Kind::Lifecycle) return gone(topic);
    auto r = dcps::SubscriptionBuiltinTopicData::decode(s.body());
    if (!r) return std::nullopt;
    // An endpoint outside the bridged topics is cleared if it was published earlier and otherwise
    // produces nothing.
    if (!bridged_.contains(r->topic_name)) return gone(topic);
    published_.insert(topic);
    return GraphMessage{topic, subscription_json(*r)};
}

// Returns one empty message per published topic and forgets them all, so a second call returns
// nothing.
std::vector<GraphMessage> DdsGraph::clear_all() {
    std::vector<GraphMessage> out;
    for (const std::string& topic : published_)
        out.push_back(GraphMessage{topic, {}});
    published_.clear();
    return out;
}

}  // namespace halvora::bridge
