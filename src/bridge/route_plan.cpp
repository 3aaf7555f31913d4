#include "bridge/route_plan.hpp"

namespace halvora::bridge {
namespace {

// Any other text, including an empty or misspelt value, falls back to volatile.
rtps::DurabilityKind durability_of(const std::string& text) {
    if (text == "transient_local") return rtps::DurabilityKind::TransientLocal;
    if (text == "transient") return rtps::DurabilityKind::Transient;
    if (text == "persistent") return rtps::DurabilityKind::Persistent;
    return rtps::DurabilityKind::Volatile;
}

}  // namespace

const char* durability_text(rtps::DurabilityKind kind) {
    switch (kind) {
        case rtps::DurabilityKind::Volatile:
            return "volatile";
        case rtps::DurabilityKind::TransientLocal:
            return "transient_local";
        case rtps::DurabilityKind::Transient:
            return "transient";
        case rtps::DurabilityKind::Persistent:
            return "persistent";
    }
    // Reached only for a value outside the four enumerators.
    return "volatile";
}

RoutePlan plan_route(const config::TopicConfig& t) {
    RoutePlan p;
    p.out = t.direction == "out" || t.direction == "bidir";
    p.in = t.direction == "in" || t.direction == "bidir";
    p.reliable = t.reliability != "best_effort";
    p.durability = durability_of(t.durability);
    // 0 counts as unset, so an explicit QoS 0 on a reliable route still becomes 1.
    p.mqtt_qos = t.mqtt_qos != 0 ? t.mqtt_qos : (p.reliable ? 1 : 0);
    // Example: transient_local durability with retain false still retains.
    p.retain = t.retain || p.durability == rtps::DurabilityKind::TransientLocal;
    return p;
}

Result<bridge_security::CtxAndConnector, BridgeError> start_security(
    const config::DaemonConfig& config) {
    auto ctx = bridge_security::ctx_from_daemon_config(config);
    if (!ctx) return unexpected(BridgeError::tls("security: " + ctx.error().message()));
    return std::move(*ctx);
}

Result<config::BrokerAddress, BridgeError> start_broker(
    const config::DaemonConfig& config, const bridge_security::CtxAndConnector& security) {
    auto broker = config::parse_broker_url(config.broker_url);
    if (!broker) return unexpected(BridgeError::broker(broker.error().message()));
    // A TLS URL with no connector built is refused here, before any connection attempt.
    if (broker->tls && !security.connector) {
        return unexpected(
            BridgeError::tls("mqtts:// scheme requires mqtt.tls.enabled=true and ca_file"));
    }
    return *broker;
}

bridge_security::AuthSubject bridge_subject(const config::DaemonConfig& config) {
    bridge_security::AuthSubject s;
    s.name = config.bearer_subject.value_or("halvora-mqtt-bridge");
    return s;
}

bool bridge_allows(const std::shared_ptr<const bridge_security::Acl>& acl,
                   const bridge_security::AuthSubject& subject, std::uint8_t operation,
                   const std::string& dds_topic) {
    // A null ACL allows everything; otherwise Acl::check decides.
    return !acl || bridge_security::Acl::check(*acl, subject, operation, dds_topic);
}

}  // namespace halvora::bridge
