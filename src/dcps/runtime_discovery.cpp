// Discovery in the runtime: SPDP announcements heard and sent, SEDP and WLP traffic on the
// metatraffic port, participants forgotten, and the events the listener and the builtin topics
// get. The protocol objects are pure (discovery/); this file feeds them, takes their output and
// sends it once their locks are released.

#include "dcps/runtime_core_internal.hpp"

namespace halvora::dcps {

// Returns a copy of the shared pointer taken under ignore_mu, so callers test the filter without
// holding the lock, and a filter replaced meanwhile stays alive while a caller still holds it.
std::shared_ptr<IgnoreFilter> RuntimeCore::ignore_filter() const {
    std::lock_guard lock(ignore_mu);
    return ignore;
}

bool RuntimeCore::ignored_remote(const rtps::Guid& endpoint, const std::string& topic,
                                 bool publication) const {
    // With no filter installed nothing is ignored; otherwise the endpoint is ignored if its
    // participant, its topic or the endpoint itself is, and `publication` chooses which endpoint
    // table is asked.
    auto f = ignore_filter();
    if (!f) return false;
    return f->is_participant_ignored(participant_handle(endpoint.prefix)) ||
           f->is_topic_ignored(topic_handle(topic)) ||
           (publication ? f->is_publication_ignored(instance_handle(endpoint))
                        : f->is_subscription_ignored(instance_handle(endpoint)));
}

// Gathers the unicast targets of every cached participant under participants_mu, without removing
// duplicates, so a locator shared by two participants appears twice.
std::vector<Locator> RuntimeCore::participant_targets() const {
    std::vector<Locator> out;
    std::lock_guard lock(participants_mu);
    for (const auto& [p, known] : participants.entries()) {
        for (const Locator& l : discovery::unicast_targets(known.participant.data))
            out.push_back(l);
    }
    return out;
}

void RuntimeCore::emit(const std::vector<DiscoveryEvent>& events) {
    // Builtin topics are fed with every batch; the listener only gets non-empty ones, called under
    // listener_mu so that calls from different threads never overlap.
    feed_builtin_topics(events);
    if (!listener || events.empty()) return;
    std::lock_guard lock(listener_mu);
    for (const DiscoveryEvent& e : events)
        listener(e);
}

void RuntimeCore::endpoint_events(const discovery::SedpEvents& ev,
                                  std::vector<DiscoveryEvent>& out) {
    // Returns a reference into `out` so the caller can set the payload; each reference is used
    // before the next emplace_back, which may reallocate.
    auto event = [&](DiscoveryEvent::Kind kind, const rtps::Guid& endpoint) -> DiscoveryEvent& {
        DiscoveryEvent& e = out.emplace_back();
        e.kind = kind;
        e.participant = endpoint.prefix;
        e.endpoint = endpoint;
        return e;
    };
    // Events come in a fixed order: discovered publications, discovered subscriptions, then
    // removed publications and removed subscriptions, each carrying the prefix of its endpoint's
    // GUID as participant.
    for (const auto& p : ev.publications)
        event(DiscoveryEvent::Kind::PublicationDiscovered, p.endpoint_guid).publication = p;
    for (const auto& s : ev.subscriptions)
        event(DiscoveryEvent::Kind::SubscriptionDiscovered, s.endpoint_guid).subscription = s;
    for (const auto& g : ev.removed_publications)
        event(DiscoveryEvent::Kind::PublicationRemoved, g);
    for (const auto& g : ev.removed_subscriptions)
        event(DiscoveryEvent::Kind::SubscriptionRemoved, g);
}

void RuntimeCore::forget_participant(const GuidPrefix& p, bool already_removed_from_cache,
                                     bool disposed) {
    {
        std::lock_guard lock(participants_mu);
        // A disposed participant is stamped so that announcements still in flight cannot readmit
        // it for GONE_MEMORY; the map holds at most config.max_participants stamps, dropping its
        // first entry to make room.
        if (disposed) {
            if (recently_gone.size() >= config.max_participants) {
                recently_gone.erase(recently_gone.begin());
            }
            recently_gone[p] = now();
        }
        // A participant not in the cache, such as one disposed twice, gives no ParticipantLost
        // event, though its recently_gone stamp above is kept.
        if (!already_removed_from_cache && !participants.remove(p)) return;
    }
    // Each subsystem is cleaned under its own lock, one at a time, and the events are delivered
    // only after every lock is released.
    discovery::SedpEvents ev;
    {
        std::lock_guard lock(sedp_mu);
        ev = sedp->remove_participant(p);
    }
    {
        std::lock_guard lock(wlp_mu);
        wlp->remove_participant(p);
    }
    {
        std::lock_guard lock(raw_spdp_mu);
        raw_spdp.erase(p);
    }
    types_forget(p);
    security_forget(p);
    // on_sedp_events sees the removed endpoints before the listener and builtin topics do.
    if (!ev.empty()) on_sedp_events(ev);
    std::vector<DiscoveryEvent> events;
    endpoint_events(ev, events);
    DiscoveryEvent lost;
    lost.kind = DiscoveryEvent::Kind::ParticipantLost;
    lost.participant = p;
    events.push_back(std::move(lost));
    emit(events);
}

void RuntimeCore::handle_spdp_datagram(const common::SharedBytes& bytes, Instant at) {
    auto parsed = discovery::SpdpReader::parse_datagram(*bytes);
    if (!parsed) return;
    if (const auto* gone = std::get_if<discovery::ParticipantGone>(&*parsed)) {
        // A dispose naming our own prefix is dropped; any other forgets that participant and marks
        // it recently gone.
        if (gone->guid_prefix != prefix) forget_participant(gone->guid_prefix, false, true);
        return;
    }
    auto* found = std::get_if<DiscoveredParticipant>(&*parsed);
    // Our own announcements, heard back, are dropped.
    if (found == nullptr || found->guid_prefix == prefix) return;
    if (auto f = ignore_filter();
        f && f->is_participant_ignored(participant_handle(found->guid_prefix))) {
        return;
    }

    // Read from the announcement alone, so computed before the lock is taken.
    const std::vector<Locator> newcomer_targets = discovery::unicast_targets(found->data);
    discovery::DiscoveredParticipantsCache::Insert inserted;
    std::vector<Locator> others;
    {
        std::lock_guard lock(participants_mu);
        if (auto g = recently_gone.find(found->guid_prefix); g != recently_gone.end()) {
            // Inside GONE_MEMORY of the dispose the announcement is dropped; after it the stamp is
            // erased and the participant may join again.
            if (at.saturating_since(g->second) < GONE_MEMORY) return;
            recently_gone.erase(g);
        }
        inserted = participants.insert(*found, at);
        // A discovery server relays a newcomer to every other known participant, so their targets
        // are collected while the cache is still locked.
        if (inserted == discovery::DiscoveredParticipantsCache::Insert::New &&
            config.discovery_server) {
            for (const auto& [p, known] : participants.entries()) {
                if (p == found->guid_prefix) continue;
                for (const Locator& l : discovery::unicast_targets(known.participant.data))
                    others.push_back(l);
            }
        }
    }
    // Known participants only get work when their data changed: the server's stored copy is
    // replaced, the builtin topic refreshed and security told; anything else returns here.
    if (inserted != discovery::DiscoveredParticipantsCache::Insert::New) {
        if (inserted == discovery::DiscoveredParticipantsCache::Insert::Updated &&
            config.discovery_server) {
            std::lock_guard lock(raw_spdp_mu);
            raw_spdp[found->guid_prefix] = bytes;
        }
        if (inserted == discovery::DiscoveredParticipantsCache::Insert::Updated) {
            feed_participant(found->guid_prefix);
            security_on_announcement(*found, at);
        }
        return;
    }

    if (config.discovery_server) {
        // Relay only what the cache admitted: the store shares its cap and its expiry.
        // Collected under the lock, sent after it (the buffers are shared, not copied).
        std::vector<common::SharedBytes> stored;
        {
            std::lock_guard lock(raw_spdp_mu);
            stored.reserve(raw_spdp.size());
            for (const auto& [p, message] : raw_spdp)
                stored.push_back(message);
            // The snapshot is taken before the newcomer's copy is stored, so the newcomer is not
            // sent its own announcement.
            raw_spdp[found->guid_prefix] = bytes;
        }
        for (const auto& message : stored)
            send_meta_to(newcomer_targets, *message);
        send_meta_to(others, *bytes);
    }

    // SEDP and WLP are ticked at once so their first traffic to the newcomer leaves now; both
    // outputs are merged and sent after both locks are released.
    std::vector<rtps::OutboundDatagram> out;
    {
        std::lock_guard lock(sedp_mu);
        sedp->on_participant_discovered(*found, secure != nullptr);
        if (auto t = sedp->tick(at)) out = std::move(*t);
    }
    {
        std::lock_guard lock(wlp_mu);
        wlp->on_participant_discovered(*found);
        if (auto t = wlp->tick(at)) out.insert(out.end(), t->begin(), t->end());
    }
    types_on_participant(*found);
    // Answer the newcomer at once, so that it need not wait for our next announcement.
    std::optional<common::Bytes> ours;
    {
        std::lock_guard lock(beacon_mu);
        // If serialization yields nothing, no answer is sent.
        if (auto b = beacon->serialize()) ours = std::move(*b);
    }
    if (ours) send_meta_to(newcomer_targets, *ours);
    send_meta_all(out);
    // After our answer, so that the newcomer knows us when our handshake arrives.
    security_on_announcement(*found, at);

    // ParticipantDiscovered is emitted only for a participant the cache admitted as new.
    DiscoveryEvent e;
    e.kind = DiscoveryEvent::Kind::ParticipantDiscovered;
    e.participant = found->guid_prefix;
    e.vendor = found->vendor_id;
    emit({e});
}

void RuntimeCore::handle_metatraffic(const common::SharedBytes& bytes, Instant at) {
    note_activity();
    // Every metatraffic datagram is first offered to the SPDP handling, then decoded again as RTPS
    // for SEDP, WLP, security and types.
    handle_spdp_datagram(bytes, at);
    auto parsed = rtps::decode_datagram(bytes);
    if (!parsed) return;
    if (parsed->guid_prefix == prefix) return;
    {
        std::lock_guard lock(participants_mu);
        // Any metatraffic from a participant refreshes its cache entry, not only its
        // announcements.
        participants.refresh(parsed->guid_prefix, at);
    }
    discovery::SedpEvents ev;
    std::vector<rtps::OutboundDatagram> out;
    {
        std::lock_guard lock(sedp_mu);
        ev = sedp->handle_datagram(*parsed, at);
        // Acknowledgements and repairs leave now rather than on the next tick.
        if (auto t = sedp->tick(at)) out = std::move(*t);
    }
    {
        std::lock_guard lock(wlp_mu);
        (void)wlp->handle_datagram(*parsed, at);
        if (auto t = wlp->tick(at)) out.insert(out.end(), t->begin(), t->end());
    }
    // Replies are sent before security and types handle the same datagram.
    send_meta_all(out);
    security_handle(*parsed, at);
    types_handle(*parsed, at);
    if (!ev.empty()) on_sedp_events(ev);
    std::vector<DiscoveryEvent> events;
    endpoint_events(ev, events);
    emit(events);
}

void RuntimeCore::announce(Instant at) {
    std::optional<common::Bytes> message;
    {
        std::lock_guard lock(beacon_mu);
        // The announcement is serialized once and the same bytes go to every destination.
        if (auto b = beacon->serialize()) message = std::move(*b);
    }
    if (message) {
        // Runtimes of this process hear us whatever the network allows.
        for (const InprocPeer& p : inproc_snapshot()) {
            // A peer whose core has already been destroyed is skipped.
            if (auto peer = p.core.lock()) {
                peer->inbox.push(InprocInbox::Kind::Metatraffic, common::share_copy(*message));
            }
        }
        if (!config.no_multicast) (void)mc_tx->send(spdp_destination, *message);
        for (const Locator& l : config.initial_peers)
            (void)mc_tx->send(l, *message);
        // Known participants also get it unicast, so peers reachable only by unicast keep their
        // lease on us.
        send_meta_to(participant_targets(), *message);
        spdp_sent.fetch_add(1, std::memory_order_relaxed);
    }
    // Saturating at UINT32_MAX keeps the count from wrapping to zero, which would restart the
    // initial burst.
    if (announcements != UINT32_MAX) ++announcements;
    // The whole initial burst goes out even after a first peer answered: a peer that was
    // still starting missed our first announcements (Fast DDS does not hear a newcomer's
    // early unicast), and the steady period would leave it waiting for seconds.
    const Duration period = announcements < config.initial_announce_count
                                ? Duration(config.initial_announce_period)
                                : effective_spdp_period();
    // With initial_announce_count 5, announcements one to five follow one another at
    // initial_announce_period, and the sixth comes effective_spdp_period after the fifth.
    next_spdp = at + period;
}

void RuntimeCore::send_dispose() {
    std::optional<common::Bytes> bye;
    {
        std::lock_guard lock(beacon_mu);
        // beacon, mc_tx and meta are each checked, so this tolerates a runtime whose transports or
        // beacon are absent.
        if (beacon) {
            if (auto b = beacon->serialize_dispose()) bye = std::move(*b);
        }
    }
    if (!bye || !mc_tx) return;
    if (!config.no_multicast) (void)mc_tx->send(spdp_destination, *bye);
    for (const Locator& l : config.initial_peers)
        (void)mc_tx->send(l, *bye);
    if (meta) send_meta_to(participant_targets(), *bye);
}
}  // namespace halvora::dcps
