/*
 * The writer side of reliable delivery: each written payload is stored in a history cache under
 * the next sequence number and sent to every matched reader proxy as one DATA, or as DATA_FRAG
 * pieces when it exceeds that reader's fragment size, optionally followed by a HEARTBEAT.
 * Per-reader state lives in four vectors indexed in parallel (proxies_, targets_, open_,
 * own_limits_), which are always appended, replaced and erased together. The ACKNACK and NACK_FRAG
 * handlers only record what a reader acknowledged or asked for; tick() later flushes batched
 * messages, resends requested changes and fragments (or GAPs for those no longer stored) and sends
 * periodic HEARTBEATs. write_batched() leaves a message open per reader until a later write,
 * flush() or tick() closes it.
 */
#include "rtps/reliable_writer.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>

#include "rtps/datagram.hpp"
#include "rtps/reliability_internal.hpp"
#include "telemetry/protocol_metrics.hpp"

namespace halvora::rtps {
using detail::saturating_inc;
using detail::SN_MAX;

namespace {

// Bytes an INFO_TS adds to a message; used only to predict whether a DATA and its timestamp fit
// into the same message.
constexpr std::size_t INFO_TS_SIZE = 12;

// Successor that stops at SN_MAX instead of overflowing: after(SN_MAX) is SN_MAX. Used for GAP
// bases and HEARTBEAT firstSN.
SequenceNumber after(SequenceNumber sn) {
    return sn == SN_MAX ? SN_MAX : sn + 1;
}

// Shared precondition of create(), set_fragmentation() and set_reader_fragmentation(): a zero
// fragment size would divide by zero where fragment counts are computed, and an MTU below the RTPS
// header leaves no room for any message.
WireResult<void> check_fragmentation(std::size_t fragment_size, std::size_t mtu) {
    if (fragment_size == 0) {
        return unexpected(WireError::value_out_of_range("fragment_size must be > 0"));
    }
    if (mtu < RTPS_HEADER_SIZE) {
        return unexpected(WireError::value_out_of_range("mtu must accommodate RTPS header"));
    }
    return {};
}

// Every error raised in this file is ValueOutOfRange with a message; this only shortens that.
WireError fail(std::string_view what) {
    return WireError::value_out_of_range(what);
}

}  // namespace

// Validation comes before construction, so every writer starts with a nonzero fragment size and an
// MTU that holds the header.
WireResult<ReliableWriter> ReliableWriter::create(ReliableWriterConfig config) {
    if (auto ok = check_fragmentation(config.fragment_size, config.mtu); !ok) {
        return unexpected(ok.error());
    }
    return ReliableWriter(std::move(config));
}

// Metrics come from the config when it supplies them, otherwise from the shared rtps_metrics().
ReliableWriter::ReliableWriter(ReliableWriterConfig config)
    : config_(std::move(config)),
      history_(config_.history_kind, config_.history_depth, config_.max_samples,
               config_.per_instance),
      metrics_(config_.metrics ? *config_.metrics : telemetry::rtps_metrics()) {
    // The initial proxies go through add_reader_proxy one by one, so the parallel vectors get
    // matching entries and duplicate GUIDs in the list collapse into one proxy, the last one
    // winning.
    std::vector<ReaderProxy> initial = std::move(config_.reader_proxies);
    // Clearing after the move leaves the config's list in a known empty state; from here on
    // proxies live only in proxies_.
    config_.reader_proxies.clear();
    for (ReaderProxy& p : initial)
        add_reader_proxy(std::move(p));
}

// Changes the writer-wide default that applies to every reader without its own override, for
// messages built after the call.
WireResult<void> ReliableWriter::set_fragmentation(std::size_t fragment_size, std::size_t mtu) {
    if (auto ok = check_fragmentation(fragment_size, mtu); !ok) return ok;
    config_.fragment_size = fragment_size;
    config_.mtu = mtu;
    return {};
}

// Overrides the limits of one reader. Invalid limits fail before any lookup; an unmatched GUID
// yields false.
WireResult<bool> ReliableWriter::set_reader_fragmentation(const Guid& reader,
                                                          std::size_t fragment_size,
                                                          std::size_t mtu) {
    if (auto ok = check_fragmentation(fragment_size, mtu); !ok) return unexpected(ok.error());
    for (std::size_t i = 0; i < proxies_.size(); ++i) {
        if (proxies_[i].remote_reader_guid != reader) continue;
        // A message already open keeps the size it was opened with.
        own_limits_[i] = Fragmentation{fragment_size, mtu};
        return true;
    }
    return false;
}

// The effective limits for a matched reader (its override or the default); nullopt when the GUID
// is not matched.
std::optional<ReliableWriter::Fragmentation> ReliableWriter::reader_fragmentation(
    const Guid& reader) const {
    for (std::size_t i = 0; i < proxies_.size(); ++i) {
        if (proxies_[i].remote_reader_guid == reader) return limits(i);
    }
    return std::nullopt;
}

// Effective limits for proxy index i, which must be valid for own_limits_: its own override if
// set, else the writer-wide fragment size and MTU.
ReliableWriter::Fragmentation ReliableWriter::limits(std::size_t i) const {
    return own_limits_[i].value_or(Fragmentation{config_.fragment_size, config_.mtu});
}

// A reader with any multicast locator is reached only through those; otherwise through its unicast
// locators. The list is shared as const so every message built for that reader can hold it.
SharedTargets ReliableWriter::targets_for(const ReaderProxy& proxy) {
    return std::make_shared<const TargetList>(
        proxy.multicast_locators.empty() ? proxy.unicast_locators : proxy.multicast_locators);
}

void ReliableWriter::add_reader_proxy(ReaderProxy proxy) {
    // Forgetting the last HEARTBEAT instant makes the next tick() due at once, so a new or
    // re-added reader learns the writer's range without waiting a period.
    last_heartbeat_.reset();
    for (std::size_t i = 0; i < proxies_.size(); ++i) {
        if (proxies_[i].remote_reader_guid == proxy.remote_reader_guid) {
            targets_[i] = targets_for(proxy);
            proxies_[i] = std::move(proxy);
            // Its state restarts: what was open for the old proxy goes with it.
            open_[i] = OpenMessage{};
            own_limits_[i].reset();
            return;
        }
    }
    // A new reader gets one entry in each parallel vector: no open message and no own limits.
    targets_.push_back(targets_for(proxy));
    proxies_.push_back(std::move(proxy));
    open_.emplace_back();
    own_limits_.emplace_back();
}

// Erasing the same index from all four vectors keeps them aligned; release_retired() then runs
// because the removed reader may have been the one holding retired changes back.
bool ReliableWriter::remove_reader_proxy(const Guid& reader) {
    for (std::size_t i = 0; i < proxies_.size(); ++i) {
        if (proxies_[i].remote_reader_guid == reader) {
            proxies_.erase(proxies_.begin() + static_cast<std::ptrdiff_t>(i));
            targets_.erase(targets_.begin() + static_cast<std::ptrdiff_t>(i));
            open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
            own_limits_.erase(own_limits_.begin() + static_cast<std::ptrdiff_t>(i));
            release_retired();
            return true;
        }
    }
    return false;
}

// Linear search by GUID; the pointer is valid only until proxies_ is resized.
ReaderProxy* ReliableWriter::find(const Guid& reader) {
    for (ReaderProxy& p : proxies_) {
        if (p.remote_reader_guid == reader) return &p;
    }
    return nullptr;
}

// Moves the proxy's sent mark one step toward sn and reports whether sn itself is now the change
// to push. Example: highest_sent 4, sn 5 gives 5 and true. With highest_sent 2 (repairs pending)
// it becomes 3 and returns false, so the live write is not pushed and 3..5 come by repair, unless
// per instance 3 and 4 are no longer stored, when the loop runs on to 5.
bool ReliableWriter::advance_sent(ReaderProxy& p, SequenceNumber sn) const {
    if (p.highest_sent >= sn) return false;
    ++p.highest_sent;
    // Per instance, a change replaced before the proxy was sent it is only a GAP for the reader
    // now: the proxy is as far along as if it had been sent. Without this, a reader that asks
    // for the latest change of an instance rewritten faster than its repairs come would only
    // ever get GAPs.
    while (history_.per_instance() && p.highest_sent < sn && !history_.contains(p.highest_sent))
        ++p.highest_sent;
    return p.highest_sent == sn;
}

// Retired changes of a per-instance history are dropped only once every reliable proxy
// acknowledged them: the bound is the lowest highest_acked among reliable proxies, or last_sn_
// when there are none. Example: last_sn_ 10, reliable readers at 7 and 9 removes retired changes
// up to 7; best-effort proxies never hold them back.
void ReliableWriter::release_retired() {
    if (!history_.per_instance() || history_.retired_count() == 0) return;
    SequenceNumber acked = last_sn_;
    for (const ReaderProxy& p : proxies_) {
        if (p.reliable) acked = std::min(acked, p.highest_acked);
    }
    history_.remove_retired_up_to(acked);
}

const ReaderProxy* ReliableWriter::reader_proxy(const Guid& reader) const {
    for (const ReaderProxy& p : proxies_) {
        if (p.remote_reader_guid == reader) return &p;
    }
    return nullptr;
}

// Stores the next change without sending anything and returns its number and the shared payload
// that every proxy's messages will refer to. Fails at SN_MAX so numbers never wrap.
WireResult<StagedSample> ReliableWriter::stage_sample(common::ByteView payload,
                                                      std::optional<Time> timestamp,
                                                      const ChangeInfo& info) {
    if (last_sn_ == SN_MAX) return unexpected(fail("sequence number overflow"));
    const SequenceNumber sn = last_sn_ + 1;

    // A fresh buffer per sample. Reusing evicted ones needed proof that no other thread still
    // reads them, which use_count() cannot give, and bench_rtps_reliable showed no gain from it.
    common::SharedSlice shared(common::share_copy(payload));
    InsertResult inserted = history_.insert_returning_evicted(
        CacheChange{sn, shared, info.kind, info.key_hash, timestamp, info.key_hash_inline});
    // A rejected insert returns before last_sn_ moves, so the next write retries the same number.
    if (inserted.outcome == InsertOutcome::Rejected) {
        return unexpected(fail("history cache full or duplicate"));
    }
    // The number is taken only once the change is stored, so a refused write leaves no hole.
    last_sn_ = sn;
    // Run after each stored change so retired changes every reliable reader already acknowledged
    // do not linger.
    release_retired();
    return StagedSample{sn, std::move(shared)};
}

// Starts a message to proxy i with its current MTU and targets; when info_dst_ is set the reader's
// prefix is passed as destination.
MessageBuilder ReliableWriter::open_for(std::size_t i) const {
    std::optional<GuidPrefix> dst;
    if (info_dst_) dst = proxies_[i].remote_reader_guid.prefix;
    return MessageBuilder(config_.writer_guid.prefix, config_.vendor_id, limits(i).mtu,
                          targets_[i], dst);
}

// INFO_TS goes in only when the change carries a source timestamp; no caller here treats a false
// result (nothing added) as an error.
bool ReliableWriter::append_info_ts(MessageBuilder& builder, const CacheChange& change) {
    if (!change.source_timestamp) return false;
    return builder.try_add_info_ts(*change.source_timestamp);
}

// Writes the DATA header, plus inline QoS when needed, into scratch_ and returns the flags; the
// payload is not copied. scratch_ is shared, so the caller must use it before building any other
// submessage.
WireResult<std::uint8_t> ReliableWriter::data_head(const CacheChange& change,
                                                   const EntityId& reader_id) {
    DataSubmessage head;
    head.reader_id = reader_id;
    head.writer_id = config_.writer_guid.entity_id;
    head.writer_sn = change.sequence_number;
    // Zero means an alive change; anything else is a life-cycle change.
    const std::uint8_t status = status_info_bits(change.kind);
    // A life-cycle change carries its serialized key (K), or nothing when the inline key hash
    // names the instance.
    head.key_flag = status != 0 && !change.payload.empty();
    // Example: a dispose with a serialized key sets key_flag; one with an empty payload sets
    // no_payload and relies on the inline key hash.
    head.no_payload = status != 0 && change.payload.empty();
    scratch_.clear();
    auto flags = head.write_body_head(scratch_);
    const bool key_hash = change.key_hash && change.key_hash_inline;
    // Plain flags on error, or when there is nothing to put inline: an alive change without an
    // inline key hash.
    if (!flags || (!key_hash && status == 0)) return flags;
    // The inline QoS, little-endian as the E flag says: KEY_HASH, STATUS_INFO, sentinel.
    if (key_hash) {
        scratch_.insert(scratch_.end(), {0x70, 0x00, 0x10, 0x00});
        scratch_.insert(scratch_.end(), change.key_hash->begin(), change.key_hash->end());
    }
    if (status != 0) scratch_.insert(scratch_.end(), {0x71, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, status});
    scratch_.insert(scratch_.end(), {0x01, 0x00, 0x00, 0x00});
    // FLAG_Q tells the reader inline QoS follows the header.
    return static_cast<std::uint8_t>(*flags | DataSubmessage::FLAG_Q);
}

// Adds INFO_TS and DATA to an existing builder with the payload as a separate piece. It never
// rolls over: a DATA that does not fit is an error, so callers hand it a fresh builder or check
// the space first.
WireResult<void> ReliableWriter::add_sample_data(MessageBuilder& builder, const CacheChange& change,
                                                 const EntityId& reader_id) {
    append_info_ts(builder, change);
    auto flags = data_head(change, reader_id);
    if (!flags) return unexpected(flags.error());
    auto added = builder.try_add_submessage_split(submessage_id::DATA, *flags, scratch_,
                                                  change.payload.view());
    if (added.kind == MessageBuilder::AddResult::Kind::TooLarge) {
        return unexpected(fail("DATA body exceeds u16::MAX"));
    }
    if (added.kind == MessageBuilder::AddResult::Kind::DoesNotFit) {
        return unexpected(fail("DATA submessage does not fit into MTU"));
    }
    return {};
}

// Uses the writer-wide limits, never a reader's override.
WireResult<void> ReliableWriter::build_sample_datagrams(const CacheChange& change,
                                                        const EntityId& reader_id,
                                                        const SharedTargets& targets,
                                                        std::vector<OutboundDatagram>& out) {
    return build_sample_datagrams(change, reader_id, targets,
                                  Fragmentation{config_.fragment_size, config_.mtu}, out);
}

// Complete datagrams for one change: a single DATA message when the payload fits the fragment
// size, else one message per fragment. Example: 10000 bytes at fragment size 4000 gives total 3,
// covering bytes 0-4000, 4000-8000 and 8000-10000. An empty payload always takes the DATA path.
WireResult<void> ReliableWriter::build_sample_datagrams(const CacheChange& change,
                                                        const EntityId& reader_id,
                                                        const SharedTargets& targets,
                                                        Fragmentation limits,
                                                        std::vector<OutboundDatagram>& out) {
    const std::size_t length = change.payload.size();
    if (length <= limits.fragment_size) {
        MessageBuilder builder(config_.writer_guid.prefix, config_.vendor_id, limits.mtu, targets);
        if (auto r = add_sample_data(builder, change, reader_id); !r) return r;
        // The finished message is appended only when finish() yields one.
        if (auto done = std::move(builder).finish()) out.push_back(std::move(*done));
        return {};
    }
    if (length > std::numeric_limits<std::uint32_t>::max()) {
        return unexpected(fail("sample size exceeds u32::MAX"));
    }
    // Sample size and fragment size must fit the 32-bit and 16-bit fields of DATA_FRAG.
    if (limits.fragment_size > std::numeric_limits<std::uint16_t>::max()) {
        return unexpected(fail("fragment_size exceeds u16::MAX"));
    }
    const std::size_t total = (length + limits.fragment_size - 1) / limits.fragment_size;
    for (std::size_t i = 1; i <= total; ++i) {
        if (i >= std::numeric_limits<std::uint32_t>::max()) {
            return unexpected(fail("fragment number overflow"));
        }
        auto r = build_fragment(change, static_cast<FragmentNumber>(i), reader_id, targets,
                                limits, out);
        if (!r) return r;
    }
    return {};
}

// One fragment in a message of its own. It serves both first sends and NACK_FRAG repairs, so it
// rechecks its inputs. Example: fragment 3, size 4000, length 10000 gives offset 8000 and end
// 10000; fragment 4 gives offset 12000 and fails as beyond the sample.
WireResult<void> ReliableWriter::build_fragment(const CacheChange& change, FragmentNumber number,
                                                const EntityId& reader_id,
                                                const SharedTargets& targets,
                                                Fragmentation limits,
                                                std::vector<OutboundDatagram>& out) {
    if (number == 0) return unexpected(fail("fragment number must be >= 1"));
    const std::size_t length = change.payload.size();
    const std::size_t fragment_size = limits.fragment_size;
    if (fragment_size > std::numeric_limits<std::uint16_t>::max()) {
        return unexpected(fail("fragment_size exceeds u16::MAX"));
    }
    if (length > std::numeric_limits<std::uint32_t>::max()) {
        return unexpected(fail("sample size exceeds u32::MAX"));
    }
    // Computed in 64 bits so a large fragment number times the fragment size cannot overflow
    // before the range check.
    const std::uint64_t offset = std::uint64_t{number - 1} * fragment_size;
    if (offset >= length) return unexpected(fail("fragment number beyond sample"));
    const std::size_t end =
        std::min<std::size_t>(static_cast<std::size_t>(offset) + fragment_size, length);

    MessageBuilder builder(config_.writer_guid.prefix, config_.vendor_id, limits.mtu, targets);
    append_info_ts(builder, change);
    DataFragSubmessage head;
    head.reader_id = reader_id;
    head.writer_id = config_.writer_guid.entity_id;
    head.writer_sn = change.sequence_number;
    head.fragment_starting_num = number;
    head.fragments_in_submessage = 1;
    head.fragment_size = static_cast<std::uint16_t>(fragment_size);
    head.sample_size = static_cast<std::uint32_t>(length);
    scratch_.clear();
    const std::uint8_t flags = head.write_body_head(scratch_);
    auto added = builder.try_add_submessage_split(
        submessage_id::DATA_FRAG, flags, scratch_,
        change.payload.view().subspan(static_cast<std::size_t>(offset),
                                      end - static_cast<std::size_t>(offset)));
    // Any result other than Added is reported as not fitting; nothing is retried with a smaller
    // piece.
    if (added.kind != MessageBuilder::AddResult::Kind::Added) {
        return unexpected(fail("DATA_FRAG submessage does not fit into MTU"));
    }
    if (auto done = std::move(builder).finish()) out.push_back(std::move(*done));
    return {};
}

// Adds a DATA to a builder that may already hold repairs; append_or_roll_over finishes the message
// into out and continues in a new one when the DATA does not fit.
WireResult<void> ReliableWriter::append_data(MessageBuilder& builder, const CacheChange& change,
                                             const EntityId& reader_id,
                                             std::vector<OutboundDatagram>& out) {
    auto flags = data_head(change, reader_id);
    if (!flags) return unexpected(flags.error());
    // Keep INFO_TS in the same message as its DATA: if both do not fit, start the next message
    // now rather than leave the timestamp behind.
    const std::size_t needed = (change.source_timestamp ? INFO_TS_SIZE : 0) +
                               SUBMESSAGE_HEADER_SIZE + scratch_.size() + change.payload.size();
    // Only a message that already has content is closed early, when timestamp plus DATA would pass
    // the MTU; a body beyond u16 skips this and goes to append_or_roll_over as it is.
    if (builder.submessage_count() > 0 && builder.size() + needed > builder.mtu() &&
        scratch_.size() + change.payload.size() <= std::numeric_limits<std::uint16_t>::max()) {
        // Targets and MTU are copied before finish() consumes the builder, so the next message
        // goes to the same place at the same size.
        SharedTargets targets = builder.targets();
        const std::size_t mtu = builder.mtu();
        if (auto done = std::move(builder).finish()) out.push_back(std::move(*done));
        builder = MessageBuilder(config_.writer_guid.prefix, config_.vendor_id, mtu,
                                 std::move(targets));
    }
    append_info_ts(builder, change);
    return builder.append_or_roll_over(submessage_id::DATA, *flags, scratch_, change.payload.view(),
                                       out);
}

// GAP body for first..last in scratch_: gapStart is first and the gap list base is after(last).
// Example: first 5, last 9 gives start 5 and base 10, marking 5..9 irrelevant. Returns the flags.
std::uint8_t ReliableWriter::gap_body(SequenceNumber first, SequenceNumber last,
                                      const EntityId& reader_id) {
    GapSubmessage gap;
    gap.reader_id = reader_id;
    gap.writer_id = config_.writer_guid.entity_id;
    gap.gap_start = first;
    gap.gap_list.base = after(last);
    scratch_.clear();
    return gap.write_body(scratch_);
}

// A GAP has no payload; it rolls over into a new message when the current one is full.
WireResult<void> ReliableWriter::append_gap(MessageBuilder& builder, SequenceNumber first,
                                            SequenceNumber last, const EntityId& reader_id,
                                            std::vector<OutboundDatagram>& out) {
    const std::uint8_t flags = gap_body(first, last, reader_id);
    return builder.append_or_roll_over(submessage_id::GAP, flags, scratch_, {}, out);
}

// HEARTBEAT for one proxy. Each call advances heartbeat_count_, which all readers share, and
// counts a metric. last_cap lowers lastSN for a message closed before a change that is not in it.
HeartbeatSubmessage ReliableWriter::next_heartbeat(const ReaderProxy& proxy,
                                                   std::optional<SequenceNumber> last_cap) {
    HeartbeatSubmessage hb;
    hb.reader_id = proxy.remote_reader_guid.entity_id;
    hb.writer_id = config_.writer_guid.entity_id;
    // The last number written, even when its change has left the history (the reader then
    // has it as a GAP): a HEARTBEAT never takes back what an earlier one announced.
    hb.last_sn = last_sn_;
    if (last_cap) hb.last_sn = std::min(hb.last_sn, *last_cap);
    // Example: history 8..12, reader acked 9 gives first 10, last 12. An empty history with
    // last_sn_ 12 gives first 13, one past last, announcing nothing available.
    hb.first_sn = std::max(history_.min_sn().value_or(after(last_sn_)), after(proxy.highest_acked));
    // A reader that acknowledged everything need not answer: the Final flag spares the
    // ACKNACK that every peer would otherwise send back each period. Until a reader has
    // answered once, it is asked to.
    hb.final_flag = proxy.heard_from && proxy.highest_acked >= hb.last_sn;
    hb.count = ++heartbeat_count_;
    metrics_.heartbeats_sent->inc();
    return hb;
}

// Stages the change, then visits proxies in order: a proxy for which advance_sent() is false is
// left to repairs. Without heartbeat the change is pushed through build_sample_datagrams. With
// heartbeat each proxy gets DATA and HEARTBEAT in one message when unfragmented and aligned;
// fragments go first in their own messages, then a message carrying only the HEARTBEAT. An error
// part way returns with the change already stored.
WireResult<void> ReliableWriter::write_sample(common::ByteView payload,
                                              std::optional<Time> timestamp, bool heartbeat,
                                              std::vector<OutboundDatagram>& out,
                                              SequenceNumber& sn_out, const ChangeInfo& info) {
    auto staged = stage_sample(payload, timestamp, info);
    if (!staged) return unexpected(staged.error());
    const SequenceNumber sn = staged->sequence_number;
    sn_out = sn;
    const CacheChange change{sn,        std::move(staged->payload), info.kind, info.key_hash,
                             timestamp, info.key_hash_inline};
    for (std::size_t i = 0; i < proxies_.size(); ++i) {
        ReaderProxy& p = proxies_[i];
        const Fragmentation lim = limits(i);
        // Fragmentation is decided per reader against its own limits, so one write may go whole to
        // one reader and fragmented to another.
        const bool fragmented = payload.size() > lim.fragment_size;
        const bool push = advance_sent(p, sn);
        const EntityId& reader_id = p.remote_reader_guid.entity_id;
        if (!heartbeat) {
            if (push) {
                if (auto r = build_sample_datagrams(change, reader_id, targets_[i], lim, out); !r) {
                    return r;
                }
            }
            continue;
        }

        MessageBuilder builder = open_for(i);
        if (push && !fragmented) {
            if (auto r = add_sample_data(builder, change, reader_id); !r) return r;
            // A HEARTBEAT after an unaligned DATA would start off a 4-byte boundary; it then
            // goes in a message of its own.
            if (builder.size() % 4 != 0) {
                if (auto done = std::move(builder).finish()) out.push_back(std::move(*done));
                builder = open_for(i);
            }
        } else if (push) {
            if (auto r = build_sample_datagrams(change, reader_id, targets_[i], lim, out); !r) {
                return r;
            }
        }
        // Every proxy gets a HEARTBEAT in this mode, also one that was behind and got no DATA, so
        // it learns lastSN and can ask.
        const HeartbeatSubmessage hb = next_heartbeat(p);
        scratch_.clear();
        const std::uint8_t hb_flags = hb.write_body(scratch_);
        if (auto r =
                builder.append_or_roll_over(submessage_id::HEARTBEAT, hb_flags, scratch_, {}, out);
            !r) {
            return r;
        }
        if (auto done = std::move(builder).finish()) out.push_back(std::move(*done));
    }
    return {};
}

// Plain write without HEARTBEAT into a new vector; the number is discarded.
WireResult<std::vector<OutboundDatagram>> ReliableWriter::write_stamped(
    common::ByteView payload, std::optional<Time> timestamp, const ChangeInfo& info) {
    std::vector<OutboundDatagram> out;
    SequenceNumber sn = 0;
    if (auto r = write_sample(payload, timestamp, false, out, sn, info); !r) {
        return unexpected(r.error());
    }
    return out;
}

// Appending form: on error `out` is trimmed back to its size on entry; on success it returns the
// new number.
WireResult<SequenceNumber> ReliableWriter::write_stamped(common::ByteView payload,
                                                         std::optional<Time> timestamp,
                                                         std::vector<OutboundDatagram>& out,
                                                         const ChangeInfo& info) {
    const std::size_t start = out.size();
    SequenceNumber sn = 0;
    if (auto r = write_sample(payload, timestamp, false, out, sn, info); !r) {
        out.resize(start);
        return unexpected(r.error());
    }
    return sn;
}

// HEARTBEAT form with a default ChangeInfo, so always an alive change without key hash.
WireResult<std::vector<OutboundDatagram>> ReliableWriter::write_with_heartbeat_stamped(
    common::ByteView payload, std::optional<Time> timestamp) {
    std::vector<OutboundDatagram> out;
    SequenceNumber sn = 0;
    if (auto r = write_sample(payload, timestamp, true, out, sn, {}); !r) {
        return unexpected(r.error());
    }
    return out;
}

// Ends a builder with proxy i's HEARTBEAT and finishes it into out; the builder is consumed, so
// the caller must not use it afterwards. last_cap passes through to next_heartbeat.
WireResult<void> ReliableWriter::close_with_heartbeat(std::size_t i, MessageBuilder& builder,
                                                     std::vector<OutboundDatagram>& out,
                                                     std::optional<SequenceNumber> last_cap) {
    // A HEARTBEAT after an unaligned DATA would start off a 4-byte boundary; it then goes in a
    // message of its own.
    if (builder.size() % 4 != 0) {
        if (auto done = std::move(builder).finish()) out.push_back(std::move(*done));
        builder = open_for(i);
    }
    const HeartbeatSubmessage hb = next_heartbeat(proxies_[i], last_cap);
    scratch_.clear();
    const std::uint8_t flags = hb.write_body(scratch_);
    if (auto r = builder.append_or_roll_over(submessage_id::HEARTBEAT, flags, scratch_, {}, out);
        !r) {
        return r;
    }
    if (auto done = std::move(builder).finish()) out.push_back(std::move(*done));
    return {};
}

WireResult<void> ReliableWriter::close_open(std::size_t i, std::vector<OutboundDatagram>& out,
                                           std::optional<SequenceNumber> last_cap) {
    // Nothing open means nothing to do; the builder is moved out and the slot reset before
    // closing, so open_[i] is empty whatever the outcome.
    OpenMessage& m = open_[i];
    if (!m.builder) return {};
    MessageBuilder builder = std::move(*m.builder);
    m.builder.reset();
    if (m.heartbeat_owed) {
        m.heartbeat_owed = false;
        return close_with_heartbeat(i, builder, out, last_cap);
    }
    if (auto done = std::move(builder).finish()) out.push_back(std::move(*done));
    return {};
}

// Like write_sample, but unfragmented DATA accumulate in open_[i] across calls, so several samples
// share one datagram until it would overflow, a fragmented sample, flush() or tick() closes it. A
// requested HEARTBEAT is owed by the open message and sent when it closes. On error `out` is
// trimmed back to its size on entry.
WireResult<SequenceNumber> ReliableWriter::write_batched(common::ByteView payload,
                                                         std::optional<Time> timestamp,
                                                         bool heartbeat,
                                                         std::vector<OutboundDatagram>& out,
                                                         const ChangeInfo& info) {
    const std::size_t start = out.size();
    auto failed = [&](const WireError& e) -> WireResult<SequenceNumber> {
        out.resize(start);
        return unexpected(e);
    };
    auto staged = stage_sample(payload, timestamp, info);
    // Staging fails before anything was appended, so no trim is needed.
    if (!staged) return unexpected(staged.error());
    const SequenceNumber sn = staged->sequence_number;
    const CacheChange change{sn,        std::move(staged->payload), info.kind, info.key_hash,
                             timestamp, info.key_hash_inline};
    // Built with an empty reader id only so scratch_ gives the header size for `needed`;
    // add_sample_data rebuilds it per reader.
    auto flags = data_head(change, EntityId{});
    if (!flags) return failed(flags.error());
    // What the DATA takes in a message, and room kept for the HEARTBEAT that may close it.
    const std::size_t needed = (timestamp ? INFO_TS_SIZE : 0) + SUBMESSAGE_HEADER_SIZE +
                               scratch_.size() + payload.size();
    // Space held back in a message that owes a HEARTBEAT, so a DATA added to it leaves room to
    // close it with that HEARTBEAT.
    constexpr std::size_t HEARTBEAT_ROOM = SUBMESSAGE_HEADER_SIZE + 28;
    for (std::size_t i = 0; i < proxies_.size(); ++i) {
        ReaderProxy& p = proxies_[i];
        OpenMessage& m = open_[i];
        const Fragmentation lim = limits(i);
        const bool fragmented = payload.size() > lim.fragment_size;
        const bool push = advance_sent(p, sn);
        const EntityId& reader_id = p.remote_reader_guid.entity_id;
        if (!push) {
            // Behind (repairs are on their way): the HEARTBEAT alone.
            if (heartbeat) {
                // The open message goes out first so its DATA precede this HEARTBEAT; no cap is
                // passed, so lastSN announces sn, which the behind reader will get by repair.
                if (auto r = close_open(i, out); !r) return failed(r.error());
                MessageBuilder builder = open_for(i);
                if (auto r = close_with_heartbeat(i, builder, out); !r) return failed(r.error());
            }
            continue;
        }
        if (fragmented) {
            // The open message is closed with lastSN capped at sn-1, because its owed HEARTBEAT
            // leaves before the fragments of sn. Example: open 11 and 12 owing a HEARTBEAT, sn 13
            // fragmented: HEARTBEAT with last 12, fragments of 13, then, when asked, a HEARTBEAT
            // with last 13.
            if (auto r = close_open(i, out, sn - 1); !r) return failed(r.error());
            if (auto r = build_sample_datagrams(change, reader_id, targets_[i], lim, out); !r) {
                return failed(r.error());
            }
            if (heartbeat) {
                MessageBuilder builder = open_for(i);
                if (auto r = close_with_heartbeat(i, builder, out); !r) return failed(r.error());
            }
            continue;
        }
        if (m.builder && m.builder->submessage_count() > 0) {
            const std::size_t reserve = m.heartbeat_owed ? HEARTBEAT_ROOM : 0;
            // Closed when the next DATA would start off a 4-byte boundary or pass the MTU
            // including the owed HEARTBEAT room. Example: MTU 1400, size 1300, needed 120 gives
            // 1420 and closes it, capped at sn-1 since sn is not in it.
            if (m.builder->size() % 4 != 0 ||
                m.builder->size() + needed + reserve > m.builder->mtu()) {
                if (auto r = close_open(i, out, sn - 1); !r) return failed(r.error());
            }
        }
        // A fresh builder when none is open, including right after the close above.
        if (!m.builder) m.builder.emplace(open_for(i));
        if (auto r = add_sample_data(*m.builder, change, reader_id); !r) return failed(r.error());
        // Once owed, the HEARTBEAT stays owed until the message closes.
        if (heartbeat) m.heartbeat_owed = true;
    }
    return sn;
}

// Closes every open message. With heartbeat set, each reader that has not acknowledged last_sn_ is
// owed a HEARTBEAT, opening an otherwise empty message for it; fully acknowledged readers get
// none. Unlike tick(), it does not trim `out` on error.
WireResult<void> ReliableWriter::flush(std::vector<OutboundDatagram>& out, bool heartbeat) {
    for (std::size_t i = 0; i < proxies_.size(); ++i) {
        if (heartbeat && proxies_[i].highest_acked < last_sn_) {
            if (!open_[i].builder) open_[i].builder.emplace(open_for(i));
            open_[i].heartbeat_owed = true;
        }
        if (auto r = close_open(i, out); !r) return r;
    }
    return {};
}

// True when any reader has a batched message waiting; next_deadline() treats that as due now.
bool ReliableWriter::has_open_messages() const {
    return std::any_of(open_.begin(), open_.end(),
                       [](const OpenMessage& m) { return m.builder.has_value(); });
}

// The largest count of written changes a reliable reader has not acknowledged; the min clamps a
// mark above last_sn_ to zero. Example: last 20, reliable readers at 15 and 18 gives 5; no
// reliable reader gives 0.
SequenceNumber ReliableWriter::outstanding() const {
    SequenceNumber most = 0;
    for (const ReaderProxy& p : proxies_) {
        if (p.reliable) most = std::max(most, last_sn_ - std::min(p.highest_acked, last_sn_));
    }
    return most;
}

// base is the first number the reader still lacks, so base-1 is acknowledged; base 0 acknowledges
// nothing and leaves heard_from unchanged. Example: base 8, requested {8, 10}, last_sn_ 12: acked
// 7, requests at or below 7 dropped, 8 and 10 recorded for tick().
void ReliableWriter::handle_acknack(const Guid& reader, SequenceNumber base,
                                    std::span<const SequenceNumber> requested) {
    metrics_.acknacks_received->inc();
    ReaderProxy* p = find(reader);
    if (p == nullptr) {
        saturating_inc(counters_.acknack_unknown_reader);
        return;
    }
    if (base > 0) {
        SequenceNumber acked = base - 1;
        if (acked > last_sn_) {
            // Acknowledging what was never written would push the proxy's HEARTBEAT firstSN
            // past lastSN and hide real losses.
            saturating_inc(counters_.acknack_rejected);
            acked = last_sn_;
        }
        const bool advanced = acked > p->highest_acked;
        p->highest_acked = std::max(p->highest_acked, acked);
        p->heard_from = true;
        if (advanced && p->reliable) release_retired();
    }
    // Change and fragment requests at or below the acknowledged mark are stale and dropped; both
    // are keyed by sequence number.
    const SequenceNumber acked = p->highest_acked;
    p->requested_changes.erase(p->requested_changes.begin(),
                               p->requested_changes.upper_bound(acked));
    p->requested_fragments.erase(p->requested_fragments.begin(),
                                 p->requested_fragments.upper_bound(acked));
    for (SequenceNumber sn : requested) {
        if (sn <= acked) continue;
        if (sn > last_sn_) {
            // A GAP for a number not yet written would make the reader drop it once it is.
            saturating_inc(counters_.acknack_rejected);
            continue;
        }
        // A std::set, so repeated requests for the same number collapse.
        p->requested_changes.insert(sn);
    }
    const std::optional<SequenceNumber> top = history_.max_sn();
    // An empty set from a reader that has nothing yet (base 0 or 1, the preemptive form) pulls
    // the whole history, so that a late joiner need not wait for a HEARTBEAT round. From a
    // reader further along it only acknowledges: what lies past its base is on its way, and
    // resending it on every acknowledgement floods a fast stream with duplicates.
    if (requested.empty() && base <= 1 && top && *top > acked) {
        // Pull only what is stored: numbers below the history are announced as gone by the
        // HEARTBEAT's firstSN, and a range from 1 could hold billions of entries.
        const SequenceNumber from = std::max(after(acked), *history_.min_sn());
        // Numbers ascend, so each insert at end() is hinted; the break keeps sn from overflowing
        // at SN_MAX.
        for (SequenceNumber sn = from; sn <= *top; ++sn) {
            p->requested_changes.insert(p->requested_changes.end(), sn);
            if (sn == SN_MAX) break;
        }
    }
}

// Expands the ACKNACK bitmap into a list of numbers and applies them with its base.
void ReliableWriter::handle_acknack(const Guid& reader, const AckNackSubmessage& acknack) {
    const std::vector<SequenceNumber> requested = acknack.reader_sn_state.members();
    handle_acknack(reader, acknack.reader_sn_state.base, requested);
}

// A NACK_FRAG for another writer id is ignored uncounted. accepted is counted before the range
// check, so a rejected one counts in both.
void ReliableWriter::handle_nackfrag(const Guid& reader, const NackFragSubmessage& nackfrag) {
    if (nackfrag.writer_id != config_.writer_guid.entity_id) return;
    ReaderProxy* p = find(reader);
    if (p == nullptr) {
        saturating_inc(counters_.nackfrag_unknown_reader);
        return;
    }
    saturating_inc(counters_.nackfrag_accepted);
    const SequenceNumber sn = nackfrag.writer_sn;
    if (sn <= 0 || sn > last_sn_) {
        saturating_inc(counters_.nackfrag_rejected);
        return;
    }
    const CacheChange* change = history_.find(sn);
    // The entry is created before the history lookup, so a number no longer stored stays requested
    // with no fragments and tick() answers it with a GAP.
    auto& fragments = p->requested_fragments[sn];
    if (change == nullptr) return;  // answered with a GAP
    const std::size_t length = change->payload.size();
    // The fragment count uses this reader's current limits; its index comes from the pointer's
    // offset into proxies_.
    const std::size_t fragment_size = limits(static_cast<std::size_t>(p - proxies_.data())).fragment_size;
    // Example: 10000 bytes at size 4000 gives 3; an empty payload gives 0, so every number is
    // refused.
    const std::size_t total = length == 0 ? 0 : (length + fragment_size - 1) / fragment_size;
    for (FragmentNumber f : nackfrag.fragment_number_state.members()) {
        // Refused here rather than at the tick, where one bad number would fail the whole
        // round for every reader.
        if (f == 0 || f > total) {
            saturating_inc(counters_.nackfrag_rejected);
            continue;
        }
        fragments.insert(f);
    }
    // An entry left with no valid numbers is removed, so neither tick() nor next_deadline() sees
    // work for it.
    if (fragments.empty()) p->requested_fragments.erase(sn);
}

// Convenience form collecting tick()'s datagrams in a new vector.
WireResult<std::vector<OutboundDatagram>> ReliableWriter::tick(common::Instant now) {
    std::vector<OutboundDatagram> out;
    if (auto r = tick(now, out); !r) return unexpected(r.error());
    return out;
}

// A default Instant means due now. Otherwise the earliest of the next HEARTBEAT period and the end
// of a hold-off on repeated repair requests.
std::optional<common::Instant> ReliableWriter::next_deadline() const {
    // Mirrors the decisions of tick(): what it would send, and from when.
    if (proxies_.empty()) return std::nullopt;
    if (has_open_messages()) return common::Instant{};
    std::optional<common::Instant> held;
    for (std::size_t i = 0; i < proxies_.size(); ++i) {
        const ReaderProxy& p = proxies_[i];
        const std::size_t fragment_size = limits(i).fragment_size;
        if (!p.requested_changes.empty()) {
            // A request beyond what the last round resent is never held off. Example: resent_high
            // 30, largest request 32 gives due now.
            if (!p.resent_at || *p.requested_changes.rbegin() > p.resent_high) {
                return common::Instant{};
            }
            const common::Instant until = *p.resent_at + config_.repair_holdoff;
            held = held ? std::min(*held, until) : until;
        }
        for (const auto& [sn, numbers] : p.requested_fragments) {
            const CacheChange* change = history_.find(sn);
            if (change == nullptr) return common::Instant{};  // answered with a GAP
            // Numbers past the end under a fragment size changed since are dropped unsent.
            for (FragmentNumber f : numbers) {
                if (std::uint64_t{f - 1} * fragment_size < change->payload.size()) {
                    return common::Instant{};
                }
            }
        }
    }
    // No HEARTBEAT sent yet (none ever, or a reader was just added) is due now.
    if (!last_heartbeat_) return common::Instant{};
    const common::Instant beat = *last_heartbeat_ + config_.heartbeat_period;
    return held ? std::min(*held, beat) : beat;
}

// Order per call: open batches are flushed, then per proxy fragment repairs (each in its own
// message, or one GAP when the change is gone), change repairs subject to the hold-off, and a
// HEARTBEAT when the period is due or repairs went out. On error `out` is trimmed back to its size
// on entry.
WireResult<void> ReliableWriter::tick(common::Instant now, std::vector<OutboundDatagram>& out) {
    const std::size_t start = out.size();
    // An empty history is announced too (first = last + 1): a reader that never hears a
    // HEARTBEAT keeps sending preemptive ACKNACKs (Fast DDS: every ~70 ms, forever).
    const bool due =
        !proxies_.empty() &&
        (!last_heartbeat_ || now.saturating_since(*last_heartbeat_) >= config_.heartbeat_period);
    bool heartbeat_sent = false;
    auto failed = [&](const WireError& e) -> WireResult<void> {
        out.resize(start);
        return unexpected(e);
    };
    // Batched samples go before any repair or HEARTBEAT that may speak of them.
    if (auto r = flush(out); !r) return failed(r.error());

    for (std::size_t i = 0; i < proxies_.size(); ++i) {
        ReaderProxy& p = proxies_[i];
        const SharedTargets& targets = targets_[i];
        const EntityId& reader_id = p.remote_reader_guid.entity_id;
        const Fragmentation lim = limits(i);

        // Swapping takes all fragment requests out of the proxy; NACK_FRAGs handled later start a
        // fresh map.
        std::map<SequenceNumber, std::set<FragmentNumber>> fragments;
        fragments.swap(p.requested_fragments);
        for (const auto& [sn, numbers] : fragments) {
            const CacheChange* change = history_.find(sn);
            if (change == nullptr) {
                // A single-number GAP in its own message; try_add_submessage does not roll over,
                // so a GAP that does not fit fails the tick.
                MessageBuilder builder = open_for(i);
                const std::uint8_t flags = gap_body(sn, sn, reader_id);
                if (builder.try_add_submessage(submessage_id::GAP, flags, scratch_).kind !=
                    MessageBuilder::AddResult::Kind::Added) {
                    return failed(fail("GAP submessage does not fit into MTU"));
                }
                if (auto done = std::move(builder).finish()) out.push_back(std::move(*done));
                continue;
            }
            const std::size_t length = change->payload.size();
            for (FragmentNumber f : numbers) {
                // The fragment size may have changed since the request was accepted.
                if (std::uint64_t{f - 1} * lim.fragment_size >= length) {
                    saturating_inc(counters_.nackfrag_rejected);
                    continue;
                }
                metrics_.retransmits->inc();
                metrics_.fragmented_samples->inc();
                if (auto r = build_fragment(*change, f, reader_id, targets, lim, out); !r) {
                    return failed(r.error());
                }
            }
        }

        std::set<SequenceNumber> requested;
        requested.swap(p.requested_changes);
        // Example: resent_high 40 resent at t, hold-off 50 ms, now t+20 ms, requested {35, 41,
        // 42}: 35 is put back, 41 and 42 are resent and resent_high becomes 42.
        if (p.resent_at && now.saturating_since(*p.resent_at) < config_.repair_holdoff) {
            // Asked again for what the last round resent: that round is most likely still on
            // its way. Kept for when the hold-off has passed.
            auto keep_end = requested.upper_bound(p.resent_high);
            p.requested_changes.insert(requested.begin(), keep_end);
            requested.erase(requested.begin(), keep_end);
        }
        // The hold-off restarts only when this round resends something.
        if (!requested.empty()) {
            p.resent_high = *requested.rbegin();
            p.resent_at = now;
        }
        MessageBuilder builder = open_for(i);
        for (auto it = requested.begin(); it != requested.end(); ++it) {
            const SequenceNumber sn = *it;
            metrics_.retransmits->inc();
            const CacheChange* change = history_.find(sn);
            if (change == nullptr) {
                // One GAP for the whole hole, up to the next change stored: a history kept per
                // instance has long ones, and a reader asks for at most 256 numbers at a time.
                const std::optional<SequenceNumber> next = history_.next_stored(sn);
                // Example: 5 requested, next stored 12 gives GAP 5..11; nothing stored after 5
                // gives GAP 5..max(5, last_sn_). Requested numbers inside the GAP are then
                // skipped.
                const SequenceNumber last = next ? *next - 1 : std::max(sn, last_sn_);
                if (auto r = append_gap(builder, sn, last, reader_id, out); !r) {
                    return failed(r.error());
                }
                // Moving the sent mark past the GAP lets advance_sent() push live writes to this
                // reader again.
                p.highest_sent = std::max(p.highest_sent, last);
                while (std::next(it) != requested.end() && *std::next(it) <= last)
                    ++it;
                continue;
            }
            if (change->payload.size() > lim.fragment_size) {
                // The current message is finished first so the fragments follow what came before,
                // then a new builder takes later repairs.
                if (auto done = std::move(builder).finish()) out.push_back(std::move(*done));
                if (auto r = build_sample_datagrams(*change, reader_id, targets, lim, out); !r) {
                    return failed(r.error());
                }
                builder = open_for(i);
            } else if (auto r = append_data(builder, *change, reader_id, out); !r) {
                return failed(r.error());
            }
            // A repaired proxy is as far along as a pushed one; live writes reach it again.
            p.highest_sent = std::max(p.highest_sent, sn);
        }

        // After repairs the reader is asked at once what it still misses: waiting for the
        // periodic HEARTBEAT would make every further round of a large repair (a reader
        // keeps only so much beyond a hole) cost a whole period.
        if (due || !requested.empty()) {
            const HeartbeatSubmessage hb = next_heartbeat(p);
            scratch_.clear();
            const std::uint8_t flags = hb.write_body(scratch_);
            if (auto r =
                    builder.append_or_roll_over(submessage_id::HEARTBEAT, flags, scratch_, {}, out);
                !r) {
                return failed(r.error());
            }
            heartbeat_sent = true;
        }
        // The builder is finished for every proxy; its result is appended only when present.
        if (auto done = std::move(builder).finish()) out.push_back(std::move(*done));
    }
    // A HEARTBEAT sent only because of repairs also restarts the period for every proxy.
    if (heartbeat_sent) last_heartbeat_ = now;
    return {};
}

}  // namespace halvora::rtps
