// What discovery told, kept from the runtime's discovery events.

#include "bridge/bridge_internal.hpp"
#include "rtps/wire_time.hpp"

namespace halvora::bridge {
namespace {

// Folds one endpoint into a topic's summary. The first endpoint with a non-empty type fixes type
// and partitions, and later ones only update the flags. The any_ flags are ORed and the all_ flags
// ANDed, so once an all_ flag is false it stays false.
void add(Seen& seen, const std::string& type, const std::vector<std::string>& partitions,
         bool reliable, bool durable) {
    if (seen.type_name.empty()) {
        seen.type_name = type;
        seen.partitions = partitions;
    }
    seen.any_reliable |= reliable;
    seen.all_reliable &= reliable;
    seen.any_durable |= durable;
    seen.all_durable &= durable;
}

}  // namespace

// With an empty share group the marker stays empty, which later makes every writer's group fact
// false.
DiscoveryView::DiscoveryView(const std::string& share_group)
    : group_marker_(share_group.empty() ? common::Bytes{} : group_marker(share_group)) {}

void DiscoveryView::on_event(const dcps::DiscoveryEvent& e) {
    using Kind = dcps::DiscoveryEvent::Kind;
    {
        // The maps change and the generation is bumped under the same lock, so a waiter reading
        // generation_ under mu_ sees both together.
        std::lock_guard lock(mu_);
        switch (e.kind) {
            case Kind::PublicationDiscovered: {
                // An event without its data returns before the generation bump and the notify.
                if (!e.publication) return;
                const auto& p = *e.publication;
                // Durable means any durability other than Volatile. The key kind comes from the
                // entity id and is nullopt for builtin or unknown kinds.
                Endpoint w{p.topic_name,
                           p.type_name,
                           p.partition,
                           p.reliability == rtps::ReliabilityKind::Reliable,
                           p.durability != rtps::DurabilityKind::Volatile,
                           key_kind_of(p.endpoint_guid.entity_id),
                           {}};
                // Infinite (nanoseconds::max() once converted) stays "no lifespan".
                if (p.lifespan != rtps::DURATION_INFINITE) {
                    w.facts.lifespan = rtps::to_nanos(p.lifespan);
                }
                // A writer belongs to the group only when a share group is set and its group_data
                // equals the marker byte for byte.
                w.facts.group = !group_marker_.empty() && p.group_data == group_marker_;
                // A rediscovered writer replaces its earlier entry.
                writers_[p.endpoint_guid] = std::move(w);
                break;
            }
            case Kind::SubscriptionDiscovered: {
                if (!e.subscription) return;
                const auto& r = *e.subscription;
                readers_[r.endpoint_guid] =
                    Endpoint{r.topic_name,
                             r.type_name,
                             r.partition,
                             r.reliability == rtps::ReliabilityKind::Reliable,
                             r.durability != rtps::DurabilityKind::Volatile,
                             key_kind_of(r.endpoint_guid.entity_id),
                             {}};
                break;
            }
            case Kind::PublicationRemoved:
                writers_.erase(e.endpoint);
                break;
            case Kind::SubscriptionRemoved:
                readers_.erase(e.endpoint);
                break;
            case Kind::ParticipantLost:
                // Its endpoints' removals come with it; a participant's leftovers go all the same.
                std::erase_if(writers_,
                              [&](const auto& w) { return w.first.prefix == e.participant; });
                std::erase_if(readers_,
                              [&](const auto& r) { return r.first.prefix == e.participant; });
                break;
            // Participant discovery touches neither map, so there is no generation bump and no
            // notification.
            case Kind::ParticipantDiscovered:
                return;
        }
        // Every other event bumps the generation even when an erase found nothing, so waiters can
        // wake without a real change.
        generation_.fetch_add(1, std::memory_order_release);
    }
    // Notified after the lock is released, so woken waiters can take mu_ straight away.
    changed_.notify_all();
}

WriterFacts DiscoveryView::writer_facts(const rtps::Guid& writer) const {
    std::lock_guard lock(mu_);
    // An unknown writer gets default facts.
    if (auto it = writers_.find(writer); it != writers_.end()) return it->second.facts;
    return {};
}

// No participant is excluded here, unlike topics and kinds_of, so every known reader on the topic
// counts.
std::size_t DiscoveryView::readers_of(const std::string& topic) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [guid, r] : readers_)
        if (r.topic == topic) ++n;
    return n;
}

// Endpoints whose prefix is own are skipped. Results merge into the caller's maps, so existing
// entries are added to rather than replaced.
void DiscoveryView::topics(const rtps::GuidPrefix& own, std::map<std::string, Seen>& writers,
                           std::map<std::string, Seen>& readers) const {
    std::lock_guard lock(mu_);
    for (const auto& [guid, w] : writers_)
        if (guid.prefix != own) add(writers[w.topic], w.type, w.partitions, w.reliable, w.durable);
    for (const auto& [guid, r] : readers_)
        if (guid.prefix != own) add(readers[r.topic], r.type, r.partitions, r.reliable, r.durable);
}

KeyKinds DiscoveryView::kinds_of(const rtps::GuidPrefix& own, const std::string& topic,
                                 const std::string& type, bool writers) const {
    KeyKinds kinds;
    std::lock_guard lock(mu_);
    // Only endpoints with a known key kind and an exact topic and type match count. The writers
    // flag picks which map is searched.
    for (const auto& [guid, e] : writers ? writers_ : readers_)
        if (guid.prefix != own && e.kind && e.topic == topic && e.type == type) kinds.add(*e.kind);
    return kinds;
}

// Returns when the generation differs from the caller's, after a wake(), or at the timeout. The
// caller passes the returned value next time to wait for the change after it. A wake() with nobody
// waiting makes the next wait return at once, and clearing woken_ means only the first wait to see
// it is released by it.
std::uint64_t DiscoveryView::wait_change(std::uint64_t generation,
                                         std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, timeout, [&] { return generation_ != generation || woken_; });
    woken_ = false;
    return generation_;
}

// The flag is set under mu_ so a waiter cannot miss it between checking the predicate and
// sleeping.
void DiscoveryView::wake() {
    {
        std::lock_guard lock(mu_);
        woken_ = true;
    }
    changed_.notify_all();
}

}  // namespace halvora::bridge
