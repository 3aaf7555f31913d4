#pragma once
// Which DDS endpoints a route needs to meet the peers on its topic.
//
// Cyclone DDS, Fast DDS and the ROS 2 middlewares match a writer and a reader only when both are
// keyed or both are keyless, as the entity kind in their GUIDs says (02/07 keyed, 03/04 not).
// Most topics, and every ROS 2 topic, are keyless. So a route takes the kind of the peers it
// finds: keyless while nothing is known, the other kind too once a peer of it appears (a topic
// may have both), or what the route states. Likewise an inbound writer labels its samples with a
// representation the reader it goes to accepts.
//
// Pure: the bridge feeds it what discovery told and acts on the answer.

#include <cstdint>
#include <optional>
#include <vector>

#include "config/config.hpp"
#include "rtps/types.hpp"

namespace halvora::bridge {

enum class KeyKind : std::uint8_t { Keyless, Keyed };

// The key kind of a user endpoint; nullopt for builtin and unknown entity kinds.
std::optional<KeyKind> key_kind_of(const rtps::EntityId& id);

// What a route says of its key (`key:`): follow the peers, or a stated kind.
enum class KeyRule : std::uint8_t { FollowPeers, Keyless, Keyed };
KeyRule key_rule(const config::TopicConfig& route);

struct KeyKinds {
    bool keyless = false;
    bool keyed = false;

    bool has(KeyKind k) const { return k == KeyKind::Keyed ? keyed : keyless; }
    void add(KeyKind k) { (k == KeyKind::Keyed ? keyed : keyless) = true; }
    bool empty() const { return !keyless && !keyed; }
    friend bool operator==(const KeyKinds&, const KeyKinds&) = default;
};

// The kinds a route's endpoints are to have, given those it has (`serving`) and the kinds of the
// remote endpoints on its topic (`peers`); keyless when nothing is known. Never fewer than it
// serves: an endpoint removed would drop its matches and what they have in flight.
KeyKinds kinds_to_serve(KeyRule rule, KeyKinds serving, KeyKinds peers);

// A stated kind that peers exist for, none of them of that kind: they will never match.
bool stated_kind_unshared(KeyRule rule, KeyKinds peers);

// What the bridge's DDS writers offer: XCDR1 first, the representation every reader accepts
// (Fast DDS 2.x and ROS 2 readers announce none, which means XCDR1 alone, and the bodies MQTT
// carries are mostly XCDR1, as Cyclone DDS, Fast DDS and ROS 2 write them), then XCDR2 for a
// reader that takes only that. The runtime picks, per reader, the first the reader accepts.
inline const std::vector<std::int16_t>& writer_offer() {
    static const std::vector<std::int16_t> offer{0, 2};
    return offer;
}

}  // namespace halvora::bridge
