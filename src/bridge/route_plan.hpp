#pragma once
// What a configured route becomes when the bridge starts, and the checks of a configuration the
// start runs before it touches the network. The bridge and --check-config both use these, so
// what the check prints is what the start does.

#include <cstdint>
#include <memory>
#include <string>

#include "bridge/error.hpp"
#include "bridge_security/ctx.hpp"
#include "common/result.hpp"
#include "config/config.hpp"
#include "rtps/builtin_topic_data.hpp"

namespace halvora::bridge {

// One route's meaning. A route whose direction is neither "out", "in" nor "bidir" has both
// sides off and is skipped.
struct RoutePlan {
    bool out = false;  // DDS to MQTT: a DDS reader, its samples published on the MQTT topic
    bool in = false;   // MQTT to DDS: a DDS writer, the MQTT topic subscribed
    // Only "best_effort" is best effort; anything else, the empty default included, is
    // reliable, so a default route loses nothing in either direction.
    bool reliable = true;
    rtps::DurabilityKind durability = rtps::DurabilityKind::Volatile;
    // The QoS of outbound publishes and of the inbound subscription: mqtt_qos when set, else 1
    // for a reliable route and 0 for a best-effort one.
    std::uint8_t mqtt_qos = 0;
    // Outbound publishes are retained when the route says so or keeps its last samples for late
    // joiners (transient_local), so an MQTT subscriber that comes later gets the last one too.
    bool retain = false;
};

RoutePlan plan_route(const config::TopicConfig& topic);

// A durability as the configuration writes it: "volatile", "transient_local", "transient" or
// "persistent" (what --check-config and the DDS graph show).
const char* durability_text(rtps::DurabilityKind kind);

// The security context and the broker's TLS connector; Tls "security: <message>" when they
// cannot be built.
[[nodiscard]] Result<bridge_security::CtxAndConnector, BridgeError> start_security(
    const config::DaemonConfig& config);

// Where the broker is: Broker with the configuration error when broker_url does not parse, Tls
// when it is mqtts:// and no TLS connector was built (mqtt.tls.enabled is off).
[[nodiscard]] Result<config::BrokerAddress, BridgeError> start_broker(
    const config::DaemonConfig& config, const bridge_security::CtxAndConnector& security);

// The subject the bridge checks the ACL with: auth.bearer_subject, else "halvora-mqtt-bridge".
bridge_security::AuthSubject bridge_subject(const config::DaemonConfig& config);

// Whether the bridge may do `operation` (ACL_READ, ACL_WRITE) on a DDS topic. Without an ACL
// (no security context) everything is allowed.
bool bridge_allows(const std::shared_ptr<const bridge_security::Acl>& acl,
                   const bridge_security::AuthSubject& subject, std::uint8_t operation,
                   const std::string& dds_topic);

}  // namespace halvora::bridge
