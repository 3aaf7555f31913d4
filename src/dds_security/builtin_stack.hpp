#pragma once
// The secure builtin endpoints of a participant (DDS-Security 7.4.3 to 7.4.5): the stateless
// message writer and reader that carry the authentication handshake, and the volatile secure
// message writer and reader for the key exchange, with the per-peer state that connects them
// to discovered participants and to an authentication plugin.
//
// The runtime holds one stack when a security stack is installed and none otherwise. For every
// SPDP announcement of another participant it calls note_remote_vendor and
// handle_remote_endpoints, then begin_handshake_with when the announcement carries an identity
// token; it routes submessages addressed to the four endpoints to them, calls poll from its
// tick and remove_participant when the participant leaves or its lease expires.
//
// Pure: time comes in as an argument, messages go out as return values. Thread safety:
// distinct objects safe, shared objects unsafe (the owner holds its lock).

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "common/bytes.hpp"
#include "common/time.hpp"
#include "dds_security/auth_plugin.hpp"
#include "dds_security/builtin_endpoints.hpp"
#include "dds_security/generic_message.hpp"
#include "dds_security/stack_error.hpp"
#include "dds_security/stateless_reader.hpp"
#include "dds_security/stateless_writer.hpp"
#include "rtps/datagram.hpp"
#include "rtps/message_builder.hpp"
#include "rtps/participant_data.hpp"
#include "rtps/reliable_reader.hpp"
#include "rtps/reliable_writer.hpp"
#include "rtps/types.hpp"

namespace halvora::dds_security {

// What we know of one peer's handshake.
struct PeerHandshake {
    rtps::Guid peer_participant_guid;
    // The identity of the last handshake message received from the peer.
    std::optional<MessageIdentity> last_received;
    // The last message we sent; resent every round while the handshake is open, and again when
    // the peer repeats the message it answered (our answer was lost).
    std::optional<ParticipantGenericMessage> last_sent;
    // Numbers our messages to this peer; saturates.
    std::int64_t next_sequence_number = 1;
    bool completed = false;

    // Whether a message is kept for resending (an open handshake).
    bool keeps_message() const { return last_sent.has_value() && !completed; }

    // A handshake message to the peer carrying `token` (an encoded DataHolder): class
    // "dds.sec.auth", identity (source, the counter, which then advances), the related
    // identity as given, the peer's participant as destination, no endpoint GUIDs. Errors:
    // token::decode's.
    [[nodiscard]] MessageResult<ParticipantGenericMessage> build_message(
        const rtps::Guid& source, common::ByteView token, const MessageIdentity& related);
};

struct SecurityStackConfig {
    // The local participant (entity id ENTITYID_PARTICIPANT).
    rtps::Guid local_participant_guid;
    std::size_t mtu = 1472;
    std::size_t fragment_size = 1344;
    StatelessReaderLimits stateless_limits;
    common::Duration resend_period = std::chrono::milliseconds(500);
    common::Duration heartbeat_period = std::chrono::milliseconds(100);
    rtps::VendorId vendor_id = rtps::VENDOR_ID_HALVORA;
    // Where the volatile secure writer counts: a runtime passes the set of its own registry;
    // none counts in the process-wide set.
    std::optional<telemetry::RtpsMetrics> writer_metrics;
};

// Saturating counts of handshake messages the stack did not act on.
struct StackCounters {
    std::uint64_t not_for_us = 0;      // another destination or another message class
    std::uint64_t spoofed_source = 0;  // identity names a participant other than the sender
    std::uint64_t duplicates = 0;      // the peer repeated its last message
    std::uint64_t plugin_refused = 0;  // process_handshake returned an error
    // Volatile secure messages addressed to another participant.
    std::uint64_t volatile_not_for_us = 0;
};

// What one received RTPS message brought to the four endpoints.
struct SecureInbound {
    // Submessages addressed to (or, with an unknown reader, sent by the peer of) one of them.
    std::size_t submessages = 0;
    // Complete stateless messages, in arrival order; already handed to the plugin.
    std::vector<ReceivedMessage> handshakes;
    // Messages the volatile secure reader delivered, in order, addressed to this participant
    // or to nobody in particular.
    std::vector<ReceivedMessage> volatile_messages;
    // Complete samples of either reader that the decoder refused.
    std::vector<MessageError> malformed;
    // Handshake messages the plugin refused, or whose answer could not be written.
    std::vector<StackError> failures;
    // Answers to send now.
    std::vector<rtps::OutboundDatagram> out;
};

class SecurityBuiltinStack {
  public:
    // `plugin` is not owned and may be null (then no handshake is started or answered); it
    // must outlive the stack. Errors: those of the endpoints' settings (Wire).
    [[nodiscard]] static StackResult<SecurityBuiltinStack> create(SecurityStackConfig config,
                                                                  AuthenticationPlugin* plugin);

    // Matches the peer's secure message endpoints that its builtin endpoint set announces in
    // pairs (both stateless bits, both volatile bits), at its metatraffic unicast locator, else
    // its default unicast locator, else none. The local participant is ignored.
    void handle_remote_endpoints(const rtps::ParticipantBuiltinTopicData& remote);

    // Records or replaces the peer's vendor id.
    void note_remote_vendor(const rtps::GuidPrefix& prefix, rtps::VendorId vendor);

    // Starts a handshake with the peer: resends the kept message of an open one, does nothing
    // for a completed one, or asks the plugin for a request token and sends it (kept for
    // resending). Errors: Plugin, Message for a token that is not a DataHolder,
    // HandshakeEncodeFailed when the message cannot be written.
    [[nodiscard]] StackResult<std::vector<rtps::OutboundDatagram>> begin_handshake_with(
        const rtps::ParticipantBuiltinTopicData& remote, common::Instant now);

