/*
 * Runs the participant-message endpoints: one reliable writer that sends this participant's
 * liveliness pulses and one reliable reader that takes the pulses of discovered peers.
 * handle_datagram passes a received message through a routing handler, which hands the submessages
 * of the participant-message writer to the reader or the writer, then records each alive pulse by
 * its sender. tick sends the due manual and automatic pulses first, then the writer's heartbeats
 * and repairs, then the reader's acknowledgements. next_deadline tells the caller when to tick
 * again. Peers are connected by on_participant_discovered and dropped, with their liveliness
 * entry, by remove_participant.
 */
#include "discovery/wlp.hpp"

#include <algorithm>

#include "rtps/participant_message_data.hpp"
#include "rtps/receive_dispatcher.hpp"

namespace halvora::discovery {
namespace {

using rtps::Guid;

// Holds references to the endpoint's own writer and reader and gathers what the reader delivers
// during one dispatch, so it lives only for one handle_datagram call.
struct WlpRouting final : rtps::SubmessageHandler {
    rtps::ReliableWriter& writer;
    rtps::ReliableReader& reader;
    common::Instant now;
    std::vector<rtps::DeliveredSample> delivered;

    WlpRouting(rtps::ReliableWriter& w, rtps::ReliableReader& r, common::Instant n)
        : writer(w), reader(r), now(n) {}

