/*
 * Maps an entity id to a key kind and a route's key setting to a rule. It then combines that rule
 * with the kinds already served and the peers' kinds to decide which kinds to serve, or reports a
 * stated kind that no peer shares.
 */
#include "bridge/endpoint_kinds.hpp"

namespace halvora::bridge {

std::optional<KeyKind> key_kind_of(const rtps::EntityId& id) {
    const auto keyed = id.user_keyed();
    if (!keyed) return std::nullopt;
    return *keyed ? KeyKind::Keyed : KeyKind::Keyless;
}

KeyRule key_rule(const config::TopicConfig& route) {
    // An empty key follows peers, "none" means keyless, and any other value means keyed.
    if (route.key.empty()) return KeyRule::FollowPeers;
    if (route.key == "none") return KeyRule::Keyless;
    return KeyRule::Keyed;
}

KeyKinds kinds_to_serve(KeyRule rule, KeyKinds serving, KeyKinds peers) {
    KeyKinds out = serving;
    switch (rule) {
        case KeyRule::Keyless:
            out.add(KeyKind::Keyless);
            return out;
        case KeyRule::Keyed:
            out.add(KeyKind::Keyed);
            return out;
        case KeyRule::FollowPeers:
            break;
    }
    // Following peers adds each peer kind to what is served. For example, serving keyless with
    // only keyed peers gives both. With no peers and nothing served, the result is keyless.
    if (peers.keyless) out.add(KeyKind::Keyless);
    if (peers.keyed) out.add(KeyKind::Keyed);
    if (out.empty()) out.add(KeyKind::Keyless);
    return out;
}

bool stated_kind_unshared(KeyRule rule, KeyKinds peers) {
    // False when there are no peers or some peer has the stated kind.
    if (rule == KeyRule::Keyless) return peers.keyed && !peers.keyless;
    if (rule == KeyRule::Keyed) return peers.keyless && !peers.keyed;
    return false;
}

}  // namespace halvora::bridge