    // Routes the submessages of a received message that concern the four endpoints (the rest
    // is left alone): DATA and DATA_FRAG for the stateless reader, or from a stateless writer
    // with the reader unknown; DATA, DATA_FRAG, GAP and HEARTBEAT for the volatile secure reader
    // (or from a volatile secure writer); ACKNACK and NACK_FRAG for the volatile secure writer.
    // Complete stateless messages go on to handle_handshake_message.
    SecureInbound handle_datagram(const rtps::ParsedDatagram& message, common::Instant now);

    // The stateless reader's input. A message comes back whole once all its fragments are in.
    [[nodiscard]] Result<std::optional<ReceivedMessage>, MessageError> handle_stateless_data(
        const rtps::Guid& writer, const rtps::DataSubmessage& data, common::Instant now);
    [[nodiscard]] Result<std::optional<ReceivedMessage>, MessageError> handle_stateless_data_frag(
        const rtps::Guid& writer, const rtps::DataFragSubmessage& frag, common::Instant now);

    // Hands a received handshake message to the plugin and sends its answer. Ignored (counted)
    // unless it is of class "dds.sec.auth", addressed to this participant (or to nobody in
    // particular) and its identity names the participant that sent it. A repeat of the last
    // message from the peer is answered again with the message that answered it, without the
    // plugin; any other repeat is only counted.
    // Without a plugin nothing happens. Errors: Plugin, Message, HandshakeEncodeFailed.
    [[nodiscard]] StackResult<std::vector<rtps::OutboundDatagram>> handle_handshake_message(
        const ReceivedMessage& received, common::Instant now);

    // The volatile secure endpoints' input; the reader's samples decoded, disposed ones left
    // out, each the message or the decoder's error.
    std::vector<MessageResult<ReceivedMessage>> handle_volatile_data(
        const rtps::Guid& writer, const rtps::DataSubmessage& data);
    std::vector<MessageResult<ReceivedMessage>> handle_volatile_data_frag(
        const rtps::Guid& writer, const rtps::DataFragSubmessage& frag, common::Instant now);
    std::vector<MessageResult<ReceivedMessage>> handle_volatile_heartbeat(
        const rtps::Guid& writer, const rtps::HeartbeatSubmessage& heartbeat, common::Instant now);
    std::vector<MessageResult<ReceivedMessage>> handle_volatile_gap(const rtps::Guid& writer,
                                                                    const rtps::GapSubmessage& gap);
    void handle_volatile_acknack(const rtps::Guid& reader, const rtps::AckNackSubmessage& acknack);
    void handle_volatile_nackfrag(const rtps::Guid& reader,
                                  const rtps::NackFragSubmessage& nackfrag);

    // Writes a message (a key exchange) on the volatile secure writer. Errors: Message, Wire.
    [[nodiscard]] StackResult<std::vector<rtps::OutboundDatagram>> write_volatile(
        const ParticipantGenericMessage& message);

    // Ticks the volatile writer and reader, drops stale partial samples and, once the resend
    // period has passed since the last round, resends every kept handshake message. The first
    // error ends the poll.
    [[nodiscard]] StackResult<std::vector<rtps::OutboundDatagram>> poll(common::Instant now);

    // Forgets the participant: its handshake, vendor id, endpoint proxies and partial samples.
    void remove_participant(const rtps::GuidPrefix& prefix);

    const rtps::Guid& local_participant_guid() const { return config_.local_participant_guid; }
    const std::map<rtps::GuidPrefix, PeerHandshake>& handshakes() const { return handshakes_; }
    const std::map<rtps::GuidPrefix, rtps::VendorId>& vendors() const { return vendors_; }
    const StatelessMessageWriter& stateless_writer() const { return stateless_writer_; }
    const StatelessMessageReader& stateless_reader() const { return stateless_reader_; }
    const rtps::ReliableWriter& volatile_writer() const { return volatile_writer_; }
    const rtps::ReliableReader& volatile_reader() const { return volatile_reader_; }
    const StackCounters& counters() const { return counters_; }

  private:
    friend struct SecureRouting;
    SecurityBuiltinStack(SecurityStackConfig config, AuthenticationPlugin* plugin,
                         StatelessMessageWriter stateless_writer,
                         rtps::ReliableWriter volatile_writer,
                         rtps::ReliableReader volatile_reader);

    [[nodiscard]] StackResult<void> send_handshake(PeerHandshake& peer, common::ByteView token,
                                                   const MessageIdentity& related,
                                                   std::vector<rtps::OutboundDatagram>& out);
    std::vector<MessageResult<ReceivedMessage>> decode_delivered(
        const std::vector<rtps::DeliveredSample>& samples);
    // Drops from the volatile writer's history what every matched reader acknowledged.
    void release_acknowledged();

    SecurityStackConfig config_;
    AuthenticationPlugin* plugin_;
    StatelessMessageWriter stateless_writer_;
    StatelessMessageReader stateless_reader_;
    rtps::ReliableWriter volatile_writer_;
    rtps::ReliableReader volatile_reader_;
    std::map<rtps::GuidPrefix, PeerHandshake> handshakes_;
    std::map<rtps::GuidPrefix, rtps::VendorId> vendors_;
    common::Instant last_resend_round_{};
    StackCounters counters_;
};

}  // namespace halvora::dds_security