    // Data, heartbeats and gaps name the remote writer, and acknowledgements name our writer;
    // either way only the participant-message writer id passes, so other builtin traffic in the
    // same datagram is ignored here.
    static bool ours(const rtps::EntityId& writer_id) {
        return writer_id == rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_WRITER;
    }
    void on_data(const rtps::ReceiveState& st, const Guid& w,
                 const rtps::DataSubmessage& d) override {
        if (ours(d.writer_id)) reader.handle_data(w, d, st.timestamp, delivered);
    }
    void on_data_frag(const rtps::ReceiveState& st, const Guid& w,
                      const rtps::DataFragSubmessage& d) override {
        if (ours(d.writer_id)) reader.handle_data_frag(w, d, st.timestamp, now, delivered);
    }
    void on_heartbeat(const rtps::ReceiveState&, const Guid& w,
                      const rtps::HeartbeatSubmessage& d) override {
        if (ours(d.writer_id)) reader.handle_heartbeat(w, d, now, delivered);
    }
    void on_gap(const rtps::ReceiveState&, const Guid& w, const rtps::GapSubmessage& d) override {
        if (ours(d.writer_id)) reader.handle_gap(w, d, delivered);
    }
    void on_acknack(const rtps::ReceiveState&, const Guid& r,
                    const rtps::AckNackSubmessage& d) override {
        if (ours(d.writer_id)) writer.handle_acknack(r, d);
    }
    void on_nackfrag(const rtps::ReceiveState&, const Guid& r,
                     const rtps::NackFragSubmessage& d) override {
        if (ours(d.writer_id)) writer.handle_nackfrag(r, d);
    }
};

}  // namespace

rtps::WireResult<WlpEndpoint> WlpEndpoint::create(
    const rtps::GuidPrefix& local, rtps::VendorId vendor, common::Duration period,
    std::optional<telemetry::RtpsMetrics> writer_metrics) {
    rtps::ReliableWriterConfig wc;
    wc.writer_guid = Guid{local, rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_WRITER};
    // The latest pulse of each kind (automatic, manual) for readers that join later; older
    // pulses say nothing a newer one does not. Kept per kind: however many pulses of one kind
    // follow, the latest of the other stays.
    wc.history_kind = rtps::HistoryKind::KeepLast;
    // Depth 1 is per instance, and the instance key carries the kind, so an automatic pulse and a
    // manual pulse are kept side by side.
    wc.history_depth = 1;
    wc.max_samples = 16;
    wc.per_instance = rtps::InstanceRetention{0};
    wc.heartbeat_period = std::chrono::milliseconds(100);
    wc.vendor_id = vendor;
    wc.metrics = std::move(writer_metrics);
    auto w = rtps::ReliableWriter::create(std::move(wc));
    if (!w) return unexpected(w.error());
    w->set_info_dst(true);
    rtps::ReliableReaderConfig rc;
    rc.reader_guid = Guid{local, rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_READER};
    rc.max_samples_per_writer = 16;
    rc.assembler_limits = rtps::AssemblerLimits{4, 65536, 65535};
    rc.vendor_id = vendor;
    auto r = rtps::ReliableReader::create(std::move(rc));
    if (!r) return unexpected(r.error());
    return WlpEndpoint(local, std::move(*w), std::move(*r), period);
}

void WlpEndpoint::on_participant_discovered(const DiscoveredParticipant& participant) {
    const rtps::GuidPrefix remote = participant.data.participant_guid.prefix;
    // Our own announcement is skipped so the endpoints never match themselves.
    if (remote == local_) return;
    const std::vector<rtps::Locator> locators = unicast_targets(participant.data);
    const std::uint32_t set = participant.data.builtin_endpoint_set;
    // Each direction is connected only if the peer announces that endpoint: a peer with only a
    // writer is heard but never sent to. Both proxies use the same unicast targets.
    if (set & PARTICIPANT_MESSAGE_WRITER_BIT) {
        reader_.add_writer_proxy(rtps::WriterProxy{
            Guid{remote, rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_WRITER}, locators, {}});
    }
    if (set & PARTICIPANT_MESSAGE_READER_BIT) {
        rtps::ReaderProxy proxy;
        proxy.remote_reader_guid =
            Guid{remote, rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_READER};
        proxy.unicast_locators = locators;
        writer_.add_reader_proxy(std::move(proxy));
    }
}

void WlpEndpoint::remove_participant(const rtps::GuidPrefix& prefix) {
    reader_.remove_writer_proxy(Guid{prefix, rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_WRITER});
    writer_.remove_reader_proxy(Guid{prefix, rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_READER});
    remote_.erase(prefix);
}

std::vector<rtps::DeliveredSample> WlpEndpoint::handle_datagram(const rtps::ParsedDatagram& message,
                                                                common::Instant now) {
    WlpRouting routing(writer_, reader_, now);
    rtps::dispatch_submessages(message, local_, routing);
    for (const rtps::DeliveredSample& sample : routing.delivered)
        record(sample, now);
    return std::move(routing.delivered);
}

void WlpEndpoint::record(const rtps::DeliveredSample& sample, common::Instant now) {
    // Only Alive changes carry a pulse; any other change kind leaves the entry as it was.
    if (sample.kind != rtps::ChangeKind::Alive) return;
    // The reader delivers only from the liveliness writers of discovered participants, so the
    // table stays within the participant table.
    if (reader_.writer_state(sample.writer_guid) == nullptr) return;
    auto m = rtps::ParticipantMessageData::from_cdr(sample.payload.view());
    // An undecodable payload is dropped without creating or touching an entry.
    if (!m) return;
    const rtps::GuidPrefix sender = sample.writer_guid.prefix;
    // A pulse speaks for its sender only; an all-zero prefix means the sender.
    const rtps::GuidPrefix named = m->participant_guid.prefix;
    // A pulse naming some other participant is dropped, so one peer cannot refresh another's
    // liveliness.
    if (named != sender && named != rtps::GuidPrefix{}) return;
    RemoteLiveliness& entry = remote_[sender];
    entry.kind = m->kind;
    entry.data = std::move(m->data);
    entry.at = now;
    // Other kinds update only kind, data, at and the count.
    if (m->kind == rtps::PARTICIPANT_MESSAGE_KIND_AUTOMATIC) entry.automatic_at = now;
    if (m->kind == rtps::PARTICIPANT_MESSAGE_KIND_MANUAL_BY_PARTICIPANT) entry.manual_at = now;
    if (entry.pulses != UINT64_MAX) ++entry.pulses;
}

void WlpEndpoint::set_period(common::Duration period) { period_ = period; }

std::optional<common::Instant> WlpEndpoint::next_pulse() const {
    std::optional<common::Instant> next;
    // A manual pulse that was never sent is due at Instant{}, the earliest instant, so at once;
    // otherwise it is due one manual interval after the last.
    if (manual_pending_) next = last_manual_ ? *last_manual_ + manual_interval_ : common::Instant{};
    if (period_ != common::Duration::zero()) {
        const common::Instant automatic =
            last_automatic_ ? *last_automatic_ + period_ : common::Instant{};
        // With both planned the earlier wins: last manual at 10 s with a 1 s interval and last
        // automatic at 10.5 s with a 1 s period give 11 s.
        next = next ? std::min(*next, automatic) : automatic;
    }
    return next;
}

std::optional<common::Instant> WlpEndpoint::next_deadline() const {
    return common::earliest(next_pulse(),
                          common::earliest(writer_.next_deadline(), reader_.next_deadline()));
}

rtps::WireResult<void> WlpEndpoint::pulse(std::uint32_t kind,
                                          std::vector<rtps::OutboundDatagram>& out) {
    rtps::ParticipantMessageData m;
    // Names this participant with the participant entity, which passes the sender check record()
    // applies on the receiving side.
    m.participant_guid = Guid{local_, rtps::ENTITYID_PARTICIPANT};
    m.kind = kind;
    auto payload = m.to_cdr(true);
    if (!payload) return unexpected(payload.error());
    // The instance is the key (participant GUID prefix, kind), 16 bytes, so its key hash is the
    // key itself. It stays out of the message, as peers send none either.
    rtps::ChangeInfo info;
    rtps::KeyHash key{};
    std::copy(local_.bytes.begin(), local_.bytes.end(), key.begin());
    // The kind goes big-endian into bytes 12 to 15, after the 12-byte prefix: kind 0x01020304
    // fills them with 01 02 03 04.
    for (std::size_t i = 0; i < 4; ++i)
        key[12 + i] = static_cast<std::uint8_t>(kind >> (24 - 8 * i));
    info.key_hash = key;
    info.key_hash_inline = false;
    auto sent = writer_.write_stamped(*payload, std::nullopt, out, info);
    if (!sent) return unexpected(sent.error());
    if (pulses_sent_ != UINT64_MAX) ++pulses_sent_;
    return {};
}

rtps::WireResult<std::vector<rtps::OutboundDatagram>> WlpEndpoint::tick(common::Instant now) {
    std::vector<rtps::OutboundDatagram> out;
    // Manual goes before automatic. An error returns at once, before the flag and the timestamp
    // are updated, so the pulse is still due on the next tick; the rest of this tick is skipped.
    if (manual_pending_ &&
        (!last_manual_ || now.saturating_since(*last_manual_) >= manual_interval_)) {
        if (auto r = pulse(rtps::PARTICIPANT_MESSAGE_KIND_MANUAL_BY_PARTICIPANT, out); !r) {
            return unexpected(r.error());
        }
        manual_pending_ = false;
        last_manual_ = now;
    }
    if (period_ != common::Duration::zero() &&
        (!last_automatic_ || now.saturating_since(*last_automatic_) >= period_)) {
        if (auto r = pulse(rtps::PARTICIPANT_MESSAGE_KIND_AUTOMATIC, out); !r) {
            return unexpected(r.error());
        }
        last_automatic_ = now;
    }
    // The writer appends its heartbeats and repairs after the pulses in the same vector; the
    // reader's acknowledgements are appended last.
    if (auto r = writer_.tick(now, out); !r) return unexpected(r.error());
    auto acks = reader_.tick_outbound(now);
    if (!acks) return unexpected(acks.error());
    for (auto& a : *acks)
        out.push_back(std::move(a));
    return out;
}

}  // namespace halvora::discovery
