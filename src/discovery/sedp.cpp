/*
 * Keeps the records of remote endpoints and runs the eight builtin SEDP endpoints that exchange
 * them. DiscoveredEndpointsCache maps each endpoint GUID to its latest record and indexes the
 * GUIDs by participant prefix, so one participant's endpoints can be dropped together.
 * SedpStack::create builds one writer and one reader per set, and on_participant_discovered
 * attaches proxies for the sets a peer announces. handle_datagram routes each received submessage
 * through SedpRouting to the matching endpoint, and absorb turns the delivered samples into cache
 * updates and SedpEvents. The announce and dispose calls write into our writers' histories, while
 * tick and next_deadline drive the heartbeats and acknowledgements of all eight endpoints.
 */
#include "discovery/sedp.hpp"

#include <limits>

#include "rtps/builtin_topic_data.hpp"
#include "rtps/receive_dispatcher.hpp"
#include "telemetry/protocol_metrics.hpp"

namespace halvora::discovery {
namespace {

using rtps::EntityId;
using rtps::Guid;
using rtps::GuidPrefix;

// Set indices shared by WRITER_IDS, READER_IDS, both bit tables, and writers_/readers_, whose
// construction order in create follows them.
constexpr std::size_t PUBS = 0;
constexpr std::size_t SUBS = 1;
constexpr std::size_t SECURE_PUBS = 2;
constexpr std::size_t SECURE_SUBS = 3;

// Removals of our endpoints a writer keeps for matched participants that have not acknowledged
// them yet. Past it the oldest go: such a participant keeps a removed endpoint until it leaves.
constexpr std::size_t MAX_RETIRED_RECORDS = 256;

// Index i of WRITER_IDS and READER_IDS names the same set, so index_of on either yields the slot
// of writers_ and readers_.
constexpr EntityId WRITER_IDS[4] = {rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER,
                                    rtps::ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_WRITER,
                                    SECURE_PUBLICATIONS_WRITER, SECURE_SUBSCRIPTIONS_WRITER};
constexpr EntityId READER_IDS[4] = {rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_READER,
                                    rtps::ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_READER,
                                    SECURE_PUBLICATIONS_READER, SECURE_SUBSCRIPTIONS_READER};

// Builtin endpoint set bits: the remote writer of each set (our reader's proxy) and the remote
// reader (our writer's proxy).
constexpr std::uint32_t REMOTE_WRITER_BIT[4] = {0x00000004, 0x00000010, 0x00010000, 0x00040000};
constexpr std::uint32_t REMOTE_READER_BIT[4] = {0x00000008, 0x00000020, 0x00020000, 0x00080000};

// Linear search over the four ids; nullopt means the entity is not a builtin SEDP endpoint, and
// routing then drops the submessage.
std::optional<std::size_t> index_of(const EntityId& id, const EntityId (&ids)[4]) {
    for (std::size_t i = 0; i < 4; ++i) {
        if (ids[i] == id) return i;
    }
    return std::nullopt;
}

// Stops at the maximum instead of wrapping to zero.
void saturating_inc(std::uint64_t& c) {
    if (c != std::numeric_limits<std::uint64_t>::max()) ++c;
}

// The endpoint a removal names: the inline KEY_HASH, else the serialized ENDPOINT_GUID key.
std::optional<Guid> removed_guid(const rtps::DeliveredSample& s) {
    // The inline key hash wins when present; otherwise the payload is parsed as a serialized key,
    // and nullopt (neither form usable) makes absorb skip the sample.
    if (s.key_hash) return Guid::from_bytes(*s.key_hash);
    return rtps::guid_from_serialized_key(s.payload.view(), rtps::PID_ENDPOINT_GUID);
}

}  // namespace

// ---- cache ------------------------------------------------------------------------------------

bool DiscoveredEndpointsCache::insert_publication(rtps::PublicationBuiltinTopicData record,
                                                  Instant now) {
    // The GUID is copied first because the record is moved into the map on the next line.
    const Guid guid = record.endpoint_guid;
    // insert_or_assign replaces a known endpoint's record and resets its last_insert to now; fresh
    // is true only for an unknown GUID.
    auto [it, fresh] = pubs_.insert_or_assign(guid, DiscoveredPublication{std::move(record), now});
    (void)it;
    // Inserting into the set is idempotent, so a refresh leaves the index unchanged.
    pub_index_[guid.prefix].insert(guid);
    // The gauges track map sizes, which change only for a new endpoint.
    if (fresh) publish_counts();
    return fresh;
}

bool DiscoveredEndpointsCache::insert_subscription(rtps::SubscriptionBuiltinTopicData record,
                                                   Instant now) {
    const Guid guid = record.endpoint_guid;
    auto [it, fresh] =
        subs_.insert_or_assign(guid, DiscoveredSubscription{std::move(record), now});
    (void)it;
    sub_index_[guid.prefix].insert(guid);
    if (fresh) publish_counts();
    return fresh;
}

namespace {
// Shared by both remove methods: moves the record out before erasing, and returns nullopt for an
// unknown GUID without touching the index.
template <class Map, class Index>
auto remove_from(Map& map, Index& index, const Guid& guid)
    -> std::optional<decltype(map.begin()->second.data)> {
    auto it = map.find(guid);
    if (it == map.end()) return std::nullopt;
    auto record = std::move(it->second.data);
    map.erase(it);
    // The prefix entry is erased with its last GUID, so the index never keeps an empty set for a
    // participant.
    if (auto i = index.find(guid.prefix); i != index.end()) {
        i->second.erase(guid);
        if (i->second.empty()) index.erase(i);
    }
    return record;
}
}  // namespace

std::optional<rtps::PublicationBuiltinTopicData> DiscoveredEndpointsCache::remove_publication(
    const Guid& guid) {
    auto r = remove_from(pubs_, pub_index_, guid);
    if (r) publish_counts();
    return r;
}

std::optional<rtps::SubscriptionBuiltinTopicData> DiscoveredEndpointsCache::remove_subscription(
    const Guid& guid) {
    auto r = remove_from(subs_, sub_index_, guid);
    if (r) publish_counts();
    return r;
}

// Uses the per-prefix index, so the work is proportional to that participant's endpoints; an
// unknown prefix returns two empty vectors and leaves the gauges alone.
std::pair<std::vector<Guid>, std::vector<Guid>> DiscoveredEndpointsCache::remove_participant(
    const GuidPrefix& prefix) {
    std::pair<std::vector<Guid>, std::vector<Guid>> out;
    if (auto i = pub_index_.find(prefix); i != pub_index_.end()) {
        for (const Guid& g : i->second) {
            pubs_.erase(g);
            out.first.push_back(g);
        }
        pub_index_.erase(i);
    }
    if (auto i = sub_index_.find(prefix); i != sub_index_.end()) {
        for (const Guid& g : i->second) {
            subs_.erase(g);
            out.second.push_back(g);
        }
        sub_index_.erase(i);
    }
    if (!out.first.empty() || !out.second.empty()) publish_counts();
    return out;
}

// Linear scan of both maps, returning at the first record with the same topic and a different
// type; an unknown topic or an identical type gives false.
bool DiscoveredEndpointsCache::topic_name_conflicts(const std::string& topic,
                                                    const std::string& type) const {
    for (const auto& [g, p] : pubs_) {
        if (p.data.topic_name == topic && p.data.type_name != type) return true;
    }
    for (const auto& [g, s] : subs_) {
        if (s.data.topic_name == topic && s.data.type_name != type) return true;
    }
    return false;
}

void DiscoveredEndpointsCache::publish_counts() const {
    const auto& m = metrics_;
    m.endpoints_known_writer->set(static_cast<std::int64_t>(pubs_.size()));
    m.endpoints_known_reader->set(static_cast<std::int64_t>(subs_.size()));
}

// ---- stack ------------------------------------------------------------------------------------

rtps::WireResult<SedpStack> SedpStack::create(
    const GuidPrefix& local, rtps::VendorId vendor, telemetry::DiscoveryMetrics metrics,
    std::optional<telemetry::RtpsMetrics> writer_metrics) {
    // Each pass builds the writer and reader of set i, so both vectors end in PUBS, SUBS,
    // SECURE_PUBS, SECURE_SUBS order.
    std::vector<rtps::ReliableWriter> writers;
    std::vector<rtps::ReliableReader> readers;
    for (std::size_t i = 0; i < 4; ++i) {
        rtps::ReliableWriterConfig wc;
        wc.writer_guid = Guid{local, WRITER_IDS[i]};
        // The latest record of each endpoint, for as long as the endpoint lives; a removal until
        // every matched participant has it (a late joiner needs none), at most 256 of them.
        wc.history_kind = rtps::HistoryKind::KeepLast;
        wc.history_depth = 1;
        wc.max_samples = std::numeric_limits<std::size_t>::max();
        wc.per_instance = rtps::InstanceRetention{MAX_RETIRED_RECORDS};
        wc.heartbeat_period = std::chrono::milliseconds(100);
        wc.mtu = 1472;
        wc.fragment_size = 1344;
        wc.vendor_id = vendor;
        wc.metrics = writer_metrics;
        auto w = rtps::ReliableWriter::create(std::move(wc));
        // Any endpoint that fails to build fails the whole stack; the endpoints built so far are
        // discarded.
        if (!w) return unexpected(w.error());
        // Builtin traffic names its reader, as peers do, so that a shared socket sorts it.
        w->set_info_dst(true);
        writers.push_back(std::move(*w));

        rtps::ReliableReaderConfig rc;
        rc.reader_guid = Guid{local, READER_IDS[i]};
        // No delay before the reader responds to a heartbeat.
        rc.heartbeat_response_delay = Duration{0};
        rc.max_samples_per_writer = 256;
        rc.assembler_limits = rtps::AssemblerLimits{64, 0x100000, 65535};
        rc.vendor_id = vendor;
        auto r = rtps::ReliableReader::create(std::move(rc));
        if (!r) return unexpected(r.error());
        readers.push_back(std::move(*r));
    }
    return SedpStack(local, std::move(writers), std::move(readers), std::move(metrics));
}

void SedpStack::on_participant_discovered(const DiscoveredParticipant& participant,
                                          bool security_installed) {
    const GuidPrefix remote = participant.data.participant_guid.prefix;
    // Our own announcement is ignored so the stack never matches itself.
    if (remote == local_) return;
    std::vector<rtps::Locator> locators = unicast_targets(participant.data);
    const std::uint32_t set = participant.data.builtin_endpoint_set;
    // Without security only PUBS and SUBS are visited, so any secure bits a peer sets are ignored.
    const std::size_t sets = security_installed ? 4 : 2;
    for (std::size_t i = 0; i < sets; ++i) {
        // Example: a builtin set of 0x0C has 0x04, adding a writer proxy to our publications
        // reader, and 0x08, adding a reader proxy to our publications writer.
        if (set & REMOTE_WRITER_BIT[i]) {
            readers_[i].add_writer_proxy(rtps::WriterProxy{Guid{remote, WRITER_IDS[i]}, locators, {}});
        }
        if (set & REMOTE_READER_BIT[i]) {
            rtps::ReaderProxy proxy;
            proxy.remote_reader_guid = Guid{remote, READER_IDS[i]};
            proxy.unicast_locators = locators;
            proxy.reliable = true;
            writers_[i].add_reader_proxy(std::move(proxy));
        }
    }
}

SedpEvents SedpStack::remove_participant(const GuidPrefix& prefix) {
    // All four sets are cleared whatever security was installed, because the secure proxies may
    // have been added.
    for (std::size_t i = 0; i < 4; ++i) {
        readers_[i].remove_writer_proxy(Guid{prefix, WRITER_IDS[i]});
        writers_[i].remove_reader_proxy(Guid{prefix, READER_IDS[i]});
    }
    SedpEvents events;
    // The events of a departure hold only removals, taken from the cache's per-participant index.
    auto [pubs, subs] = cache_.remove_participant(prefix);
    events.removed_publications = std::move(pubs);
    events.removed_subscriptions = std::move(subs);
    return events;
}

std::size_t SedpStack::proxy_count() const {
    std::size_t n = 0;
    // Reader proxies of our writers plus writer states of our readers.
    for (const auto& w : writers_)
        n += w.reader_proxies().size();
    for (const auto& r : readers_)
        n += r.writer_states().size();
    return n;
}

SedpHistorySize SedpStack::history_size() const {
    SedpHistorySize size;
    for (std::size_t i = 0; i < 4; ++i) {
        const rtps::HistoryCache& h = writers_[i].history();
        // Retired entries are the unacknowledged removals; e.g. 5 records with 2 retired count as
        // 3 live endpoints and 2 removals.
        const std::size_t live = h.count() - h.retired_count();
        (i == PUBS || i == SECURE_PUBS ? size.publications : size.subscriptions) += live;
        size.removals += h.retired_count();
    }
    return size;
}

rtps::WireResult<std::vector<rtps::OutboundDatagram>> SedpStack::announce(
    std::size_t writer, const Guid& endpoint, common::ByteView record) {
    // The record replaces the endpoint's earlier one in the history. Its key hash stays out
    // of the message: the record carries ENDPOINT_GUID, and peers send none inline either.
    rtps::ChangeInfo info;
    // The key hash tells the history which instance the record replaces; with key_hash_inline
    // false it is not sent.
    info.key_hash = endpoint.to_bytes();
    info.key_hash_inline = false;
    std::vector<rtps::OutboundDatagram> out;
    // Datagrams for matched readers are appended to out; on error the sequence number's error is
    // returned and out is dropped.
    auto sn = writers_[writer].write_stamped(record, std::nullopt, out, info);
    if (!sn) return unexpected(sn.error());
    return out;
}

rtps::WireResult<std::vector<rtps::OutboundDatagram>> SedpStack::dispose(std::size_t writer,
                                                                         const Guid& endpoint) {
    rtps::ChangeInfo info;
    // The change is both disposed and unregistered, and its payload is only the serialized
    // ENDPOINT_GUID key.
    info.kind = rtps::ChangeKind::DisposedUnregistered;
    info.key_hash = endpoint.to_bytes();
    const common::Bytes key = rtps::serialized_key_payload(endpoint, rtps::PID_ENDPOINT_GUID);
    std::vector<rtps::OutboundDatagram> out;
    auto sn = writers_[writer].write_stamped(key, std::nullopt, out, info);
    if (!sn) return unexpected(sn.error());
    return out;
}

rtps::WireResult<std::vector<rtps::OutboundDatagram>> SedpStack::announce_publication(
    const rtps::PublicationBuiltinTopicData& record) {
    auto payload = record.to_pl_cdr_le();
    if (!payload) return unexpected(payload.error());
    // The flag picks the secure writer instead of the plain one; only one writer receives the
    // record.
    return announce(secure_announcements_ ? SECURE_PUBS : PUBS, record.endpoint_guid, *payload);
}

rtps::WireResult<std::vector<rtps::OutboundDatagram>> SedpStack::announce_subscription(
    const rtps::SubscriptionBuiltinTopicData& record) {
    auto payload = record.to_pl_cdr_le();
    if (!payload) return unexpected(payload.error());
    return announce(secure_announcements_ ? SECURE_SUBS : SUBS, record.endpoint_guid, *payload);
}

rtps::WireResult<std::vector<rtps::OutboundDatagram>> SedpStack::dispose_publication(
    const Guid& endpoint) {
    return dispose(secure_announcements_ ? SECURE_PUBS : PUBS, endpoint);
}

rtps::WireResult<std::vector<rtps::OutboundDatagram>> SedpStack::dispose_subscription(
    const Guid& endpoint) {
    return dispose(secure_announcements_ ? SECURE_SUBS : SUBS, endpoint);
}

// Per-datagram submessage handler: each reader submessage fills delivered, which is absorbed into
// the cache and events right after.
struct SedpRouting final : rtps::SubmessageHandler {
    SedpStack& stack;
    Instant now;
    SedpEvents& events;
    std::vector<rtps::DeliveredSample> delivered;

