// Which key kinds of endpoint a route needs for the peers it meets.

#include "bridge/endpoint_kinds.hpp"

#include <gtest/gtest.h>

namespace halvora::bridge {
namespace {

// Builds the pair in the order keyless, keyed.
KeyKinds kinds(bool keyless, bool keyed) { return KeyKinds{keyless, keyed}; }

TEST(EndpointKinds, EntityKindsTellTheKeyKind) {
    // Only the kind byte varies. 0xC2 gives no key kind although its low bits equal 0x02 (keyed),
    // so the whole byte decides.
    const auto id = [](std::uint8_t kind) { return rtps::EntityId{{0, 0, 1}, kind}; };
    EXPECT_EQ(key_kind_of(id(0x02)), KeyKind::Keyed);
    EXPECT_EQ(key_kind_of(id(0x07)), KeyKind::Keyed);
    EXPECT_EQ(key_kind_of(id(0x03)), KeyKind::Keyless);
    EXPECT_EQ(key_kind_of(id(0x04)), KeyKind::Keyless);
    EXPECT_EQ(key_kind_of(id(0xC2)), std::nullopt);
    EXPECT_EQ(key_kind_of(id(0x00)), std::nullopt);
}

TEST(EndpointKinds, RoutesServeThePeersKindsAndNeverDropOne) {
    struct Case {
        const char* name;
        const char* key;  // the route's key:
        KeyKinds serving, peers;
        KeyKinds expected;
        bool unshared;
    };
    // An empty key states no rule. The kinds served then follow the peers, default to keyless when
    // nothing is known, and never lose a kind already served. A stated key ("none" or a field
    // list) fixes one kind, and unshared is true only when peers are known and none of them has
    // that kind.
    const Case cases[] = {
        {"nothing known: keyless", "", kinds(false, false), kinds(false, false),
         kinds(true, false), false},
        {"keyed peers", "", kinds(false, false), kinds(false, true),
         kinds(false, true), false},
        {"a keyed peer comes to a keyless route: both", "", kinds(true, false), kinds(false, true),
         kinds(true, true), false},
        {"both kinds on the topic", "", kinds(false, false), kinds(true, true),
         kinds(true, true), false},
        {"peers gone: what is served stays", "", kinds(true, true), kinds(false, false),
         kinds(true, true), false},
        {"stated keyless, keyed peers", "none", kinds(false, false), kinds(false, true),
         kinds(true, false), true},
        {"stated keyless, keyless peers", "none", kinds(false, false), kinds(true, false),
         kinds(true, false), false},
        {"stated keyed, keyless peers", "id", kinds(false, false), kinds(true, false),
         kinds(false, true), true},
        {"stated keyed, both kinds", "id, site", kinds(false, false), kinds(true, true),
         kinds(false, true), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config::TopicConfig route;
        route.key = c.key;
        // The key string is parsed into the rule: "none" gives keyless, and a field list such as
        // "id, site" gives keyed.
        const KeyRule rule = key_rule(route);
        EXPECT_EQ(kinds_to_serve(rule, c.serving, c.peers), c.expected);
        EXPECT_EQ(stated_kind_unshared(rule, c.peers), c.unshared);
    }
}

}  // namespace
}  // namespace halvora::bridge
