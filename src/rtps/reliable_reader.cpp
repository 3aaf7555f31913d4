/*
 * Implements the reader side of reliable delivery, keeping one WriterProxyState per matched remote
 * writer. DATA and reassembled DATA_FRAG samples go through accept_change. It either delivers the
 * next expected sequence number at once or caches the sample. collect_in_order then moves the
 * writer's `delivered` mark across cached, received, irrelevant and no-longer-offered numbers.
 * HEARTBEAT and GAP update what the writer offers and what may be skipped, and anything that
 * leaves a reply owed sets acknack_due_since. tick_outbound turns that mark into NACK_FRAGs and
 * one ACKNACK per due writer, and next_deadline tells the caller when to call it.
 */
#include "rtps/reliable_reader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "rtps/datagram.hpp"
#include "rtps/reliability_internal.hpp"

namespace halvora::rtps {
using detail::saturating_inc;
using detail::SN_MAX;

namespace {

constexpr std::uint16_t PID_KEY_HASH = 0x0070;
constexpr std::uint16_t PID_STATUS_INFO = 0x0071;
// ACKNACK sets cover at most this many sequence numbers from their base.
constexpr std::size_t ACKNACK_SET_LIMIT = 256;

// STATUS_INFO (DDSI-RTPS 9.6.3.9): flags in the last of its four bytes.
ChangeKind change_kind_from(const ParameterList& qos) {
    // A missing STATUS_INFO, or one that is not four bytes, reads as Alive. Bit 0 of the last byte
    // means disposed and bit 1 unregistered, so a last byte of 03 gives DisposedUnregistered.
    const Parameter* p = qos.find(PID_STATUS_INFO);
    if (p == nullptr || p->value.size() != 4) return ChangeKind::Alive;
    const bool disposed = (p->value[3] & 0x01) != 0;
    const bool unregistered = (p->value[3] & 0x02) != 0;
    if (disposed && unregistered) return ChangeKind::DisposedUnregistered;
    if (disposed) return ChangeKind::Disposed;
    if (unregistered) return ChangeKind::Unregistered;
    return ChangeKind::Alive;
}

std::optional<KeyHash> key_hash_from(const ParameterList& qos) {
    const Parameter* p = qos.find(PID_KEY_HASH);
    // Only a 16-byte KEY_HASH is taken; any other size yields no hash, not an error.
    if (p == nullptr || p->value.size() != 16) return std::nullopt;
    KeyHash hash;
    std::memcpy(hash.data(), p->value.data(), hash.size());
    return hash;
}

// Moves the payload out, so the change must not be used afterwards.
DeliveredSample to_delivered(const Guid& writer, CacheChange&& change) {
    return DeliveredSample{writer,      change.sequence_number, std::move(change.payload),
                           change.kind, change.key_hash,        change.source_timestamp};
}

}  // namespace

WireResult<ReliableReader> ReliableReader::create(ReliableReaderConfig config) {
    // With a cap of zero the assembler could never hold a pending fragmented sample, so such a
    // configuration is refused at creation.
    if (config.assembler_limits.max_pending_sns == 0) {
        return unexpected(WireError::value_out_of_range(
            "assembler_caps.max_pending_sns must be > 0; use a Best-Effort reader or increase "
            "the cap to actually accept fragmented samples"));
    }
    return ReliableReader(std::move(config));
}

ReliableReader::ReliableReader(ReliableReaderConfig config) : config_(std::move(config)) {
    // The proxies are moved out and re-added one at a time, so duplicate GUIDs collapse into one
    // entry and each new writer gets its introductory ACKNACK.
    std::vector<WriterProxy> initial = std::move(config_.writer_proxies);
    config_.writer_proxies.clear();
    for (const WriterProxy& p : initial)
        add_writer_proxy(p);
}

// Linear search. Each miss is counted as an unknown writer, which the const writer_state lookup
// does not do.
WriterProxyState* ReliableReader::find(const Guid& writer) {
    for (WriterProxyState& w : writers_) {
        if (w.proxy.remote_writer_guid == writer) return &w;
    }
    saturating_inc(counters_.unknown_writer);
    return nullptr;
}

const WriterProxyState* ReliableReader::writer_state(const Guid& writer) const {
    for (const WriterProxyState& w : writers_) {
        if (w.proxy.remote_writer_guid == writer) return &w;
    }
    return nullptr;
}

std::uint64_t ReliableReader::fragment_rejections() const {
    std::uint64_t total = 0;
    for (const WriterProxyState& w : writers_) {
        const std::uint64_t r = w.assembler.rejections();
        // Adds with saturation, so the total stops at the u64 maximum instead of wrapping.
        total = r > std::numeric_limits<std::uint64_t>::max() - total
                    ? std::numeric_limits<std::uint64_t>::max()
                    : total + r;
    }
    return total;
}

void ReliableReader::add_writer_proxy(const WriterProxy& proxy) {
    for (WriterProxyState& w : writers_) {
        if (w.proxy.remote_writer_guid == proxy.remote_writer_guid) {
            // Re-adding a known writer keeps all its state and only marks an ACKNACK as due if
            // none is already pending.
            if (!w.acknack_due_since) w.acknack_due_since = common::Instant{};
            return;
        }
    }
    // Each writer gets its own cache and fragment assembler, sized from the config.
    writers_.emplace_back(proxy, config_.max_samples_per_writer, config_.assembler_limits,
                          config_.reassembly_budget);
    // The preemptive ACKNACK that introduces this reader to the writer.
    writers_.back().acknack_due_since = common::Instant{};
}

bool ReliableReader::remove_writer_proxy(const Guid& writer) {
    auto it = std::find_if(writers_.begin(), writers_.end(), [&](const WriterProxyState& w) {
        return w.proxy.remote_writer_guid == writer;
    });
    if (it == writers_.end()) return false;
    // Erasing drops everything held for that writer, including cached and partly assembled
    // samples.
    writers_.erase(it);
    return true;
}

std::vector<DeliveredSample> ReliableReader::handle_data(const Guid& writer,
                                                         const DataSubmessage& data,
                                                         std::optional<Time> timestamp) {
    // Convenience form that collects the deliveries into a fresh vector.
    std::vector<DeliveredSample> out;
    handle_data(writer, data, timestamp, out);
    return out;
}

void ReliableReader::handle_data(const Guid& writer, const DataSubmessage& data,
                                 std::optional<Time> timestamp, std::vector<DeliveredSample>& out) {
    WriterProxyState* w = find(writer);
    if (w == nullptr) return;
    const SequenceNumber sn = data.writer_sn;
    // Numbers already delivered, already held or covered by a GAP are dropped with no effect and
    // are not counted.
    if (sn <= w->delivered || w->is_received_or_irrelevant(sn)) return;

    ChangeKind kind = ChangeKind::Alive;
    std::optional<KeyHash> key_hash;
    // STATUS_INFO counts whatever the flags say: Fast DDS disposes builtin records with a DATA
    // that has neither K nor D set, only KEY_HASH and STATUS_INFO in its inline QoS.
    if (data.inline_qos) {
        kind = change_kind_from(*data.inline_qos);
        key_hash = key_hash_from(*data.inline_qos);
    }
    if (data.key_flag && kind == ChangeKind::Alive) {
        // A key without a dispose or unregister carries nothing to deliver.
        mark_irrelevant(*w, sn, sn);
        // If the key-only change is the next number it is passed over at once. Otherwise its
        // one-number irrelevant range lets collect_in_order pass over it later.
        if (sn == w->delivered + 1) w->delivered = sn;
        collect_in_order(*w, out);
        return;
    }
    accept_change(*w, CacheChange{sn, data.serialized_payload, kind, key_hash, timestamp}, out);
}

std::vector<DeliveredSample> ReliableReader::handle_data_frag(const Guid& writer,
                                                              const DataFragSubmessage& frag,
                                                              std::optional<Time> timestamp,
                                                              common::Instant now) {
    std::vector<DeliveredSample> out;
    handle_data_frag(writer, frag, timestamp, now, out);
    return out;
}

void ReliableReader::handle_data_frag(const Guid& writer, const DataFragSubmessage& frag,
                                      std::optional<Time> timestamp, common::Instant now,
                                      std::vector<DeliveredSample>& out) {
    WriterProxyState* w = find(writer);
    if (w == nullptr) return;
    const SequenceNumber sn = frag.writer_sn;
    // Unlike handle_data, a fragment of a number already received or marked irrelevant is counted
    // as a duplicate, and this is checked before the delivered test.
    if (w->is_received_or_irrelevant(sn)) {
        saturating_inc(counters_.duplicate_fragments);
        return;
    }
    if (sn <= w->delivered) return;
    // insert returns a sample only once its last missing fragment has arrived. The assembled
    // change carries no inline QoS, so it is delivered as Alive without a key hash.
    if (std::optional<AssembledSample> done = w->assembler.insert(frag)) {
        accept_change(*w,
                      CacheChange{sn, common::SharedSlice(std::move(done->payload)),
                                  ChangeKind::Alive, std::nullopt, timestamp},
                      out);
    }
    // While fragments are still missing a reply is scheduled so NACK_FRAGs go out; an existing due
    // time is kept, so a stream of fragments cannot keep postponing it.
    if (w->assembler.has_pending() && !w->acknack_due_since) w->acknack_due_since = now;
}

void ReliableReader::accept_change(WriterProxyState& w, CacheChange change,
                                   std::vector<DeliveredSample>& out) {
    const SequenceNumber sn = change.sequence_number;
    w.highest_received = std::max(w.highest_received, sn);
    // A whole DATA can overtake the fragments of the same sample (a repair after the writer's
    // fragment size changed); their buffer would only keep NACK_FRAGs going out.
    if (w.assembler.has_pending()) w.assembler.discard(sn);
    if (sn == w.delivered + 1) {
        // The common case on a healthy link: nothing to hold, nothing to remember.
        out.push_back(to_delivered(w.proxy.remote_writer_guid, std::move(change)));
        w.delivered = sn;
        collect_in_order(w, out);
        return;
    }
    // Numbers below first_available are not recorded as received, since the writer no longer
    // offers them. A cached one is still reached, because collect_in_order stops short of the
    // lowest cached change.
    if (sn >= w.first_available) w.received.insert(sn);
    if (w.cache.insert_returning_evicted(std::move(change)).outcome == InsertOutcome::Rejected) {
        // Not kept, so not received: it stays missing and the writer is asked for it again.
        // Marking it received would let delivery pass over it and lose it.
        w.received.erase(sn);
        saturating_inc(counters_.cache_full);
    }
    collect_in_order(w, out);
}

std::vector<DeliveredSample> ReliableReader::handle_heartbeat(const Guid& writer,
                                                              const HeartbeatSubmessage& heartbeat,
                                                              common::Instant now) {
    std::vector<DeliveredSample> out;
    handle_heartbeat(writer, heartbeat, now, out);
    return out;
}

void ReliableReader::handle_heartbeat(const Guid& writer, const HeartbeatSubmessage& heartbeat,
                                      common::Instant now, std::vector<DeliveredSample>& out) {
    // Writer liveliness travels as participant messages; nothing here acts on it.
    if (heartbeat.liveliness_flag) return;
    WriterProxyState* w = find(writer);
    if (w == nullptr) return;
    // DDSI-RTPS 8.3.7.5.3: a HEARTBEAT with firstSN <= 0, lastSN < 0 or lastSN < firstSN - 1 is
    // invalid. firstSN = lastSN + 1 is valid: a writer with nothing to offer.
    if (heartbeat.first_sn <= 0 || heartbeat.last_sn < 0 ||
        heartbeat.last_sn < heartbeat.first_sn - 1) {
        // For example, firstSN 5 with lastSN 4 passes, while firstSN 5 with lastSN 3 lands here.
        saturating_inc(counters_.invalid_heartbeats);
        return;
    }
    // first_available only moves forward. Numbers below it will never be resent, so their received
    // and irrelevant records go, and collect_in_order may pass over them.
    if (heartbeat.first_sn > w->first_available) {
        w->first_available = heartbeat.first_sn;
        w->received.erase(w->received.begin(), w->received.lower_bound(w->first_available));
        w->irrelevant.erase_below(w->first_available);
    }
    w->last_available = std::max(w->last_available, heartbeat.last_sn);
    // A reply is owed when the writer asks for one (no final flag), when fragments are pending, or
    // when any change is missing; missing_changes(1) only tests whether one exists.
    const bool owed =
        !heartbeat.final_flag || w->assembler.has_pending() || !w->missing_changes(1).empty();
    // An earlier due time is kept, so repeated HEARTBEATs do not postpone the reply.
    if (owed && !w->acknack_due_since) w->acknack_due_since = now;
    collect_in_order(*w, out);
}

std::vector<DeliveredSample> ReliableReader::handle_gap(const Guid& writer,
                                                        const GapSubmessage& gap) {
    std::vector<DeliveredSample> out;
    handle_gap(writer, gap, out);
    return out;
}

void ReliableReader::handle_gap(const Guid& writer, const GapSubmessage& gap,
                                std::vector<DeliveredSample>& out) {
    WriterProxyState* w = find(writer);
    if (w == nullptr) return;
    // DDSI-RTPS 8.3.7.4.3: gapStart and the gapList base must be positive.
    if (gap.gap_start <= 0 || gap.gap_list.base <= 0) {
        saturating_inc(counters_.invalid_gaps);
        return;
    }
    // gap_start up to base - 1 is one contiguous range. With gap_start 3 and base 7, numbers 3..6
    // are marked, and then each member of the list is marked on its own.
    if (gap.gap_start < gap.gap_list.base)
        mark_irrelevant(*w, gap.gap_start, gap.gap_list.base - 1);
    for (SequenceNumber sn : gap.gap_list.members())
        mark_irrelevant(*w, sn, sn);
    collect_in_order(*w, out);
}

void ReliableReader::mark_irrelevant(WriterProxyState& w, SequenceNumber first,
                                     SequenceNumber last) {
    // Nothing at or below `delivered` matters any more, nor below what the writer offers.
    const SequenceNumber floor =
        std::max(w.first_available, w.delivered == SN_MAX ? SN_MAX : w.delivered + 1);
    // The SN_MAX test keeps delivered + 1 from overflowing. With first_available 10 and delivered
    // 4, a GAP for 2..12 is clipped to 10..12.
    first = std::max(first, floor);
    if (first > last) return;
    w.irrelevant.add(first, last);
    // Far-future GAPs must not grow the set without bound; forgetting the highest range only
    // means those numbers get asked for again and the writer repeats the GAP.
    const std::size_t cap = std::max<std::size_t>(config_.max_samples_per_writer, 256);
    // The cap is the per-writer sample limit, but never fewer than 256 ranges.
    while (w.irrelevant.range_count() > cap)
        w.irrelevant.drop_highest();
    // Pending fragment buffers for the marked numbers are discarded. The iterator steps past each
    // entry before discard is called on it, so the loop never uses an entry that discard removes.
    auto& pending = w.assembler.pending();
    auto it = pending.lower_bound(first);
    while (it != pending.end() && it->first <= last) {
        const SequenceNumber sn = it->first;
        ++it;
        w.assembler.discard(sn);
    }
}

void ReliableReader::collect_in_order(WriterProxyState& w, std::vector<DeliveredSample>& out) {
    // Every step moves `delivered` forward by at least one, and each jump ends at a boundary
    // (a cached change, the end of a range, first_available), so a hostile HEARTBEAT or GAP
    // spanning billions of sequence numbers costs a handful of iterations.
    while (w.delivered != SN_MAX) {
        const SequenceNumber next = w.delivered + 1;
        const CacheChange* lowest = w.cache.lowest();
        const SequenceNumber before_cached = lowest ? lowest->sequence_number - 1 : SN_MAX;
        // The cached change with the next number is delivered and the loop tries the number after
        // it.
        if (lowest != nullptr && lowest->sequence_number == next) {
            out.push_back(to_delivered(w.proxy.remote_writer_guid, *w.cache.pop_lowest()));
            w.delivered = next;
            continue;
        }
        // Only numbers the writer has announced are passed over as received or irrelevant.
        if (next <= w.last_available) {
            if (w.received.contains(next)) {
                w.delivered = next;
                continue;
            }
            if (const auto* range = w.irrelevant.range_containing(next)) {
                // Jumps to the range's end, but no further than the writer's announced end or the
                // number before the lowest cached change. With delivered 4, range 5..100,
                // last_available 50 and lowest cached 20, delivered becomes 19, and 20 is
                // delivered on the next pass.
                w.delivered = std::min({range->second, w.last_available, before_cached});
                continue;
            }
        }
        if (next < w.first_available) {
            // Everything below first_available is gone from the writer, so delivery skips to just
            // before it, again stopping short of a cached change.
            w.delivered = std::min(w.first_available - 1, before_cached);
            continue;
        }
        // With skip_missing_ set, the missing numbers before the lowest cached change are given
        // up, so that change is delivered on the next pass.
        if (skip_missing_ && lowest != nullptr) {
            w.delivered = before_cached;
            continue;
        }
        // Otherwise the next number is still missing and delivery waits for it.
        break;
    }
    // Received and irrelevant records at or below delivered say nothing new, so they are pruned to
    // keep both sets small.
    if (!w.received.empty() && *w.received.begin() <= w.delivered) {
        w.received.erase(w.received.begin(), w.received.upper_bound(w.delivered));
    }
    if (!w.irrelevant.empty() && w.delivered != SN_MAX) w.irrelevant.erase_below(w.delivered + 1);
    // Fragments of samples passed over will never be needed; keeping them would also keep
    // NACK_FRAGs going out for them.
    if (w.assembler.has_pending()) w.assembler.discard_up_to(w.delivered);
}

WireResult<OutboundDatagram> ReliableReader::wrap_to_writer(const WriterProxyState& w,
                                                            std::uint8_t id, std::uint8_t flags,
                                                            const common::Bytes& body) const {
    // The submessage header's length field is 16 bits.
    if (body.size() > 0xFFFF) {
        return unexpected(WireError::value_out_of_range("submessage body exceeds u16::MAX"));
    }
    OutboundDatagram d;
    // Sizes the buffer for the RTPS header, INFO_DST with its 12-byte prefix, then this
    // submessage's header and body.
    d.bytes.reserve(RTPS_HEADER_SIZE + 16 + SUBMESSAGE_HEADER_SIZE + body.size());
    write_rtps_header(d.bytes, config_.reader_guid.prefix, PROTOCOL_VERSION_2_5, config_.vendor_id);
    // INFO_DST names the writer's participant. A receiver that filters as dispatch_submessages
    // does hands the reply only to that participant.
    write_submessage_header(d.bytes, submessage_id::INFO_DST, FLAG_E, 12);
    const auto& dst = w.proxy.remote_writer_guid.prefix.bytes;
    d.bytes.insert(d.bytes.end(), dst.begin(), dst.end());
    // FLAG_E is added on top of the flags write_body returned.
    write_submessage_header(d.bytes, id, static_cast<std::uint8_t>(flags | FLAG_E),
                            static_cast<std::uint16_t>(body.size()));
    d.bytes.insert(d.bytes.end(), body.begin(), body.end());
    // The datagram goes to the proxy's reply_targets.
    d.targets = w.reply_targets;
    return d;
}

std::optional<common::Instant> ReliableReader::next_deadline() const {
    // Mirrors tick_outbound(): every writer owed a response gets one once the delay has passed.
    std::optional<common::Instant> earliest;
    for (const WriterProxyState& w : writers_) {
        if (!w.acknack_due_since) continue;
        // A writer due since t is answered at t plus heartbeat_response_delay. The earliest such
        // time over all writers is returned, or none when no writer is owed a reply.
        const common::Instant due = *w.acknack_due_since + config_.heartbeat_response_delay;
        if (!earliest || due < *earliest) earliest = due;
    }
    return earliest;
}

WireResult<std::vector<OutboundDatagram>> ReliableReader::tick_outbound(common::Instant now) {
    std::vector<OutboundDatagram> out;
    for (WriterProxyState& w : writers_) {
        if (!w.acknack_due_since) continue;
        // Not yet due, so the writer stays scheduled for a later tick.
        if (now.saturating_since(*w.acknack_due_since) < config_.heartbeat_response_delay) {
            continue;
        }
        // Cleared here; a later HEARTBEAT, fragment or add_writer_proxy schedules the next reply.
        w.acknack_due_since.reset();

        common::Bytes body;
        for (const auto& [sn, buffer] : w.assembler.pending()) {
            // Only buffers still missing fragments get a NACK_FRAG.
            if (buffer.complete()) continue;
            NackFragSubmessage nack;
            nack.reader_id = config_.reader_guid.entity_id;
            nack.writer_id = w.proxy.remote_writer_guid.entity_id;
            nack.writer_sn = sn;
            nack.fragment_number_state = w.assembler.missing_fragments(sn);
            // NACK_FRAG and ACKNACK each take a fresh value from their own reader-wide counter, so
            // the writer can tell a new request from a repeated one.
            nack.count = ++nackfrag_count_;
            body.clear();
            const std::uint8_t flags = nack.write_body(body);
            auto d = wrap_to_writer(w, submessage_id::NACK_FRAG, flags, body);
            if (!d) return unexpected(d.error());
            out.push_back(std::move(*d));
        }

        const SequenceNumber base = w.acknack_base();
        // At most ACKNACK_SET_LIMIT (256) missing numbers from the base are listed.
        const std::vector<SequenceNumber> missing = w.missing_changes(ACKNACK_SET_LIMIT);
        AckNackSubmessage ack;
        ack.reader_id = config_.reader_guid.entity_id;
        ack.writer_id = w.proxy.remote_writer_guid.entity_id;
        ack.reader_sn_state = SequenceNumberSet::from_missing(base, missing);
        ack.count = ++acknack_count_;
        // Final means the reader needs no HEARTBEAT in reply. It is set only when nothing is
        // missing and the writer has announced at least one change, so a writer that has announced
        // nothing is still prompted.
        ack.final_flag = missing.empty() && w.last_available > 0;
        body.clear();
        const std::uint8_t flags = ack.write_body(body);
        auto d = wrap_to_writer(w, submessage_id::ACKNACK, flags, body);
        if (!d) return unexpected(d.error());
        out.push_back(std::move(*d));
    }
    return out;
}

}  // namespace halvora::rtps
