#pragma once
// DDS side: the hooks by which a DDS-Security stack plugs into the participant runtime (not the
// broker side's TLS and ACLs, which live in bridge_security).
//
// Installing a DDS-Security stack in the runtime. This program ships none: the runtime's own
// part is the secure builtin endpoints (the stateless message endpoints that carry the
// authentication handshake, the volatile secure message endpoints that carry the key exchange,
// and the secure SEDP endpoints), which a stack drives through the hooks below.
//
// With a stack installed the runtime announces those endpoints in SPDP, matches the ones peers
// announce, routes their traffic to them and keeps them going from its tick. Without one it
// announces none of them, matches none of a peer's, and drops (and counts) whatever arrives for
// them: a peer cannot make an unsecured participant take part in a handshake.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/bytes.hpp"
#include "dds_security/auth_plugin.hpp"
#include "dds_security/generic_message.hpp"
#include "dds_security/stateless_reader.hpp"

namespace halvora::dcps {

struct SecurityStack {
    // Runs the authentication handshake: asked for a request token for every participant that
    // announces an identity token (again whenever a handshake failed to start), and given every
    // handshake message addressed to this participant. Called on runtime threads with the lock
    // of the secure endpoints held, one call at a time: it must not call back into the runtime.
    // Required.
    std::shared_ptr<dds_security::AuthenticationPlugin> authentication;
    // Our identity token (an encoded DataHolder), announced in SPDP so that peers begin a
    // handshake with us. None: nothing announced.
    std::optional<common::Bytes> identity_token;
    // Receives each message the volatile secure reader delivers (a key exchange) that is
    // addressed to this participant or to nobody in particular, in order, on a runtime receive
    // thread with no runtime lock held but the one that keeps these messages in order: it may
    // write an answer. Unset: messages are counted
    // and dropped.
    std::function<void(const dds_security::ReceivedMessage&)> on_volatile_message;
};

// What the secure builtin endpoints did. Counters saturate.
struct SecurityStatus {
    bool installed = false;
    // Submessages for the secure message endpoints that arrived with no stack installed.
    std::uint64_t ignored_submessages = 0;
    // Complete handshake messages received (repeats included), and volatile secure messages
    // delivered to this participant.
    std::uint64_t handshake_messages = 0;
    std::uint64_t volatile_messages = 0;
    // Complete samples the generic message decoder refused.
    std::uint64_t malformed = 0;
    // Handshakes the plugin refused to begin or to continue, answers that could not be written.
    std::uint64_t failures = 0;
    // Repeated handshake messages (the plugin is not asked again).
    std::uint64_t duplicates = 0;
    // Peers whose stateless and volatile secure endpoints are matched.
    std::size_t stateless_peers = 0;
    std::size_t volatile_peers = 0;
};

}  // namespace halvora::dcps
