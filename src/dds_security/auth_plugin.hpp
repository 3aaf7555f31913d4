#pragma once
// The hook through which an installed security stack takes part in authentication. The secure
// builtin endpoints own the wire side (discovery of the peers' endpoints, messages, resends,
// limits); an implementation of this interface owns the cryptography: identities, certificates,
// handshake tokens and shared secrets. This program ships no implementation; without one the
// endpoints start no handshake and answer none.
//
// The stack calls the plugin with its owner's lock held and never from two threads at once.

#include <optional>
#include <string>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "dds_security/generic_message.hpp"
#include "rtps/types.hpp"

namespace halvora::dds_security {

struct HandshakeRequest {
    rtps::Guid local_participant;
    rtps::Guid remote_participant;
    // The peer's recorded vendor id is 01 03 (OpenDDS), whose handshake needs a few quirks.
    bool peer_is_opendds = false;
};

// What a received handshake message led to.
struct HandshakeStep {
    // The handshake token to answer with (an encoded DataHolder), if any.
    std::optional<common::Bytes> reply_token;
    // The handshake with this peer is complete on our side: nothing more is resent.
    bool completed = false;
};

class AuthenticationPlugin {
  public:
    virtual ~AuthenticationPlugin() = default;

    // The token of a handshake request to `request.remote_participant`, as an encoded
    // DataHolder. An error is the plugin's own text.
    virtual Result<common::Bytes, std::string> begin_handshake_request(
        const HandshakeRequest& request) = 0;

    // A handshake message from `remote_participant` addressed to us. An error (a bad
    // signature, an unknown peer) leaves the handshake where it was.
    virtual Result<HandshakeStep, std::string> process_handshake(
        const rtps::Guid& remote_participant, const ParticipantGenericMessage& message) = 0;
};

}  // namespace halvora::dds_security
