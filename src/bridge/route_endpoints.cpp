// The DDS endpoints of the routes: every reader and writer a route uses is registered here, with
// the QoS its route sets.

#include "bridge/bridge_internal.hpp"

namespace halvora::bridge {

// Every check goes through the bridge's own ACL and subject; the outbound path's worth_publishing
// calls this with operation 0 and the route's DDS topic name.
bool acl_allows(const BridgeState& s, std::uint8_t operation, const std::string& topic) {
    return bridge_allows(s.acl, s.subject, operation, topic);
}

// The marker is the plain bytes of GROUP_PROPERTY, a colon and the group name, with no terminator.
// apply_route puts it in a writer's group_data only when the bridge belongs to a share group.
common::Bytes group_marker(const std::string& group) {
    const std::string text = std::string(GROUP_PROPERTY) + ":" + group;
    return common::Bytes(text.begin(), text.end());
}

// A topic value of zero means the bridge-wide limit applies: with t.queue_max_messages 0 and
// s.queue_max_messages 1000, the reader queues 1000 samples. Any history_kind other than
// "keep_last" leaves rc's kind as it came.
void apply_route(const BridgeState& s, const config::TopicConfig& t, dcps::UserReaderConfig& rc) {
    if (t.history_kind == "keep_last") rc.history_kind = rtps::HistoryKind::KeepLast;
    rc.max_queued_samples = t.queue_max_messages != 0 ? t.queue_max_messages : s.queue_max_messages;
    rc.max_queued_bytes =
        static_cast<std::size_t>(t.queue_max_bytes != 0 ? t.queue_max_bytes : s.queue_max_bytes);
}

// A reliable route keeps all unless it says keep_last: a message the broker handed over at QoS 1
// must not be pushed out of the writer's history before a reliable reader has it; the writer
// waits for the reader instead, and the broker holds the rest.
void apply_route(const BridgeState& s, const config::TopicConfig& t, dcps::UserWriterConfig& wc) {
    // A depth of zero or less keeps the depth already in wc.
    if (t.history_depth > 0) wc.history_depth = static_cast<std::size_t>(t.history_depth);
    // An explicit "keep_last" skips this, and so does an unreliable writer with no stated kind;
    // both keep wc's own kind.
    if (t.history_kind == "keep_all" || (t.history_kind.empty() && wc.reliable)) {
        wc.history_kind = rtps::HistoryKind::KeepAll;
    }
    if (!s.share_group.empty()) wc.group_data = group_marker(s.share_group);
}

// Samples from our own participant's writers are dropped here, so a route never sends back what
// the bridge wrote. Once open() has published the channel pointer, this fast path needs no lock;
// the acquire load pairs with open()'s release store.
void RouteIntake::offer(dcps::UserSample&& u) {
    if (u.writer.prefix == own_) return;
    if (auto* channel = channel_.load(std::memory_order_acquire)) {
        channel->push(std::move(u));
        return;
    }
    // Before open(), samples wait in early_ under mu_. Checking again under the lock keeps any
    // sample from landing in early_ after open() has already moved it.
    std::lock_guard lock(mu_);
    // open() may have run meanwhile: what it moved is in the channel, ahead of this one.
    if (auto* channel = channel_.load(std::memory_order_acquire)) {
        channel->push(std::move(u));
        return;
    }
    early_.push_back(std::move(u));
}

void RouteIntake::open(const std::shared_ptr<dcps::SampleChannel>& channel) {
    std::lock_guard lock(mu_);
    // Early samples go in before the pointer is published, so they reach the channel ahead of
    // anything the fast path pushes later.
    if (!early_.empty()) channel->push_all(early_);
    channel_.store(channel.get(), std::memory_order_release);
}

namespace {

const char* kind_name(KeyKind k) { return k == KeyKind::Keyed ? "keyed" : "keyless"; }

// What /metrics and the status page show of a route's key kinds:
// halvora_mqtt_route_endpoints{route,direction,key} and halvora_mqtt_route_key_unshared.
void show_kinds(BridgeState& s, const std::string& topic, const char* direction, KeyKinds serving,
                bool unshared) {
    // Both key kinds are always written, 1 or 0, so a kind that is not served shows as 0 and not
    // as a missing series.
    const telemetry::Labels labels =
        telemetry::Labels().with("route", topic).with("direction", direction);
    for (const KeyKind k : {KeyKind::Keyless, KeyKind::Keyed}) {
        s.registry->gauge("halvora_mqtt_route_endpoints", labels.with("key", kind_name(k)))
            ->set(serving.has(k) ? 1 : 0);
    }
    s.registry->gauge("halvora_mqtt_route_key_unshared", labels)->set(unshared ? 1 : 0);
}

// Whether the key kind a route states matches none of the topic's peers: their endpoints
// will never meet. Said once per route (`told`).
bool check_unshared(const std::string& topic, KeyRule rule, KeyKinds peers, bool& told) {
    // The result is worked out afresh on each call, so the gauge can return to 0; only the message
    // is limited to once, by `told`.
    const bool unshared = stated_kind_unshared(rule, peers);
    if (unshared && !told) {
        told = true;
        say(std::string("route ") + topic + ": key: says " +
            (rule == KeyRule::Keyed ? "keyed" : "keyless") + ", but the topic's peers are " +
            (rule == KeyRule::Keyed ? "keyless" : "keyed") + "; they will not match");
    }
    return unshared;
}

// Gives route `r` a reader of each kind of `want` it lacks; the first reader's channel becomes
// the route's queue, the others' samples go into it too. The first error, if any.
std::optional<dcps::DdsError> serve_kinds(BridgeState& s, OutboundRoute& r, KeyKinds want) {
    // Kinds are tried keyless first. When both are wanted at the start, the keyless reader's
    // channel becomes the route's queue. On an error the function returns at once; kinds already
    // added stay in serving and later ones are not tried.
    for (const KeyKind k : {KeyKind::Keyless, KeyKind::Keyed}) {
        if (!want.has(k) || r.serving.has(k)) continue;
        dcps::UserReaderConfig rc = r.reader_config;
        // The listener runs on the DDS receive threads and only queues (see RouteIntake).
        rc.listener = [weak = r.weak_from_this()](dcps::UserSample&& u) {
            if (auto route = weak.lock()) route->intake.offer(std::move(u));
        };
        auto reader = s.runtime->register_user_reader_kind(std::move(rc), k == KeyKind::Keyed);
        if (!reader) return reader.error();
        if (r.serving.empty()) {
            r.reader = reader->first;
            r.channel = reader->second;
            r.intake.open(r.channel);
        } else {
            r.more_readers.push_back(reader->first);
            say("route " + r.dds_name + ": a " + kind_name(k) + " reader for the " +
                kind_name(k) + " writers found on the topic");
        }
        r.serving.add(k);
    }
    return std::nullopt;
}

// What the remote writers (or readers) of a route's topic are, not counting our own endpoints.
KeyKinds peer_kinds(const BridgeState& s, const std::string& topic, const std::string& type,
                    bool writers) {
    // Passing our participant prefix leaves the bridge's own endpoints out of the count.
    return s.discovery.kinds_of(s.runtime->participant().participant_guid.prefix, topic, type,
                                writers);
}

}  // namespace

Result<std::shared_ptr<OutboundRoute>, dcps::DdsError> open_outbound(
    const std::shared_ptr<BridgeState>& s, const config::TopicConfig& t, const RoutePlan& plan,
    dcps::UserReaderConfig rc, std::string mqtt_topic) {
    // The five drop reasons are named here, at creation, so that each one's counter exists before
    // it is first used.
    auto route = std::make_shared<OutboundRoute>(s->runtime->participant().participant_guid.prefix);
    route->dds_name = rc.topic_name;
    route->mqtt_topic = std::move(mqtt_topic);
    route->qos = plan.mqtt_qos;
    route->retain = plan.retain;
    route->config = t;
    route->properties = wants_properties(t, s->share_group);
    route->clear_retained = t.clear_retained;
    route->metrics =
        RouteMetrics::create(s->route_registry, rc.topic_name, "out",
                             {"queue_full", "acl_denied", "rejected", "stopped", "expired"});
    route->key_rule = key_rule(t);
    route->reader_config = std::move(rc);
    // The generation is recorded before the peer lookup, so follow_peers does nothing until
    // discovery changes after this point.
    route->seen_generation = s->discovery.generation();
    const KeyKinds peers = peer_kinds(*s, route->dds_name, route->reader_config.type_name, true);
    const bool unshared = check_unshared(route->dds_name, route->key_rule, peers, route->key_told);
    if (auto e = serve_kinds(*s, *route, kinds_to_serve(route->key_rule, {}, peers))) {
        return unexpected(std::move(*e));
    }
    show_kinds(*s, route->dds_name, "out", route->serving, unshared);
    return route;
}

// This is called on each round of outbound_loop. When the discovery generation has not moved it
// returns at once, so the lookup costs little. A failure is counted and printed; the route keeps
// running with the readers it has.
void follow_peers(BridgeState& s, OutboundRoute& r) {
    const std::uint64_t generation = s.discovery.generation();
    if (generation == r.seen_generation) return;
    r.seen_generation = generation;
    const KeyKinds peers = peer_kinds(s, r.dds_name, r.reader_config.type_name, true);
    const bool unshared = check_unshared(r.dds_name, r.key_rule, peers, r.key_told);
    if (auto e = serve_kinds(s, r, kinds_to_serve(r.key_rule, r.serving, peers))) {
        s.metrics.errors->inc();
        say("reader for " + r.dds_name + ": " + e->debug());
    }
    show_kinds(s, r.dds_name, "out", r.serving, unshared);
}

// ---- MQTT->DDS writers

void RouteWriters::add(const rtps::EntityId& first, const dcps::UserWriterConfig& config,
                       KeyRule rule, const std::vector<Writer>& writers, bool told) {
    // A durable writer also gets a replay store (see keep). targets.writers.at throws if there are
    // more writers than it can hold. An entry with the same first id is replaced.
    Entry e;
    e.config = config;
    e.rule = rule;
    e.told = told;
    e.targets.durable = config.durability_kind != rtps::DurabilityKind::Volatile;
    for (const Writer& w : writers) {
        e.serving.add(w.keyed ? KeyKind::Keyed : KeyKind::Keyless);
        e.targets.writers.at(e.targets.count++) = w;
    }
    std::lock_guard lock(mu_);
    entries_.insert_or_assign(first, std::move(e));
}

// An id with no entry comes back as a single keyed target. An entry's targets are copied out under
// the lock.
RouteWriters::Targets RouteWriters::of(const rtps::EntityId& first) const {
    {
        std::lock_guard lock(mu_);
        if (auto it = entries_.find(first); it != entries_.end()) return it->second.targets;
    }
    Targets alone;
    alone.writers[0] = Writer{first, true};
    alone.count = 1;
    return alone;
}

// Only durable routes keep payloads. The store is bounded by history_depth but holds at least one:
// with depth 3, the fourth payload pushes out the oldest; with depth 0, only the latest is kept.
void RouteWriters::keep(const rtps::EntityId& first, common::ByteView payload,
                        const std::optional<rtps::KeyHash>& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(first);
    if (it == entries_.end() || !it->second.targets.durable) return;
    Entry& e = it->second;
    e.kept.push_back(Kept{common::Bytes(payload.begin(), payload.end()), key});
    while (e.kept.size() > std::max<std::size_t>(e.config.history_depth, 1))
        e.kept.pop_front();
}

// The other writers are handed back for the caller to remove; the first one itself is not in the
// list.
std::vector<rtps::EntityId> RouteWriters::remove(const rtps::EntityId& first) {
    std::vector<rtps::EntityId> others;
    std::lock_guard lock(mu_);
    auto it = entries_.find(first);
    if (it == entries_.end()) return others;
    for (const Writer& w : it->second.targets)
        if (w.id != first) others.push_back(w.id);
    entries_.erase(it);
    return others;
}

void RouteWriters::follow_peers(BridgeState& s) {
    const std::uint64_t generation = s.discovery.generation();
    if (generation == seen_generation_) return;
    seen_generation_ = generation;
    // The work runs in two phases. The first picks out the missing kinds under mu_. The second
    // registers writers and replays with the lock released, so DDS calls never run while mu_ is
    // held.
    struct Todo {
        rtps::EntityId first;
        dcps::UserWriterConfig config;
        KeyKind kind;
        std::vector<Kept> kept;
    };
    std::vector<Todo> todo;
    {
        std::lock_guard lock(mu_);
        for (auto& [first, e] : entries_) {
            const KeyKinds peers = peer_kinds(s, e.config.topic_name, e.config.type_name, false);
            const bool unshared = check_unshared(e.config.topic_name, e.rule, peers, e.told);
            const KeyKinds want = kinds_to_serve(e.rule, e.serving, peers);
            for (const KeyKind k : {KeyKind::Keyless, KeyKind::Keyed}) {
                if (!want.has(k) || e.serving.has(k)) continue;
                // The kept samples are copied, so the replay works from a snapshot while keep()
                // goes on changing the store.
                todo.push_back({first, e.config, k, {e.kept.begin(), e.kept.end()}});
                e.serving.add(k);  // tried once; a failure is said below
            }
            show_kinds(s, e.config.topic_name, "in", e.serving, unshared);
        }
    }
    // Registered and replayed with no bridge lock held.
    for (Todo& t : todo) {
        const bool keyed = t.kind == KeyKind::Keyed;
        auto id = s.runtime->register_user_writer_kind(t.config, keyed);
        if (!id) {
            s.metrics.errors->inc();
            say("writer for " + t.config.topic_name + ": " + id.error().debug());
            continue;
        }
        for (const Kept& k : t.kept) {
            // A kept sample with a key and an empty payload stands for a dispose. A keyless writer
            // has no instance to dispose, so such a sample is skipped for it.
            const bool dispose = k.key && k.payload.empty();
            if (dispose && !keyed) continue;
            auto w = dispose ? s.runtime->dispose_user_instance(*id, *k.key)
                             : s.runtime->write_user_sample_keyed(*id, k.payload, k.key);
            if (!w) {
                s.metrics.errors->inc();
                say("replay on " + t.config.topic_name + ": " + w.error().debug());
            }
        }
        {
            std::lock_guard lock(mu_);
            auto it = entries_.find(t.first);
            // By the time the lock is taken again, the entry may have been removed or its targets
            // may be full. In either case the new writer is removed rather than left with no
            // route.
            if (it != entries_.end() && it->second.targets.count < it->second.targets.writers.size()) {
                it->second.targets.writers[it->second.targets.count++] = Writer{*id, keyed};
            } else {
                (void)s.runtime->remove_user_writer(*id);  // the route went meanwhile
                continue;
            }
        }
        say("route " + t.config.topic_name + ": a " + kind_name(t.kind) + " writer for the " +
            kind_name(t.kind) + " readers found on the topic" +
            (t.kept.empty() ? std::string() : ", " + std::to_string(t.kept.size()) + " sample(s) replayed"));
    }
}

Result<rtps::EntityId, dcps::DdsError> open_route_writer(BridgeState& s,
                                                         const config::TopicConfig& t,
                                                         const dcps::UserWriterConfig& wc) {
    dcps::UserWriterConfig config = wc;
    // A writer with no data representation of its own takes the one from writer_offer().
    if (!config.data_representation) config.data_representation = writer_offer();
    const KeyRule rule = key_rule(t);
    const KeyKinds peers = peer_kinds(s, config.topic_name, config.type_name, false);
    bool told = false;
    const bool unshared = check_unshared(config.topic_name, rule, peers, told);
    const KeyKinds kinds = kinds_to_serve(rule, {}, peers);
    std::vector<RouteWriters::Writer> writers;
    for (const KeyKind k : {KeyKind::Keyless, KeyKind::Keyed}) {
        if (!kinds.has(k)) continue;
        auto id = s.runtime->register_user_writer_kind(config, k == KeyKind::Keyed);
        if (!id) {
            // If one kind fails, the writers already made for the other kind are removed, so a
            // failed route leaves no writers behind.
            for (const auto& made : writers)
                (void)s.runtime->remove_user_writer(made.id);
            return unexpected(id.error());
        }
        writers.push_back({*id, k == KeyKind::Keyed});
    }
    const rtps::EntityId first = writers.front().id;
    // The local `told` is stored with the entry, so a mismatch already reported here is not
    // reported again by follow_peers.
    s.route_writers.add(first, config, rule, writers, told);
    show_kinds(s, config.topic_name, "in", kinds, unshared);
    return first;
}

}  // namespace halvora::bridge