    SedpRouting(SedpStack& s, Instant n, SedpEvents& e) : stack(s), now(n), events(e) {}

    // Writer-to-reader submessages go by readerId, or by writerId when the reader is unknown.
    std::optional<std::size_t> reader_for(const EntityId& reader_id, const EntityId& writer_id) {
        // Example: a heartbeat with readerId UNKNOWN and the publications writer's id is routed to
        // readers_[PUBS] through WRITER_IDS.
        if (reader_id != rtps::ENTITYID_UNKNOWN) return index_of(reader_id, READER_IDS);
        return index_of(writer_id, WRITER_IDS);
    }
    void absorb(std::size_t i, const Guid& writer) {
        // Clearing after every submessage keeps a sample from being absorbed twice, since
        // delivered is reused.
        if (!delivered.empty()) stack.absorb(i, writer, delivered, now, events);
        delivered.clear();
    }

    void on_data(const rtps::ReceiveState& st, const Guid& w,
                 const rtps::DataSubmessage& d) override {
        if (auto i = reader_for(d.reader_id, d.writer_id)) {
            stack.readers_[*i].handle_data(w, d, st.timestamp, delivered);
            absorb(*i, w);
        }
    }
    void on_data_frag(const rtps::ReceiveState& st, const Guid& w,
                      const rtps::DataFragSubmessage& d) override {
        if (auto i = reader_for(d.reader_id, d.writer_id)) {
            stack.readers_[*i].handle_data_frag(w, d, st.timestamp, now, delivered);
            absorb(*i, w);
        }
    }
    void on_heartbeat(const rtps::ReceiveState&, const Guid& w,
                      const rtps::HeartbeatSubmessage& d) override {
        if (auto i = reader_for(d.reader_id, d.writer_id)) {
            stack.readers_[*i].handle_heartbeat(w, d, now, delivered);
            absorb(*i, w);
        }
    }
    void on_gap(const rtps::ReceiveState&, const Guid& w, const rtps::GapSubmessage& d) override {
        if (auto i = reader_for(d.reader_id, d.writer_id)) {
            stack.readers_[*i].handle_gap(w, d, delivered);
            absorb(*i, w);
        }
    }
    void on_acknack(const rtps::ReceiveState&, const Guid& r,
                    const rtps::AckNackSubmessage& d) override {
        // Reader-to-writer submessages are matched by writerId only; there is no readerId
        // fallback.
        if (auto i = index_of(d.writer_id, WRITER_IDS)) stack.writers_[*i].handle_acknack(r, d);
    }
    void on_nackfrag(const rtps::ReceiveState&, const Guid& r,
                     const rtps::NackFragSubmessage& d) override {
        if (auto i = index_of(d.writer_id, WRITER_IDS)) stack.writers_[*i].handle_nackfrag(r, d);
    }
};

SedpEvents SedpStack::handle_datagram(const rtps::ParsedDatagram& message, Instant now) {
    SedpEvents events;
    SedpRouting routing(*this, now, events);
    // The routing handler fills events while the submessages are dispatched.
    rtps::dispatch_submessages(message, local_, routing);
    return events;
}

template <class Record, class Insert>
void SedpStack::absorb_record(const rtps::DeliveredSample& s, const Guid& writer,
                              telemetry::Counter& updates, std::vector<Record>& out,
                              Insert&& insert) {
    // A record that fails to decode is counted and dropped; the rest of the batch is still
    // absorbed.
    auto record = Record::from_pl_cdr_le(s.payload.view());
    if (!record) {
        saturating_inc(counters_.undecodable_records);
        return;
    }
    // A live record must name an endpoint of the participant that sent it.
    if (record->endpoint_guid.prefix != writer.prefix) {
        saturating_inc(counters_.foreign_records);
        return;
    }
    // The updates counter counts only accepted records; insert runs before push_back because
    // push_back moves the record away.
    updates.inc();
    insert(*record);
    out.push_back(std::move(*record));
}

void SedpStack::absorb(std::size_t reader_index, const Guid& writer,
                       std::vector<rtps::DeliveredSample>& samples, Instant now,
                       SedpEvents& events) {
    // The reader index alone decides whether samples are publications or subscriptions, plain and
    // secure alike.
    const bool publications = reader_index == PUBS || reader_index == SECURE_PUBS;
    const auto& metrics = metrics_;
    for (const rtps::DeliveredSample& s : samples) {
        // Every non-Alive kind is handled as a removal.
        if (s.kind != rtps::ChangeKind::Alive) {
            const std::optional<Guid> gone = removed_guid(s);
            // A removal whose GUID cannot be recovered is skipped without being counted.
            if (!gone) continue;
            // A participant may only remove its own endpoints.
            if (gone->prefix != writer.prefix) {
                saturating_inc(counters_.foreign_records);
                continue;
            }
            if (publications) {
                // The removal is reported in events whether or not the cache knew the endpoint.
                cache_.remove_publication(*gone);
                events.removed_publications.push_back(*gone);
            } else {
                cache_.remove_subscription(*gone);
                events.removed_subscriptions.push_back(*gone);
            }
            continue;
        }
        // One record that does not decode costs only itself.
        if (publications) {
            absorb_record<rtps::PublicationBuiltinTopicData>(
                s, writer, *metrics.sedp_updates_publication, events.publications,
                [&](const auto& r) { cache_.insert_publication(r, now); });
        } else {
            absorb_record<rtps::SubscriptionBuiltinTopicData>(
                s, writer, *metrics.sedp_updates_subscription, events.subscriptions,
                [&](const auto& r) { cache_.insert_subscription(r, now); });
        }
    }
}

std::optional<Instant> SedpStack::next_deadline() const {
    std::optional<Instant> next;
    for (std::size_t i = 0; i < 4; ++i) {
        // The earliest deadline over all eight endpoints; nullopt only when none has one.
        next = common::earliest(next, writers_[i].next_deadline());
        next = common::earliest(next, readers_[i].next_deadline());
    }
    return next;
}

rtps::WireResult<std::vector<rtps::OutboundDatagram>> SedpStack::tick(Instant now) {
    std::vector<rtps::OutboundDatagram> out;
    for (std::size_t i = 0; i < 4; ++i) {
        // The first error ends the tick, and the datagrams gathered so far are dropped.
        if (auto r = writers_[i].tick(now, out); !r) return unexpected(r.error());
        // The reader's acknowledgements go after the writer's output of the same set.
        auto acks = readers_[i].tick_outbound(now);
        if (!acks) return unexpected(acks.error());
        for (auto& a : *acks)
            out.push_back(std::move(a));
    }
    return out;
}

}  // namespace halvora::discovery
