/*
 * Runs the secure builtin endpoints of one participant: a stateless writer and reader for
 * authentication handshakes, and a reliable volatile writer and reader for messages after them.
 * handle_remote_endpoints matches proxies from a peer's SPDP data, and begin_handshake_with asks
 * the plugin for a request token and sends it stateless. handle_datagram routes each incoming
 * submessage through SecureRouting to the right endpoint, then passes each stateless message to
 * handle_handshake_message, which consults the plugin and answers. poll drives the reliable
 * endpoints' timers and resends each peer's last kept handshake message once per resend period.
 * The per-peer state lives in handshakes_ and vendors_, keyed by GUID prefix; remove_participant
 * drops both.
 */
#include "dds_security/builtin_stack.hpp"

#include <limits>

#include "dds_security/codec_internal.hpp"
#include "rtps/receive_dispatcher.hpp"

namespace halvora::dds_security {

namespace {

// Compared with the vendor recorded by note_remote_vendor to set peer_is_opendds in a handshake
// request.
constexpr rtps::VendorId VENDOR_ID_OPENDDS{{0x01, 0x03}};

rtps::Guid with_entity(const rtps::GuidPrefix& prefix, rtps::EntityId entity) {
    return rtps::Guid{prefix, entity};
}

// Where the peer's builtin endpoints listen: its metatraffic unicast locator, else its default
// unicast locator, else nowhere yet.
std::vector<rtps::Locator> meta_locators(const rtps::ParticipantBuiltinTopicData& p) {
    if (p.metatraffic_unicast_locator) return {*p.metatraffic_unicast_locator};
    if (p.default_unicast_locator) return {*p.default_unicast_locator};
    return {};
}

// True only when both bits are set: a set holding bit 22 but not bit 23 gives false for the
// stateless pair.
bool has_both(std::uint32_t set, std::uint32_t a, std::uint32_t b) {
    return (set & a) != 0 && (set & b) != 0;
}

}  // namespace

// The token is decoded before the sequence number is taken, so a token that fails to decode uses
// no number. The counter stops at the int64 maximum rather than overflowing to a negative value.
MessageResult<ParticipantGenericMessage> PeerHandshake::build_message(
    const rtps::Guid& source, common::ByteView token, const MessageIdentity& related) {
    auto holder = token::decode(token);
    if (!holder) return unexpected(holder.error());
    ParticipantGenericMessage m;
    m.message_identity = {source, next_sequence_number};
    if (next_sequence_number != std::numeric_limits<std::int64_t>::max()) ++next_sequence_number;
    m.related_message_identity = related;
    m.destination_participant_guid = peer_participant_guid;
    // Every message built here is a handshake; handle_handshake_message drops any other class on
    // receipt.
    m.message_class_id = std::string(GMCLASSID_SECURITY_AUTH_HANDSHAKE);
    m.message_data.push_back(std::move(*holder));
    return m;
}

// Builds the stateless writer, then the volatile writer and reader, and returns the first failure
// before any stack exists; the stateless reader is built in the constructor from the configured
// limits.
StackResult<SecurityBuiltinStack> SecurityBuiltinStack::create(SecurityStackConfig config,
                                                               AuthenticationPlugin* plugin) {
    const rtps::GuidPrefix& local = config.local_participant_guid.prefix;
    auto stateless = StatelessMessageWriter::create(
        {with_entity(local, ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_WRITER), config.mtu,
         config.fragment_size, config.vendor_id});
    if (!stateless) return unexpected(stateless.error());

    rtps::ReliableWriterConfig writer_config;
    writer_config.writer_guid =
        with_entity(local, ENTITYID_P2P_BUILTIN_PARTICIPANT_VOLATILE_SECURE_WRITER);
    // Keep-all history means nothing leaves the volatile writer on its own; release_acknowledged
    // is what trims it.
    writer_config.history_kind = rtps::HistoryKind::KeepAll;
    writer_config.heartbeat_period = config.heartbeat_period;
    writer_config.mtu = config.mtu;
    writer_config.fragment_size = config.fragment_size;
    writer_config.vendor_id = config.vendor_id;
    writer_config.metrics = config.writer_metrics;
    auto writer = rtps::ReliableWriter::create(std::move(writer_config));
    if (!writer) return unexpected(StackError::of(writer.error()));
    writer->set_info_dst(true);

    rtps::ReliableReaderConfig reader_config;
    reader_config.reader_guid =
        with_entity(local, ENTITYID_P2P_BUILTIN_PARTICIPANT_VOLATILE_SECURE_READER);
    reader_config.vendor_id = config.vendor_id;
    // Key exchange messages are generic messages too: the same cap applies to their samples.
    reader_config.assembler_limits.max_sample_size = config.stateless_limits.max_sample_size;
    // A writer may leave at most this many sequence numbers half-assembled, the same bound as on
    // the stateless reader.
    reader_config.assembler_limits.max_pending_sns = config.stateless_limits.max_pending_per_writer;
    auto reader = rtps::ReliableReader::create(std::move(reader_config));
    if (!reader) return unexpected(StackError::of(reader.error()));

    return SecurityBuiltinStack(std::move(config), plugin, std::move(*stateless),
                                std::move(*writer), std::move(*reader));
}

// The stateless reader's initializer reads config_, the member, because the parameter has already
// been moved from; this holds only while config_ is declared before stateless_reader_.
SecurityBuiltinStack::SecurityBuiltinStack(SecurityStackConfig config, AuthenticationPlugin* plugin,
                                           StatelessMessageWriter stateless_writer,
                                           rtps::ReliableWriter volatile_writer,
                                           rtps::ReliableReader volatile_reader)
    : config_(std::move(config)),
      plugin_(plugin),
      stateless_writer_(std::move(stateless_writer)),
      stateless_reader_(with_entity(config_.local_participant_guid.prefix,
                                    ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_READER),
                        config_.stateless_limits),
      volatile_writer_(std::move(volatile_writer)),
      volatile_reader_(std::move(volatile_reader)) {}

void SecurityBuiltinStack::handle_remote_endpoints(
    const rtps::ParticipantBuiltinTopicData& remote) {
    const rtps::GuidPrefix& prefix = remote.participant_guid.prefix;
    // Our own SPDP announcement comes back through discovery too; matching ourselves would have us
    // talk to our own endpoints.
    if (prefix == config_.local_participant_guid.prefix) return;
    const std::vector<rtps::Locator> locators = meta_locators(remote);
    const std::uint32_t set = remote.builtin_endpoint_set;

    // A writer without the matching reader (or the reverse) cannot hold a conversation, so
    // each pair is matched only whole.
    if (has_both(set, BUILTIN_PARTICIPANT_STATELESS_MESSAGE_WRITER,
                 BUILTIN_PARTICIPANT_STATELESS_MESSAGE_READER)) {
        rtps::ReaderProxy reader;
        reader.remote_reader_guid =
            with_entity(prefix, ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_READER);
        reader.unicast_locators = locators;
        // The stateless channel has no acknowledgements, so the writer must not wait on this
        // reader.
        reader.reliable = false;
        stateless_writer_.add_reader_proxy(std::move(reader));
        stateless_reader_.add_writer_proxy(
            {with_entity(prefix, ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_WRITER), locators, {}});
    }
    if (has_both(set, BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_WRITER,
                 BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_READER)) {
        const rtps::Guid reader_guid =
            with_entity(prefix, ENTITYID_P2P_BUILTIN_PARTICIPANT_VOLATILE_SECURE_READER);
        // Re-announcements must not restart a matched proxy's reliability state.
        if (volatile_writer_.reader_proxy(reader_guid) == nullptr) {
            rtps::ReaderProxy reader;
            reader.remote_reader_guid = reader_guid;
            reader.unicast_locators = locators;
            volatile_writer_.add_reader_proxy(std::move(reader));
        }
        volatile_reader_.add_writer_proxy(
            {with_entity(prefix, ENTITYID_P2P_BUILTIN_PARTICIPANT_VOLATILE_SECURE_WRITER),
             locators,
             {}});
    }
}

// The latest value for a prefix wins. It is read only when begin_handshake_with builds a request,
// so it must be recorded before then to have any effect.
void SecurityBuiltinStack::note_remote_vendor(const rtps::GuidPrefix& prefix,
                                              rtps::VendorId vendor) {
    vendors_[prefix] = vendor;
}

// The message takes a sequence number before the write, so a failed write still uses one.
// last_sent changes only after a successful write, so a failure leaves the earlier message in
// place for resends.
StackResult<void> SecurityBuiltinStack::send_handshake(PeerHandshake& peer, common::ByteView token,
                                                       const MessageIdentity& related,
                                                       std::vector<rtps::OutboundDatagram>& out) {
    auto message = peer.build_message(stateless_writer_.guid(), token, related);
    if (!message) return unexpected(StackError::of(message.error()));
    if (auto r = stateless_writer_.write(*message, out); !r) {
        StackError e = r.error();
        // The writer's error keeps its detail but is reported under the handshake kind.
        e.kind = StackError::Kind::HandshakeEncodeFailed;
        return unexpected(std::move(e));
    }
    peer.last_sent = std::move(*message);
    return {};
}

// Without a plugin, or for our own prefix, nothing is started and the result is empty rather than
// an error.
StackResult<std::vector<rtps::OutboundDatagram>> SecurityBuiltinStack::begin_handshake_with(
    const rtps::ParticipantBuiltinTopicData& remote, common::Instant /*now*/) {
    std::vector<rtps::OutboundDatagram> out;
    const rtps::GuidPrefix& prefix = remote.participant_guid.prefix;
    if (plugin_ == nullptr || prefix == config_.local_participant_guid.prefix) return out;

    // try_emplace leaves an existing record untouched; only a new one gets the peer's participant
    // GUID.
    auto [it, fresh] = handshakes_.try_emplace(prefix);
    PeerHandshake& peer = it->second;
    if (fresh) peer.peer_participant_guid = with_entity(prefix, rtps::ENTITYID_PARTICIPANT);
    // While keeps_message holds, the stored message is written again instead of a new request, so
    // a repeated announcement does not restart a handshake in progress.
    if (peer.keeps_message()) {
        if (auto r = stateless_writer_.write(*peer.last_sent, out); !r) {
            return unexpected(StackError::with_kind(StackError::Kind::HandshakeEncodeFailed));
        }
        return out;
    }
    // Every SPDP announcement of an authenticated peer comes here again; it must not start the
    // handshake over.
    if (peer.completed) return out;

    auto vendor = vendors_.find(prefix);
    const HandshakeRequest request{config_.local_participant_guid, peer.peer_participant_guid,
                                   vendor != vendors_.end() && vendor->second == VENDOR_ID_OPENDDS};
    auto token = plugin_->begin_handshake_request(request);
    if (!token) {
        // A record made just for this attempt is dropped again, so the next announcement starts
        // from scratch instead of finding an empty entry.
        if (fresh) handshakes_.erase(it);
        return unexpected(StackError::plugin(std::move(token.error())));
    }
    // A request answers nothing, so its related identity is left default.
    if (auto r = send_handshake(peer, *token, MessageIdentity{}, out); !r) {
        return unexpected(r.error());
    }
    return out;
}

Result<std::optional<ReceivedMessage>, MessageError> SecurityBuiltinStack::handle_stateless_data(
    const rtps::Guid& writer, const rtps::DataSubmessage& data, common::Instant now) {
    return stateless_reader_.handle_data(writer, data, now);
}

Result<std::optional<ReceivedMessage>, MessageError>
SecurityBuiltinStack::handle_stateless_data_frag(const rtps::Guid& writer,
                                                 const rtps::DataFragSubmessage& frag,
                                                 common::Instant now) {
    return stateless_reader_.handle_data_frag(writer, frag, now);
}

// Filters run before any peer record is created: a wrong class or a different destination is only
// counted. A default-constructed destination also passes, as addressed to anyone.
StackResult<std::vector<rtps::OutboundDatagram>> SecurityBuiltinStack::handle_handshake_message(
    const ReceivedMessage& received, common::Instant /*now*/) {
    std::vector<rtps::OutboundDatagram> out;
    if (plugin_ == nullptr) return out;
    const ParticipantGenericMessage& m = received.message;
    const rtps::GuidPrefix& sender = received.writer_guid.prefix;
    if (m.message_class_id != GMCLASSID_SECURITY_AUTH_HANDSHAKE ||
        (m.destination_participant_guid != config_.local_participant_guid &&
         m.destination_participant_guid != rtps::Guid{})) {
        detail::saturating_add(counters_.not_for_us);
        return out;
    }
    // The stateless channel is unauthenticated; at least a message must not speak for a
    // participant other than the one that sent it, or one peer could drive another's handshake.
    if (m.message_identity.source_guid.prefix != sender) {
        detail::saturating_add(counters_.spoofed_source);
        return out;
    }

    // A message from a peer we never asked also creates a record here, so the peer can start the
    // handshake.
    auto [it, fresh] = handshakes_.try_emplace(sender);
    PeerHandshake& peer = it->second;
    if (fresh) peer.peer_participant_guid = with_entity(sender, rtps::ENTITYID_PARTICIPANT);
    // Only the last accepted identity is remembered, so only a repeat of the latest message counts
    // as a duplicate; an older one goes to the plugin again.
    if (peer.last_received == m.message_identity) {
        detail::saturating_add(counters_.duplicates);
        // Only our answer to that very message goes again: the peer evidently lost it. Sending
        // whatever we sent last (our own request, say) would have the peer answer that repeat
        // in turn, and two peers that both began a handshake would echo each other for ever.
        if (peer.last_sent && peer.last_sent->related_message_identity == m.message_identity) {
            if (auto r = stateless_writer_.write(*peer.last_sent, out); !r) {
                return unexpected(StackError::with_kind(StackError::Kind::HandshakeEncodeFailed));
            }
        }
        return out;
    }

    // The plugin is given the participant GUID derived from the sender's prefix, not the GUID the
    // message claims.
    auto step = plugin_->process_handshake(peer.peer_participant_guid, m);
    if (!step) {
        detail::saturating_add(counters_.plugin_refused);
        // Same cleanup as in begin_handshake_with: a record made just for a refused message does
        // not stay.
        if (fresh) handshakes_.erase(it);
        return unexpected(StackError::plugin(std::move(step.error())));
    }
    // Recorded only after the plugin accepted it, so a refused message sent again is offered to
    // the plugin again instead of being counted as a duplicate.
    peer.last_received = m.message_identity;
    if (step->reply_token) {
        // The answer is related to the message it replies to, which is how the duplicate branch
        // above recognizes it later.
        if (auto r = send_handshake(peer, *step->reply_token, m.message_identity, out); !r) {
            return unexpected(r.error());
        }
    }
    // Once set, completed stays until remove_participant erases the record.
    if (step->completed) peer.completed = true;
    return out;
}

namespace {

// Short aliases for the routing below.
constexpr rtps::EntityId STATELESS_WRITER = ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_WRITER;
constexpr rtps::EntityId STATELESS_READER = ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_READER;
constexpr rtps::EntityId VOLATILE_WRITER = ENTITYID_P2P_BUILTIN_PARTICIPANT_VOLATILE_SECURE_WRITER;
constexpr rtps::EntityId VOLATILE_READER = ENTITYID_P2P_BUILTIN_PARTICIPANT_VOLATILE_SECURE_READER;

// Writer-to-reader submessages go by readerId, or by writerId when the reader is unknown.
bool addressed_to(const rtps::EntityId& reader_id, const rtps::EntityId& writer_id,
                  const rtps::EntityId& reader, const rtps::EntityId& writer) {
    // For example, a DATA with readerId UNKNOWN and writerId the stateless writer goes to the
    // stateless reader; with a known readerId, the writerId is not looked at.
    if (reader_id == rtps::ENTITYID_UNKNOWN) return writer_id == writer;
    return reader_id == reader;
}

}  // namespace

// Collects what one datagram delivers into the SecureInbound. Stateless messages are only gathered
// here and acted on after dispatch ends, in handle_datagram; volatile messages are filtered by
// destination and stored.
struct SecureRouting : rtps::SubmessageHandler {
    SecurityBuiltinStack& stack;
    common::Instant now;
    SecureInbound& in;
    std::vector<ReceivedMessage> stateless;

