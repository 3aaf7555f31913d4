/*
 * Builds this participant's SPDP announcement and dispose datagrams, turns a received datagram
 * into a discovered participant, a departure or nothing, and keeps the table of known participants
 * with lease-based expiry. SpdpBeacon stamps each message with next_sn_ and advances it only after
 * a successful encode, so announcements and disposes draw from one counter.
 * SpdpReader::parse_datagram keeps no state and stops at the first DATA from an SPDP writer that
 * yields a record or a dispose for the header's own prefix. Its DiscoveredParticipant results feed
 * DiscoveredParticipantsCache::insert, and refresh, expire and next_expiry all work from each
 * entry's last_seen plus lease; every change in size republishes the participants_known gauge.
 */
#include "discovery/spdp.hpp"

// GCC 12 with the sanitizers reports the inactive alternatives of the returned std::variant as
// "maybe uninitialized" when it is moved into the result: a known false positive of that
// compiler (every construction below names its alternative explicitly).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <limits>

#include "rtps/builtin_topic_data.hpp"
#include "rtps/datagram.hpp"
#include "rtps/history_cache.hpp"
#include "rtps/parameter_list.hpp"
#include "rtps/wire_time.hpp"
#include "telemetry/protocol_metrics.hpp"

namespace halvora::discovery {
namespace {

using rtps::DataSubmessage;
using rtps::EntityId;
using rtps::GuidPrefix;

// The secure counterpart of the builtin SPDP writer; is_spdp_writer accepts DATA from either, so
// announcements and disposes from both are read the same way.
constexpr EntityId SECURE_SPDP_WRITER{{0xFF, 0x01, 0x01}, 0xC2};
// Parameter ids that serialize_dispose writes into the inline QoS and that status_flags and
// disposed_prefix read back on the receiving side.
constexpr std::uint16_t PID_KEY_HASH = 0x0070;
constexpr std::uint16_t PID_STATUS_INFO = 0x0071;
// Bits of the last STATUS_INFO octet: a dispose we send sets both, while parse_datagram treats
// either one alone as a departure.
constexpr std::uint8_t STATUS_DISPOSED = 0x01;
constexpr std::uint8_t STATUS_UNREGISTERED = 0x02;

bool is_spdp_writer(const EntityId& id) {
    return id == rtps::ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER || id == SECURE_SPDP_WRITER;
}

// The STATUS_INFO flags of a DATA's inline QoS (0 when absent).
std::uint8_t status_flags(const DataSubmessage& d) {
    if (!d.inline_qos) return 0;
    const rtps::Parameter* p = d.inline_qos->find(PID_STATUS_INFO);
    // The flags are read only from a four-octet value, where they sit in the last octet; a value
    // of any other size counts as no status, so the DATA is then handled as a plain announcement.
    if (p == nullptr || p->value.size() != 4) return 0;
    return p->value[3];
}

// The departing participant's prefix is the first 12 octets of a 16-octet KEY_HASH (the layout
// serialize_dispose writes from the full GUID). Failing that, it comes from the PARTICIPANT_GUID
// inside the serialized key payload, and when neither is present the result is nullopt.
std::optional<GuidPrefix> disposed_prefix(const DataSubmessage& d) {
    if (d.inline_qos) {
        if (const rtps::Parameter* p = d.inline_qos->find(PID_KEY_HASH);
            p != nullptr && p->value.size() == 16) {
            GuidPrefix prefix;
            std::copy_n(p->value.begin(), 12, prefix.bytes.begin());
            return prefix;
        }
    }
    // A KEY_HASH that is missing or not 16 octets long falls through to the payload, so a dispose
    // that carries only the serialized key is still recognised.
    if (auto guid = rtps::guid_from_serialized_key(d.serialized_payload.view(),
                                                   rtps::PID_PARTICIPANT_GUID)) {
        return guid->prefix;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Duration> to_duration(const rtps::Duration& d) {
    // The infinite marker is tested before conversion so that it is never turned into a large
    // finite span; a negative seconds field is treated the same way, so such a lease never
    // expires.
    if (d == rtps::DURATION_INFINITE || d.seconds < 0) return std::nullopt;
    return rtps::to_nanos(d);
}

rtps::Duration to_wire_duration(Duration d) {
    return rtps::duration_from_nanos(d);
}

rtps::WireResult<common::Bytes> SpdpBeacon::serialize() {
    metrics_.spdp_announcements_sent->inc();
    // At the largest sequence number the beacon refuses to send rather than wrap, so once this is
    // reached every later call fails the same way.
    if (next_sn_ == std::numeric_limits<rtps::SequenceNumber>::max()) {
        return unexpected(rtps::WireError::value_out_of_range("spdp beacon sequence overflow"));
    }
    DataSubmessage d;
    d.reader_id = rtps::ENTITYID_SPDP_BUILTIN_PARTICIPANT_READER;
    d.writer_id = rtps::ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER;
    d.writer_sn = next_sn_;
    // The record is re-encoded from data_ as PL-CDR little-endian on every call, not cached
    // between announcements.
    d.serialized_payload = common::SharedSlice(common::share_bytes(data_.to_pl_cdr_le()));
    // The RTPS header carries our own participant prefix, which a receiving parse_datagram
    // compares against participant_guid inside the record.
    auto bytes = rtps::encode_data_datagram(data_.participant_guid.prefix,
                                            rtps::PROTOCOL_VERSION_2_5, vendor_, {&d, 1});
    // Only a successful encode uses up the number: if next_sn_ is 5 and encoding fails, the next
    // attempt is sent with 5 again.
    if (bytes) ++next_sn_;
    return bytes;
}

// This shares next_sn_ with serialize, so a dispose sent after announcements 1 to 3 goes out as 4.
// Unlike serialize, it does not bump the announcements metric.
rtps::WireResult<common::Bytes> SpdpBeacon::serialize_dispose() {
    if (next_sn_ == std::numeric_limits<rtps::SequenceNumber>::max()) {
        return unexpected(rtps::WireError::value_out_of_range("spdp beacon sequence overflow"));
    }
    const auto guid = data_.participant_guid.to_bytes();
    DataSubmessage d;
    d.reader_id = rtps::ENTITYID_SPDP_BUILTIN_PARTICIPANT_READER;
    d.writer_id = rtps::ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER;
    d.writer_sn = next_sn_;
    // The K flag marks the payload as a serialized key rather than a full record. The inline QoS
    // then carries the 16-octet GUID as KEY_HASH and both status bits, in the layout that
    // status_flags and disposed_prefix expect.
    d.key_flag = true;
    rtps::ParameterList qos;
    qos.push(PID_KEY_HASH, common::ByteView(guid));
    // The flags go into the last of the four octets, the only octet that status_flags reads.
    const std::uint8_t status[4] = {0, 0, 0, STATUS_DISPOSED | STATUS_UNREGISTERED};
    qos.push(PID_STATUS_INFO, common::ByteView(status));
    d.inline_qos = std::move(qos);
    d.serialized_payload = common::SharedSlice(common::share_bytes(
        rtps::serialized_key_payload(data_.participant_guid, rtps::PID_PARTICIPANT_GUID)));
    auto bytes = rtps::encode_data_datagram(data_.participant_guid.prefix,
                                            rtps::PROTOCOL_VERSION_2_5, vendor_, {&d, 1});
    if (bytes) ++next_sn_;
    return bytes;
}

rtps::WireResult<SpdpMessage> SpdpReader::parse_datagram(common::ByteView message) {
    // A datagram that fails to decode returns its error; no submessage is looked at.
    auto parsed = rtps::decode_datagram(message);
    if (!parsed) return unexpected(parsed.error());
    for (const rtps::ParsedSubmessage& s : parsed->submessages) {
        const auto* d = std::get_if<DataSubmessage>(&s);
        // Submessages other than DATA, and DATA from any other writer, are skipped, and the loop
        // continues with the next submessage.
        if (d == nullptr || !is_spdp_writer(d->writer_id)) continue;

        // This is tested before key_flag, so a keyed DATA that carries a dispose status is read as
        // a departure rather than skipped.
        if (status_flags(*d) & (STATUS_DISPOSED | STATUS_UNREGISTERED)) {
            auto prefix = disposed_prefix(*d);
            // A dispose with no recoverable key, or one naming a prefix other than the header's,
            // is skipped; later submessages in the same datagram are still tried.
            if (!prefix || *prefix != parsed->guid_prefix) continue;
            return SpdpMessage(std::in_place_type<ParticipantGone>, *prefix);
        }
        if (d->key_flag) continue;  // a key alone, without a dispose, says nothing

        auto record = rtps::ParticipantBuiltinTopicData::from_pl_cdr_le(d->serialized_payload.view());
        if (!record) {
            // A payload in an unsupported encapsulation moves on to the next submessage. Any other
            // decode error ends the whole call with that error, even if later submessages would
            // have parsed.
            if (record.error().kind == rtps::WireError::Kind::UnsupportedEncapsulation) continue;
            return unexpected(record.error());
        }
        // A record whose GUID prefix differs from the sender's header is ignored, and the search
        // continues.
        if (record->participant_guid.prefix != parsed->guid_prefix) continue;
        return SpdpMessage(std::in_place_type<DiscoveredParticipant>, std::move(*record),
                           parsed->guid_prefix, parsed->vendor_id);
    }
    // Reached when the datagram decoded but no submessage produced a record or a dispose.
    return SpdpMessage(std::in_place_type<NoParticipantData>);
}

// An existing prefix is always updated, even when the table is full; only a new prefix is checked
// against capacity_ and can be refused.
DiscoveredParticipantsCache::Insert DiscoveredParticipantsCache::insert(
    DiscoveredParticipant participant, Instant now) {
    const GuidPrefix key = participant.data.participant_guid.prefix;
    const std::optional<Duration> lease = to_duration(participant.data.lease_duration);
    if (auto it = entries_.find(key); it != entries_.end()) {
        it->second.participant = std::move(participant);
        // A copy that took longer on another socket must not move the lease backwards.
        it->second.last_seen = std::max(it->second.last_seen, now);
        // The lease always takes the newest announcement's value, so a participant that switches
        // to an infinite lease (nullopt) stops expiring.
        it->second.lease = lease;
        return Insert::Updated;
    }
    if (entries_.size() >= capacity_) {
        // The refusal count saturates instead of wrapping.
        if (refused_ != std::numeric_limits<std::uint64_t>::max()) ++refused_;
        return Insert::Refused;
    }
    // A new entry starts its lease at now; the gauge is published only when the size changes, not
    // on updates.
    entries_.emplace(key, KnownParticipant{std::move(participant), now, lease});
    publish_count();
    return Insert::New;
}

// Unknown prefixes are ignored, so a message from an unknown sender never creates an entry;
// std::max keeps a late, older timestamp from shortening the lease.
void DiscoveredParticipantsCache::refresh(const GuidPrefix& prefix, Instant now) {
    if (auto it = entries_.find(prefix); it != entries_.end()) {
        it->second.last_seen = std::max(it->second.last_seen, now);
    }
}

bool DiscoveredParticipantsCache::remove(const GuidPrefix& prefix) {
    const bool removed = entries_.erase(prefix) > 0;
    if (removed) publish_count();
    return removed;
}

// An entry expires once now reaches last_seen + lease: with last_seen at 10 s and a 5 s lease it
// is removed at now = 15 s exactly. Entries without a lease are never removed here.
std::vector<GuidPrefix> DiscoveredParticipantsCache::expire(Instant now) {
    std::vector<GuidPrefix> gone;
    for (auto it = entries_.begin(); it != entries_.end();) {
        const KnownParticipant& k = it->second;
        if (k.lease && now >= k.last_seen + *k.lease) {
            gone.push_back(it->first);
            // erase returns the following iterator, which keeps the walk valid while entries are
            // removed.
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    if (!gone.empty()) publish_count();
    return gone;
}

// This is a linear scan using the same last_seen + lease sum as expire, so calling expire at the
// returned instant removes at least that entry. It returns nullopt when the table is empty or
// every lease is infinite.
std::optional<Instant> DiscoveredParticipantsCache::next_expiry() const {
    std::optional<Instant> earliest;
    for (const auto& [prefix, k] : entries_) {
        if (!k.lease) continue;
        const Instant at = k.last_seen + *k.lease;
        if (!earliest || at < *earliest) earliest = at;
    }
    return earliest;
}

const KnownParticipant* DiscoveredParticipantsCache::find(const GuidPrefix& prefix) const {
    auto it = entries_.find(prefix);
    return it == entries_.end() ? nullptr : &it->second;
}

void DiscoveredParticipantsCache::publish_count() const {
    metrics_.participants_known->set(static_cast<std::int64_t>(entries_.size()));
}

std::vector<rtps::Locator> unicast_targets(const rtps::ParticipantBuiltinTopicData& p) {
    // Only the kinds listed here count. A present locator of any other kind is treated as absent,
    // so a metatraffic locator of an unlisted kind falls back to the default one, and the result
    // holds at most one locator.
    auto usable = [](const std::optional<rtps::Locator>& l) {
        return l && (l->kind == rtps::LocatorKind::UdpV4 || l->kind == rtps::LocatorKind::UdpV6 ||
                     l->kind == rtps::LocatorKind::Tcpv4 || l->kind == rtps::LocatorKind::Tcpv6 ||
                     l->kind == rtps::LocatorKind::Shm || l->kind == rtps::LocatorKind::Uds ||
                     l->kind == rtps::LocatorKind::Tsn);
    };
    if (usable(p.metatraffic_unicast_locator)) return {*p.metatraffic_unicast_locator};
    if (usable(p.default_unicast_locator)) return {*p.default_unicast_locator};
    return {};
}

}  // namespace halvora::discovery
