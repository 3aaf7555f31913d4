// Matching user endpoints against what discovery knows, same-host pairing, and the local routes
// between a writer and the readers of this runtime. The rules themselves are in matching.cpp.

#include "dcps/matching.hpp"
#include "dcps/user_endpoints_internal.hpp"
#include "rtps/data_representation.hpp"

namespace halvora::dcps {

// ---- matching ---------------------------------------------------------------------------------

std::vector<Locator> RuntimeCore::endpoint_or_default_locators(const std::vector<Locator>& own,
                                                               const GuidPrefix& p) const {
    // The endpoint's own locators win, filtered by usable_user_locators; otherwise the
    // participant's default unicast locator is used. An unknown participant, or one without such a
    // locator, gives an empty list, and callers then skip the endpoint until a later pass.
    if (!own.empty()) return usable_user_locators(own, p);
    std::lock_guard lock(participants_mu);
    const discovery::KnownParticipant* k = participants.find(p);
    if (k == nullptr || !k->participant.data.default_unicast_locator) return {};
    return {*k->participant.data.default_unicast_locator};
}

bool RuntimeCore::on_this_host(const GuidPrefix& p) const {
    // Without our own host identity nothing counts as same-host. Otherwise the peer's identity is
    // decoded from its shm locator and compared.
    if (!host_identity) return false;
    std::lock_guard lock(participants_mu);
    const discovery::KnownParticipant* k = participants.find(p);
    if (k == nullptr || !k->participant.data.shm_locator) return false;
    const auto theirs = decode_host_identity(*k->participant.data.shm_locator);
    return theirs && *theirs == *host_identity;
}

// Pair only when pairing is on, the peer is another participant and on this host, and it is not
// already reached through a Shm locator or an in-process inbox.
bool RuntimeCore::wants_pair(const GuidPrefix& p, const std::vector<Locator>& locators) {
    // The shared-memory user transport already carries what goes to a Shm locator.
    return pairing && p != prefix &&
           std::none_of(locators.begin(), locators.end(),
                        [](const Locator& l) { return l.kind == rtps::LocatorKind::Shm; }) &&
           // A runtime of this process is reached in memory already.
           std::none_of(locators.begin(), locators.end(),
                        [&](const Locator& l) {
                            return inproc_peer_at(l, InprocInbox::Kind::User) != nullptr;
                        }) &&
           on_this_host(p);
}

// Lists without Shm locators pass unchanged. Example: [udp, shm] becomes [shm] when we serve shm
// and the peer is on this host, and [udp] otherwise.
std::vector<Locator> RuntimeCore::usable_user_locators(std::vector<Locator> locators,
                                                       const GuidPrefix& p) const {
    const auto is_shm = [](const Locator& l) { return l.kind == rtps::LocatorKind::Shm; };
    if (std::none_of(locators.begin(), locators.end(), is_shm)) return locators;
    if (serves_shm && on_this_host(p)) {
        std::erase_if(locators, [&](const Locator& l) { return !is_shm(l); });
    } else {
        std::erase_if(locators, is_shm);
    }
    return locators;
}

// Opens the writer's end of a same-host ring; if that fails, the reader keeps only its network
// route.
void RuntimeCore::pair_writer(const std::shared_ptr<UserWriterSlot>& slot, const rtps::Guid& reader,
                              const std::vector<Locator>& locators) {
    auto ring =
        same_host.open_owner(shm_config_for_pair(*host_identity), slot->data.endpoint_guid, reader);
    if (!ring) return;
    {
        // The proxy is checked again under the slot lock, because matching released it before
        // pairing.
        std::lock_guard lock(slot->mu);
        // The reader may have gone while the ring opened.
        if (slot->writer.reader_proxy(reader) != nullptr) {
            // The ring carries what goes to this reader, and the network's copy (before the
            // reader attaches, or past a full ring) stays on this host, whose loopback takes
            // datagrams of this size too.
            if (const auto wide = wide_fragmentation(ring->max_datagram())) {
                (void)slot->writer.set_reader_fragmentation(reader, wide->fragment_size, wide->mtu);
            }
            // send_mu is taken inside mu. Any older route to the same reader is replaced, so each
            // reader has at most one ring route.
            std::lock_guard sending(slot->send_mu);
            std::erase_if(slot->same_host, [&](const auto& r) { return r.reader == reader; });
            slot->same_host.push_back(
                UserWriterSlot::SameHostRoute{reader, locators, std::move(ring)});
            return;
        }
    }
    // The reader is gone, so the ring just opened is unregistered again.
    same_host.remove(slot->data.endpoint_guid, reader);
}

// Opens the consumer end. Ring datagrams go through handle_user_datagram like network ones; the
// open result is ignored.
void RuntimeCore::pair_reader(const std::shared_ptr<UserReaderSlot>& slot, const rtps::Guid& writer,
                              const std::vector<Locator>&) {
    (void)same_host.open_consumer(
        shm_config_for_pair(*host_identity), slot->data.endpoint_guid, writer,
        [this](const common::SharedBytes& bytes) { handle_user_datagram(bytes, now()); });
}

// Every local writer drops its route to the reader under send_mu, then the ring pairing is
// removed.
void RuntimeCore::unpair_reader(const rtps::Guid& remote_reader) {
    for (const auto& w : writer_snapshot()) {
        {
            std::lock_guard sending(w->send_mu);
            std::erase_if(w->same_host, [&](const auto& r) { return r.reader == remote_reader; });
        }
        same_host.remove(w->data.endpoint_guid, remote_reader);
    }
}

// Removes the ring pairing between the departed writer and each local reader.
void RuntimeCore::unpair_writer(const rtps::Guid& remote_writer) {
    for (const auto& r : reader_snapshot())
        same_host.remove(remote_writer, r->data.endpoint_guid);
}

// Candidates are gathered under sedp_mu and judged afterwards. Type-lookup datagrams pile up in
// lookups, and the caller sends them once matching_mu is released.
void RuntimeCore::match_writer(const std::shared_ptr<UserWriterSlot>& slot,
                               std::vector<rtps::OutboundDatagram>& lookups) {
    std::vector<rtps::SubscriptionBuiltinTopicData> candidates;
    {
        std::lock_guard lock(sedp_mu);
        for (const auto& [g, s] : sedp->cache().subscriptions()) {
            if (same_topic(slot->data, s.data)) candidates.push_back(s.data);
        }
        // The topic-name conflict is counted on each call that sees it, so the counter can grow
        // with every pass.
        if (sedp->cache().topic_name_conflicts(slot->data.topic_name, slot->data.type_name)) {
            inconsistent_topics.fetch_add(1);
        }
    }
    std::vector<std::pair<rtps::Guid, std::vector<Locator>>> to_pair;
    for (const auto& sub : candidates) {
        // Ignored readers are never matched.
        if (ignored_remote(sub.endpoint_guid, sub.topic_name, false)) continue;
        const std::vector<Locator> locs =
            endpoint_or_default_locators(sub.unicast_locators, sub.endpoint_guid.prefix);
        // A reader without usable locators is left unmatched and will be considered again on a
        // later pass.
        if (locs.empty()) continue;
        // Type information is set before the slot is published and never changes.
        const TypeVerdict types_ok = judge_types(slot->data.type_information, sub.type_information,
                                                 sub.endpoint_guid.prefix, false, lookups);
        std::lock_guard lock(slot->mu);
        // An already matched reader is skipped, so repeated passes change nothing.
        if (slot->writer.reader_proxy(sub.endpoint_guid) != nullptr) continue;
        // The record's reliability is the configuration's (fill_endpoint_record).
        if (const std::uint32_t policy =
                qos_mismatch(endpoint_qos(slot->data), endpoint_qos(sub))) {
            // refused makes the status and the warning happen once per remote reader, until it
            // matches or goes away.
            if (slot->refused.insert(sub.endpoint_guid).second) {
                slot->incompatible.record(policy);
                record(telemetry::Event("qos.incompatible.offered", telemetry::Level::Warning,
                                        telemetry::Component::Dcps)
                           .with_attr("topic", slot->data.topic_name)
                           .with_attr("remote_reader", rtps::to_hex(sub.endpoint_guid))
                           .with_attr("policy", policy_name(policy)));
            }
            continue;
        }
        // A Refuse verdict is recorded once per pair, as note_type_refusal allows. Any other
        // verdict other than Match skips silently, to be retried on a later pass.
        if (types_ok != TypeVerdict::Match) {
            if (types_ok == TypeVerdict::Refuse &&
                note_type_refusal(slot->data.endpoint_guid, sub.endpoint_guid)) {
                slot->incompatible.record(POLICY_TYPE);
                inconsistent_topics.fetch_add(1);
            }
            continue;
        }
        rtps::ReaderProxy proxy;
        proxy.remote_reader_guid = sub.endpoint_guid;
        proxy.unicast_locators = locs;
        proxy.reliable = sub.reliability == rtps::ReliabilityKind::Reliable;
        // When negotiation fails the proxy still gets representation 2.
        const auto [ok, rep] = rtps::data_representation::negotiate(
            slot->offer, sub.data_representation, this->config.data_repr_negotiate_all);
        proxy.data_representation = ok ? rep : 2;
        // Only a durable writer hands its history to a reader that comes late; TRANSIENT and
        // PERSISTENT are at least as durable as TRANSIENT_LOCAL.
        if (slot->data.durability == rtps::DurabilityKind::Volatile) {
            // A volatile writer marks everything so far as sent and acked, so a late reader gets
            // nothing old. Example: last 40 means the reader starts at 41; with last below 1
            // nothing was written and the defaults stay.
            const rtps::SequenceNumber last = slot->writer.last_sequence_number();
            if (last >= 1) {
                proxy.highest_acked = last;
                proxy.highest_sent = last;
            }
        }
        slot->writer.add_reader_proxy(std::move(proxy));
        // Wider fragments are used only when every locator is Shm or TCP. Example: a limit of
        // 64000 gives fragments of 63000 in a 64000 mtu; a limit below 14720 keeps the network's.
        if (const auto limit = stream_datagram_limit(locs)) {
            if (const auto wide = wide_fragmentation(*limit)) {
                (void)slot->writer.set_reader_fragmentation(sub.endpoint_guid, wide->fragment_size,
                                                            wide->mtu);
            }
        }
        // The reader's accepted representations are remembered. Clearing refused lets a later
        // incompatibility be reported again.
        slot->reader_accepts[sub.endpoint_guid] = sub.data_representation;
        slot->refused.erase(sub.endpoint_guid);
        // Pairs are only chosen here; pair_writer runs after the loop, once the slot lock is gone.
        if (wants_pair(sub.endpoint_guid.prefix, locs))
            to_pair.emplace_back(sub.endpoint_guid, locs);
        record(telemetry::Event("writer.matched_remote_reader", telemetry::Level::Info,
                                telemetry::Component::Discovery)
                   .with_attr("writer_eid", rtps::debug_text(slot->data.endpoint_guid.entity_id)));
    }
    // Opened on discovery, outside the slot lock: the reader side opens its end likewise.
    for (const auto& [reader, locs] : to_pair)
        pair_writer(slot, reader, locs);
}

// Mirrors match_writer from the reader side, with the writer's QoS as the offer and ours as the
// request.
void RuntimeCore::match_reader(const std::shared_ptr<UserReaderSlot>& slot,
                               std::vector<rtps::OutboundDatagram>& lookups) {
    std::vector<rtps::PublicationBuiltinTopicData> candidates;
    {
        std::lock_guard lock(sedp_mu);
        for (const auto& [g, p] : sedp->cache().publications()) {
            if (same_topic(p.data, slot->data)) candidates.push_back(p.data);
        }
        if (sedp->cache().topic_name_conflicts(slot->data.topic_name, slot->data.type_name)) {
            inconsistent_topics.fetch_add(1);
        }
    }
    std::vector<std::pair<rtps::Guid, std::vector<Locator>>> to_pair;
    for (const auto& pub : candidates) {
        // Ignored writers are never matched.
        if (ignored_remote(pub.endpoint_guid, pub.topic_name, true)) continue;
        const std::vector<Locator> locs =
            endpoint_or_default_locators(pub.unicast_locators, pub.endpoint_guid.prefix);
        if (locs.empty()) continue;
        const TypeVerdict types_ok = judge_types(pub.type_information, slot->data.type_information,
                                                 pub.endpoint_guid.prefix, true, lookups);
        std::lock_guard lock(slot->mu);
        // An already matched writer is skipped.
        if (slot->reader.writer_state(pub.endpoint_guid) != nullptr) continue;
        if (const std::uint32_t policy =
                qos_mismatch(endpoint_qos(pub), endpoint_qos(slot->data))) {
            // Reported once per remote writer until it matches or leaves.
            if (slot->refused.insert(pub.endpoint_guid).second) {
                slot->incompatible.record(policy);
                record(telemetry::Event("qos.incompatible.requested", telemetry::Level::Warning,
                                        telemetry::Component::Dcps)
                           .with_attr("topic", slot->data.topic_name)
                           .with_attr("remote_writer", rtps::to_hex(pub.endpoint_guid))
                           .with_attr("policy", policy_name(policy)));
            }
            continue;
        }
        // As for writers, only Refuse is recorded and counted; other verdicts are retried later.
        if (types_ok != TypeVerdict::Match) {
            if (types_ok == TypeVerdict::Refuse &&
                note_type_refusal(pub.endpoint_guid, slot->data.endpoint_guid)) {
                slot->incompatible.record(POLICY_TYPE);
                inconsistent_topics.fetch_add(1);
            }
            continue;
        }
        // The writer's ownership strength is kept alongside the proxy, and the proxy is dropped
        // from refused.
        slot->reader.add_writer_proxy(rtps::WriterProxy{pub.endpoint_guid, locs, {}});
        slot->ownership[pub.endpoint_guid] = pub.ownership_strength;
        slot->refused.erase(pub.endpoint_guid);
        if (wants_pair(pub.endpoint_guid.prefix, locs))
            to_pair.emplace_back(pub.endpoint_guid, locs);
    }
    // The reader ends are opened after the loop, outside the slot lock.
    for (const auto& [writer, locs] : to_pair)
        pair_reader(slot, writer, locs);
}

// matching_mu serializes full passes with SEDP events and unmatching; lookups leave only after it
// is released.
void RuntimeCore::run_matching_pass() {
    std::vector<rtps::OutboundDatagram> lookups;
    {
        std::lock_guard lock(matching_mu);
        for (const auto& w : writer_snapshot())
            match_writer(w, lookups);
        for (const auto& r : reader_snapshot())
            match_reader(r, lookups);
    }
    send_meta_all(lookups);
}

// Removals are applied first, and only the side that has new announcements is matched again.
void RuntimeCore::on_sedp_events(const discovery::SedpEvents& ev) {
    std::vector<rtps::OutboundDatagram> lookups;
    {
        std::lock_guard lock(matching_mu);
        if (!ev.removed_publications.empty()) {
            for (const auto& r : reader_snapshot()) {
                std::lock_guard slot_lock(r->mu);
                for (const rtps::Guid& g : ev.removed_publications) {
                    r->reader.remove_writer_proxy(g);
                    r->ownership.erase(g);
                    r->refused.erase(g);
                }
            }
            // The ring pairings to removed writers are dropped after the slot locks are released.
            for (const rtps::Guid& g : ev.removed_publications)
                unpair_writer(g);
        }
        if (!ev.removed_subscriptions.empty()) {
            for (const auto& w : writer_snapshot()) {
                std::lock_guard slot_lock(w->mu);
                for (const rtps::Guid& g : ev.removed_subscriptions) {
                    w->writer.remove_reader_proxy(g);
                    w->reader_accepts.erase(g);
                    w->refused.erase(g);
                }
                // A reader that is gone no longer holds a waiting writer back.
                if (w->waiting != 0) w->acked.notify_all();
            }
            // The routes and rings to removed readers go, as in unpair_reader.
            for (const rtps::Guid& g : ev.removed_subscriptions)
                unpair_reader(g);
        }
        if (!ev.publications.empty()) {
            for (const auto& r : reader_snapshot())
                match_reader(r, lookups);
        }
        if (!ev.subscriptions.empty()) {
            for (const auto& w : writer_snapshot())
                match_writer(w, lookups);
        }
    }
    // Type lookups are sent after matching_mu is released.
    send_meta_all(lookups);
    // New announcements wake the tick.
    if (!ev.publications.empty() || !ev.subscriptions.empty()) raise_tick_wake();
}

// Rebuilds each local writer's list of same-runtime readers. Readers new to a route get the
// writer's retained samples, for a non-volatile writer only, pushed after the writer lock is
// released.
void RuntimeCore::recompute_routes() {
    auto readers_now = reader_snapshot();
    for (const auto& w : writer_snapshot()) {
        std::vector<rtps::EntityId> route;
        std::vector<std::shared_ptr<UserReaderSlot>> joined;
        std::vector<RetainedSample> retained;
        rtps::Guid writer_guid;
        bool xcdr2 = false;
        {
            std::lock_guard lock(w->mu);
            for (const auto& r : readers_now) {
                // Reader fields read here are set before the slot is published and never change.
                if (!local_route(w->data, r->data)) continue;
                const rtps::EntityId rid = r->data.endpoint_guid.entity_id;
                route.push_back(rid);
                // A reader not on the previous route has just joined.
                if (std::find(w->route.begin(), w->route.end(), rid) == w->route.end()) {
                    joined.push_back(r);
                }
            }
            w->route = route;
            if (w->data.durability != rtps::DurabilityKind::Volatile) retained = w->retained;
            writer_guid = w->data.endpoint_guid;
            // xcdr2 is set when the writer's first offered representation is 2.
            xcdr2 = !w->offer.empty() && w->offer.front() == 2;
        }
        for (const auto& r : joined) {
            for (const RetainedSample& s : retained) {
                UserSample u;
                u.payload = s.body;
                // Local samples carry the body alone, so it spans the whole payload from 0.
                u.body_end = s.body->size();
                u.writer = writer_guid;
                u.xcdr2 = xcdr2;
                if (w->keyed) u.key_hash = s.key;
                // Eviction keeps a full lossless reader within its bounds instead of growing for a
                // burst of history.
                r->channel->push_evicting(std::move(u));
            }
        }
    }
}

// ---- ignoring ---------------------------------------------------------------------------------

std::shared_ptr<IgnoreFilter> RuntimeCore::ignore_filter_or_new() {
    // The filter is created lazily under ignore_mu, so concurrent callers share one.
    std::lock_guard lock(ignore_mu);
    if (!ignore) ignore = std::make_shared<IgnoreFilter>();
    return ignore;
}

// Proxies now covered by the filter are removed under each slot lock and collected; unpairing runs
// after all slot locks are released.
void RuntimeCore::unmatch_ignored() {
    std::lock_guard lock(matching_mu);
    std::vector<rtps::Guid> readers_gone, writers_gone;
    for (const auto& w : writer_snapshot()) {
        std::lock_guard slot_lock(w->mu);
        std::vector<rtps::Guid> gone;
        for (const auto& p : w->writer.reader_proxies())
            if (ignored_remote(p.remote_reader_guid, w->data.topic_name, false))
                gone.push_back(p.remote_reader_guid);
        for (const auto& g : gone) {
            w->writer.remove_reader_proxy(g);
            w->reader_accepts.erase(g);
        }
        // Writers blocked waiting on acknowledgements are woken, since a removed reader no longer
        // holds them back.
        if (!gone.empty() && w->waiting != 0) w->acked.notify_all();
        readers_gone.insert(readers_gone.end(), gone.begin(), gone.end());
    }
    for (const auto& r : reader_snapshot()) {
        std::lock_guard slot_lock(r->mu);
        std::vector<rtps::Guid> gone;
        for (const auto& st : r->reader.writer_states())
            if (ignored_remote(st.proxy.remote_writer_guid, r->data.topic_name, true))
                gone.push_back(st.proxy.remote_writer_guid);
        for (const auto& g : gone) {
            r->reader.remove_writer_proxy(g);
            r->ownership.erase(g);
        }
        writers_gone.insert(writers_gone.end(), gone.begin(), gone.end());
    }
    for (const auto& g : readers_gone)
        unpair_reader(g);
    for (const auto& g : writers_gone)
        unpair_writer(g);
}

}  // namespace halvora::dcps
