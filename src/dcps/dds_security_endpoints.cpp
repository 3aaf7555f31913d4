// DDS side: the secure builtin endpoints driven by the runtime (the broker side's TLS and ACLs
// are bridge_security's).
//
// The secure builtin endpoints in the runtime: created at start when a security stack is
// installed, told of every announcement of another participant, fed the metatraffic addressed to
// them, driven by the tick and pruned with the participants. Without a stack, traffic for them is
// only counted.

#include "dcps/dds_security_endpoints_internal.hpp"

#include "dcps/runtime_core_internal.hpp"
#include "dds_security/token.hpp"
#include "rtps/receive_dispatcher.hpp"

namespace halvora::dcps {

namespace {

// True only for the four stateless and volatile secure message endpoints; the secure SEDP
// endpoints are not counted here.
bool is_secure_message_endpoint(const rtps::EntityId& id) {
    using namespace dds_security;
    return id == ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_WRITER ||
           id == ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_READER ||
           id == ENTITYID_P2P_BUILTIN_PARTICIPANT_VOLATILE_SECURE_WRITER ||
           id == ENTITYID_P2P_BUILTIN_PARTICIPANT_VOLATILE_SECURE_READER;
}

// Counts the submessages of a message that concern the secure message endpoints.
struct SecureTrafficCounter : rtps::SubmessageHandler {
    // Submessages seen so far with a secure message endpoint as reader or writer; each submessage
    // counts once even when both ends match.
    std::uint64_t count = 0;
    void note(const rtps::EntityId& reader, const rtps::EntityId& writer) {
        if (is_secure_message_endpoint(reader) || is_secure_message_endpoint(writer)) ++count;
    }
    void on_data(const rtps::ReceiveState&, const rtps::Guid&,
                 const rtps::DataSubmessage& d) override {
        note(d.reader_id, d.writer_id);
    }
    void on_data_frag(const rtps::ReceiveState&, const rtps::Guid&,
                      const rtps::DataFragSubmessage& d) override {
        note(d.reader_id, d.writer_id);
    }
    void on_heartbeat(const rtps::ReceiveState&, const rtps::Guid&,
                      const rtps::HeartbeatSubmessage& d) override {
        note(d.reader_id, d.writer_id);
    }
    void on_heartbeat_frag(const rtps::ReceiveState&, const rtps::Guid&,
                           const rtps::HeartbeatFragSubmessage& d) override {
        note(d.reader_id, d.writer_id);
    }
    void on_gap(const rtps::ReceiveState&, const rtps::Guid&,
                const rtps::GapSubmessage& d) override {
        note(d.reader_id, d.writer_id);
    }
    void on_acknack(const rtps::ReceiveState&, const rtps::Guid&,
                    const rtps::AckNackSubmessage& d) override {
        note(d.reader_id, d.writer_id);
    }
    void on_nackfrag(const rtps::ReceiveState&, const rtps::Guid&,
                     const rtps::NackFragSubmessage& d) override {
        note(d.reader_id, d.writer_id);
    }
};

// Moves each datagram onto the end of `to`, keeping their order; `from` is left holding moved-from
// elements.
void append(std::vector<rtps::OutboundDatagram>& to, std::vector<rtps::OutboundDatagram>&& from) {
    for (auto& d : from)
        to.push_back(std::move(d));
}

}  // namespace

// Checks happen here, before anything is announced: a stack without an authentication plugin, or
// an identity token that does not decode, fails creation.
Result<std::unique_ptr<SecureEndpoints>, DdsError> SecureEndpoints::create(
    std::shared_ptr<const SecurityStack> hooks, const rtps::Guid& participant,
    const telemetry::RtpsMetrics& writer_metrics) {
    if (!hooks || !hooks->authentication) {
        return unexpected(
            DdsError::bad_parameter("security stack without an authentication plugin"));
    }
    // The token is decoded only to check it; the decoded value is not kept.
    if (hooks->identity_token) {
        if (auto t = dds_security::token::decode(*hooks->identity_token); !t) {
            return unexpected(
                DdsError::bad_parameter("security identity token: " + t.error().message()));
        }
    }
    dds_security::SecurityStackConfig config;
    config.local_participant_guid = participant;
    config.vendor_id = VENDOR;
    config.writer_metrics = writer_metrics;
    auto stack = dds_security::SecurityBuiltinStack::create(config, hooks->authentication.get());
    // A failure to build the stack surfaces as a WireError carrying the stack's own text.
    if (!stack) return unexpected(DdsError{DdsError::Kind::WireError, stack.error().message()});
    return std::make_unique<SecureEndpoints>(std::move(hooks), std::move(*stack));
}

// Every announcement updates the peer's vendor and matched endpoints, but a handshake begins only
// when the peer announces an identity token. A refused handshake is counted and leaves nothing to
// send. The datagrams go out after `mu` is released, so no send happens under the stack's lock.
void RuntimeCore::security_on_announcement(const DiscoveredParticipant& p, Instant at) {
    if (!secure) return;
    std::vector<rtps::OutboundDatagram> out;
    {
        std::lock_guard lock(secure->mu);
        secure->stack.note_remote_vendor(p.guid_prefix, p.vendor_id);
        secure->stack.handle_remote_endpoints(p.data);
        if (p.data.identity_token) {
            if (auto r = secure->stack.begin_handshake_with(p.data, at)) {
                out = std::move(*r);
            } else {
                secure->failures.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    send_meta_all(out);
}

void RuntimeCore::security_handle(const rtps::ParsedDatagram& message, Instant at) {
    // With no stack the message is still walked, so that submessages aimed at the secure message
    // endpoints are counted in secure_ignored; nothing else is done with them.
    if (!secure) {
        SecureTrafficCounter counter;
        rtps::dispatch_submessages(message, prefix, counter);
        if (counter.count != 0) secure_ignored.fetch_add(counter.count, std::memory_order_relaxed);
        return;
    }
    dds_security::SecureInbound in;
    {
        // Held while the volatile messages are handed on, so that two receive threads deliver
        // them in the reader's order. Never taken with the stack's lock held.
        std::lock_guard delivering(secure->delivery_mu);
        {
            // Taken while delivery_mu is held, keeping the order the header requires: delivery_mu
            // first, then mu.
            std::lock_guard lock(secure->mu);
            in = secure->stack.handle_datagram(message, at);
            // A message with nothing for the secure endpoints returns at once. Both guards release
            // their locks, the stack is not polled, and nothing is counted or sent.
            if (in.submessages == 0) return;
            // Acknowledgements and repairs leave now rather than on the next tick.
            if (auto polled = secure->stack.poll(at)) {
                append(in.out, std::move(*polled));
            } else {
                secure->failures.fetch_add(1, std::memory_order_relaxed);
            }
        }
        // These counters are raised after `mu` is dropped but still under delivery_mu; they are
        // atomics, so they need no lock of their own.
        secure->handshake_messages.fetch_add(in.handshakes.size(), std::memory_order_relaxed);
        secure->volatile_messages.fetch_add(in.volatile_messages.size(), std::memory_order_relaxed);
        secure->malformed.fetch_add(in.malformed.size(), std::memory_order_relaxed);
        secure->failures.fetch_add(in.failures.size(), std::memory_order_relaxed);
        // The callback runs holding delivery_mu but not `mu`. It can therefore answer through
        // write_volatile_secure, which takes only `mu`, without deadlocking. Holding delivery_mu
        // stops a second receive thread from delivering in between.
        if (secure->hooks->on_volatile_message) {
            for (const auto& m : in.volatile_messages)
                secure->hooks->on_volatile_message(m);
        }
    }
    // Sent once the delivery lock is released: nothing waits on a socket under a runtime lock.
    send_meta_all(in.out);
}

// Sends whatever the stack has due at `at`; a failed poll is counted and sends nothing on this
// tick.
void RuntimeCore::security_tick(Instant at) {
    if (!secure) return;
    std::vector<rtps::OutboundDatagram> out;
    {
        std::lock_guard lock(secure->mu);
        if (auto polled = secure->stack.poll(at)) {
            out = std::move(*polled);
        } else {
            secure->failures.fetch_add(1, std::memory_order_relaxed);
        }
    }
    send_meta_all(out);
}

// Drops the stack's state for a pruned participant; does nothing when no stack is installed.
void RuntimeCore::security_forget(const GuidPrefix& p) {
    if (!secure) return;
    std::lock_guard lock(secure->mu);
    secure->stack.remove_participant(p);
}

// Fails with Precondition when no stack is installed. Fails with a WireError carrying the stack's
// text when the message cannot be written. Otherwise the datagrams are sent after `mu` is
// released. Only `mu` is taken, which is what lets on_volatile_message call this.
Result<void, DdsError> DcpsRuntime::write_volatile_secure(
    const dds_security::ParticipantGenericMessage& message) {
    SecureEndpoints* secure = core_->secure.get();
    if (secure == nullptr) return unexpected(DdsError::precondition("no security stack installed"));
    std::vector<rtps::OutboundDatagram> out;
    {
        std::lock_guard lock(secure->mu);
        auto written = secure->stack.write_volatile(message);
        if (!written) {
            return unexpected(DdsError{DdsError::Kind::WireError, written.error().message()});
        }
        out = std::move(*written);
    }
    core_->send_meta_all(out);
    return {};
}

// ignored_submessages is reported even without a stack; every other field stays at its default
// unless one is installed. The atomic counters are read without a lock, each on its own, so the
// figures may come from slightly different moments. Duplicates and the peer counts are read from
// the stack under `mu`.
SecurityStatus DcpsRuntime::security_status() const {
    SecurityStatus s;
    s.ignored_submessages = core_->secure_ignored.load(std::memory_order_relaxed);
    SecureEndpoints* secure = core_->secure.get();
    if (secure == nullptr) return s;
    s.installed = true;
    s.handshake_messages = secure->handshake_messages.load(std::memory_order_relaxed);
    s.volatile_messages = secure->volatile_messages.load(std::memory_order_relaxed);
    s.malformed = secure->malformed.load(std::memory_order_relaxed);
    s.failures = secure->failures.load(std::memory_order_relaxed);
    std::lock_guard lock(secure->mu);
    s.duplicates = secure->stack.counters().duplicates;
    s.stateless_peers = secure->stack.stateless_writer().reader_proxies().size();
    s.volatile_peers = secure->stack.volatile_writer().reader_proxies().size();
    return s;
}

}  // namespace halvora::dcps