    SecureRouting(SecurityBuiltinStack& s, common::Instant n, SecureInbound& i)
        : stack(s), now(n), in(i) {}

    void take_stateless(Result<std::optional<ReceivedMessage>, MessageError> r) {
        // Counts every submessage taken, whether or not it finished a message.
        ++in.submessages;
        if (!r) {
            in.malformed.push_back(r.error());
        } else if (*r) {
            stateless.push_back(std::move(**r));
        }
    }
    void take_volatile(std::vector<MessageResult<ReceivedMessage>> delivered) {
        ++in.submessages;
        const rtps::Guid& local = stack.local_participant_guid();
        for (auto& r : delivered) {
            if (!r) {
                in.malformed.push_back(r.error());
                continue;
            }
            const rtps::Guid& to = r->message.destination_participant_guid;
            // Same destination rule as for handshakes: ours or a default-constructed GUID,
            // anything else is counted and dropped.
            if (to != local && to != rtps::Guid{}) {
                detail::saturating_add(stack.counters_.volatile_not_for_us);
                continue;
            }
            in.volatile_messages.push_back(std::move(*r));
        }
    }

    void on_data(const rtps::ReceiveState&, const rtps::Guid& w,
                 const rtps::DataSubmessage& d) override {
        if (addressed_to(d.reader_id, d.writer_id, STATELESS_READER, STATELESS_WRITER)) {
            take_stateless(stack.handle_stateless_data(w, d, now));
        } else if (addressed_to(d.reader_id, d.writer_id, VOLATILE_READER, VOLATILE_WRITER)) {
            take_volatile(stack.handle_volatile_data(w, d));
        }
    }
    void on_data_frag(const rtps::ReceiveState&, const rtps::Guid& w,
                      const rtps::DataFragSubmessage& d) override {
        if (addressed_to(d.reader_id, d.writer_id, STATELESS_READER, STATELESS_WRITER)) {
            take_stateless(stack.handle_stateless_data_frag(w, d, now));
        } else if (addressed_to(d.reader_id, d.writer_id, VOLATILE_READER, VOLATILE_WRITER)) {
            take_volatile(stack.handle_volatile_data_frag(w, d, now));
        }
    }
    void on_heartbeat(const rtps::ReceiveState&, const rtps::Guid& w,
                      const rtps::HeartbeatSubmessage& d) override {
        if (addressed_to(d.reader_id, d.writer_id, VOLATILE_READER, VOLATILE_WRITER)) {
            take_volatile(stack.handle_volatile_heartbeat(w, d, now));
        }
    }
    void on_gap(const rtps::ReceiveState&, const rtps::Guid& w,
                const rtps::GapSubmessage& d) override {
        if (addressed_to(d.reader_id, d.writer_id, VOLATILE_READER, VOLATILE_WRITER)) {
            take_volatile(stack.handle_volatile_gap(w, d));
        }
    }
    void on_acknack(const rtps::ReceiveState&, const rtps::Guid& r,
                    const rtps::AckNackSubmessage& d) override {
        // ACKNACK and NACK_FRAG come from remote readers; only the volatile writer is reliable, so
        // the stateless writer has none to take.
        if (d.writer_id != VOLATILE_WRITER) return;
        ++in.submessages;
        stack.handle_volatile_acknack(r, d);
    }
    void on_nackfrag(const rtps::ReceiveState&, const rtps::Guid& r,
                     const rtps::NackFragSubmessage& d) override {
        if (d.writer_id != VOLATILE_WRITER) return;
        ++in.submessages;
        stack.handle_volatile_nackfrag(r, d);
    }
};

// Each handshake message goes into handshakes whether its handling failed or not; a failure goes
// to failures and its answers are not added.
SecureInbound SecurityBuiltinStack::handle_datagram(const rtps::ParsedDatagram& message,
                                                    common::Instant now) {
    SecureInbound in;
    SecureRouting routing(*this, now, in);
    rtps::dispatch_submessages(message, config_.local_participant_guid.prefix, routing);
    for (ReceivedMessage& m : routing.stateless) {
        if (auto answer = handle_handshake_message(m, now); !answer) {
            in.failures.push_back(std::move(answer.error()));
        } else {
            for (auto& d : *answer)
                in.out.push_back(std::move(d));
        }
        in.handshakes.push_back(std::move(m));
    }
    return in;
}

std::vector<MessageResult<ReceivedMessage>> SecurityBuiltinStack::decode_delivered(
    const std::vector<rtps::DeliveredSample>& samples) {
    std::vector<MessageResult<ReceivedMessage>> out;
    for (const auto& s : samples) {
        // Dispose and unregister changes carry no generic message, so they are skipped rather than
        // reported as malformed.
        if (s.kind != rtps::ChangeKind::Alive) continue;
        auto m = decode_generic_message(s.payload.view());
        if (!m) {
            // A decoding error is kept in place among the results, so the caller sees it next to
            // the messages that decoded.
            out.push_back(unexpected(m.error()));
            continue;
        }
        out.push_back(ReceivedMessage{s.writer_guid, s.sequence_number, std::move(*m)});
    }
    return out;
}

std::vector<MessageResult<ReceivedMessage>> SecurityBuiltinStack::handle_volatile_data(
    const rtps::Guid& writer, const rtps::DataSubmessage& data) {
    return decode_delivered(volatile_reader_.handle_data(writer, data, std::nullopt));
}

std::vector<MessageResult<ReceivedMessage>> SecurityBuiltinStack::handle_volatile_data_frag(
    const rtps::Guid& writer, const rtps::DataFragSubmessage& frag, common::Instant now) {
    return decode_delivered(volatile_reader_.handle_data_frag(writer, frag, std::nullopt, now));
}

std::vector<MessageResult<ReceivedMessage>> SecurityBuiltinStack::handle_volatile_heartbeat(
    const rtps::Guid& writer, const rtps::HeartbeatSubmessage& heartbeat, common::Instant now) {
    return decode_delivered(volatile_reader_.handle_heartbeat(writer, heartbeat, now));
}

std::vector<MessageResult<ReceivedMessage>> SecurityBuiltinStack::handle_volatile_gap(
    const rtps::Guid& writer, const rtps::GapSubmessage& gap) {
    return decode_delivered(volatile_reader_.handle_gap(writer, gap));
}

void SecurityBuiltinStack::handle_volatile_acknack(const rtps::Guid& reader,
                                                   const rtps::AckNackSubmessage& acknack) {
    volatile_writer_.handle_acknack(reader, acknack);
    release_acknowledged();
}

// The writer keeps all, so that no key exchange is pushed out before its reader has it; what
// every reader has (all of it when none is left: a volatile writer owes a later reader
// nothing) goes, or key exchanges would fill the history within a long-lived participant's
// life of peers coming and going.
void SecurityBuiltinStack::release_acknowledged() {
    // For example, last sequence number 10 with 3 outstanding removes up to 7; with 0 outstanding
    // it removes all 10.
    volatile_writer_.remove_up_to(volatile_writer_.last_sequence_number() -
                                  volatile_writer_.outstanding());
}

void SecurityBuiltinStack::handle_volatile_nackfrag(const rtps::Guid& reader,
                                                    const rtps::NackFragSubmessage& nackfrag) {
    volatile_writer_.handle_nackfrag(reader, nackfrag);
}

StackResult<std::vector<rtps::OutboundDatagram>> SecurityBuiltinStack::write_volatile(
    const ParticipantGenericMessage& message) {
    auto payload = encode_generic_message(message);
    if (!payload) return unexpected(StackError::of(payload.error()));
    auto out = volatile_writer_.write_with_heartbeat_stamped(*payload, std::nullopt);
    if (!out) return unexpected(StackError::of(out.error()));
    release_acknowledged();  // with no reader matched, nobody waits for it
    return std::move(*out);
}

// The reliable endpoints' timers run on every call; the handshake resend round runs at most once
// per resend period.
StackResult<std::vector<rtps::OutboundDatagram>> SecurityBuiltinStack::poll(common::Instant now) {
    std::vector<rtps::OutboundDatagram> out;
    if (auto r = volatile_writer_.tick(now, out); !r) return unexpected(StackError::of(r.error()));
    auto acks = volatile_reader_.tick_outbound(now);
    if (!acks) return unexpected(StackError::of(acks.error()));
    for (auto& d : *acks)
        out.push_back(std::move(d));
    // Drops partial stateless samples that have waited too long, by the reader's limits.
    stateless_reader_.expire(now);

    // For example, with a one-second period, a round at 5.0 s and now at 5.4 s, this returns the
    // reliable output only.
    if (now - last_resend_round_ < config_.resend_period) return out;
    last_resend_round_ = now;
    for (auto& [prefix, peer] : handshakes_) {
        // Peers without a kept message, for example those whose handshake is complete, are not
        // resent.
        if (!peer.keeps_message()) continue;
        // An encoding failure returns the error, and the datagrams gathered earlier in this poll
        // are not returned.
        if (auto r = stateless_writer_.write(*peer.last_sent, out); !r) {
            return unexpected(StackError::with_kind(StackError::Kind::HandshakeEncodeFailed));
        }
    }
    return out;
}

// After this the peer is unknown on every endpoint: a new announcement matches it again and a
// handshake starts afresh.
void SecurityBuiltinStack::remove_participant(const rtps::GuidPrefix& prefix) {
    handshakes_.erase(prefix);
    vendors_.erase(prefix);
    stateless_writer_.remove_participant(prefix);
    stateless_reader_.remove_participant(prefix);
    volatile_writer_.remove_reader_proxy(
        with_entity(prefix, ENTITYID_P2P_BUILTIN_PARTICIPANT_VOLATILE_SECURE_READER));
    volatile_reader_.remove_writer_proxy(
        with_entity(prefix, ENTITYID_P2P_BUILTIN_PARTICIPANT_VOLATILE_SECURE_WRITER));
    // The removed reader no longer holds samples back, so history it alone lacked can now go.
    release_acknowledged();
}

}  // namespace halvora::dds_security
