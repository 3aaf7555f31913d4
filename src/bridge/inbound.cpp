// MQTT -> DDS: the session thread writes what the broker sends into DDS, and takes in the
// inbound routes the automatic routes made or retired.

#include <algorithm>
#include <thread>

#include "bridge/bridge_internal.hpp"
#include "bridge/route_match.hpp"

namespace halvora::bridge {
namespace {
// Writes one inbound message into DDS. A KEEP_ALL writer may wait for its slowest reader: the
// message then stays unacknowledged at the broker (which holds the rest behind our Receive
// Maximum) while the connection is kept alive. False when the bridge stopped first.
enum class WriteOutcome { Written, Failed, Stopped };

// With a key, the sample carries its instance's key hash; an empty message with a key disposes
// that instance instead.
WriteOutcome write_one(const std::shared_ptr<BridgeState>& s, const rtps::EntityId& writer,
                       const mqtt::PublishPacket& p, const std::optional<rtps::KeyHash>& key,
                       std::vector<rtps::EntityId>& unflushed) {
    for (;;) {
        auto w = key && p.payload.empty()
                     ? s->runtime->dispose_user_instance(writer, *key)
                     : s->runtime->write_user_sample_keyed(writer, p.payload, key, std::nullopt,
                                                           dcps::Batching::MoreFollows);
        if (w) {
            if (std::find(unflushed.begin(), unflushed.end(), writer) == unflushed.end()) {
                unflushed.push_back(writer);
            }
            return WriteOutcome::Written;
        }
        if (w.error().kind != dcps::DdsError::Kind::Timeout) {
            s->metrics.errors->inc();
            say("dds write err: " + w.error().debug());
            return WriteOutcome::Failed;
        }
        (void)s->runtime->flush_user_writer(writer);
        if (s->stop->load()) return WriteOutcome::Stopped;
        s->beat_ns.store(now_ns(), std::memory_order_relaxed);
        std::lock_guard lock(s->link.mu);
        s->link.client->service();
    }
}

// The message goes to each DDS writer of the route writer (one per key kind its readers need);
// a dispose only to the keyed ones, as a keyless topic has no instances.
WriteOutcome write_inbound(const std::shared_ptr<BridgeState>& s, const rtps::EntityId& writer,
                           const mqtt::PublishPacket& p, const std::optional<rtps::KeyHash>& key,
                           std::vector<rtps::EntityId>& unflushed) {
    const bool dispose = key && p.payload.empty();
    const RouteWriters::Targets targets = s->route_writers.of(writer);
    WriteOutcome outcome = WriteOutcome::Written;
    for (const RouteWriters::Writer& w : targets) {
        if (dispose && !w.keyed) continue;
        const WriteOutcome o = write_one(s, w.id, p, key, unflushed);
        if (o == WriteOutcome::Stopped) return o;
        if (o == WriteOutcome::Failed) outcome = o;
    }
    if (targets.durable && outcome == WriteOutcome::Written) {
        s->route_writers.keep(writer, p.payload, key);
    }
    return outcome;
}

// Where a message of route `r` goes in DDS: its DDS topic and writer. For a route with one
// writer per target the writer is registered on the target's first message. nullopt when the
// message names no target (an empty capture) or the route has as many targets as it may have;
// `why` then says which, for the drop count.
struct Destination {
    std::string dds_name;
    rtps::EntityId writer;
};
std::optional<Destination> destination(BridgeState& s, InboundRoute& r,
                                       const mqtt::PublishPacket& p,
                                       const std::optional<mqtt::PublishProperties>& props,
                                       std::string_view& why) {
    if (!r.per_target) return Destination{r.dds_name, r.writer};
    auto target = inbound_target(r.config, p.topic, props ? &*props : nullptr);
    if (!target) {
        why = "no_target";
        return std::nullopt;
    }
    if (auto it = r.writers.find(*target); it != r.writers.end()) {
        return Destination{target->dds_name, it->second};
    }
    if (r.writers.size() >= MAX_TARGETS_PER_ROUTE) {
        why = "target_limit";
        return std::nullopt;
    }
    dcps::UserWriterConfig wc = r.writer_config;
    wc.topic_name = target->dds_name;
    if (!target->partition.empty()) wc.partitions = {target->partition};
    auto writer = open_route_writer(s, r.config, wc);
    if (!writer) {
        say("writer for " + target->dds_name + ": " + writer.error().debug());
        why = "dds_write";
        return std::nullopt;
    }
    r.writers.emplace(*target, *writer);
    // A new writer has no readers yet, and what a volatile writer writes before they match is
    // not theirs: give the readers discovery already knows a moment to match and answer.
    // The readers are counted over the route writer's DDS writers: each matches the readers of
    // its own key kind.
    const std::size_t known = s.discovery.readers_of(target->dds_name);
    const RouteWriters::Targets targets = s.route_writers.of(*writer);
    for (int i = 0; known > 0 && i < 100 && !s.stop->load(); ++i) {
        std::size_t matched = 0, heard_from = 0, reliable_matched = 0;
        for (const RouteWriters::Writer& w : targets) {
            const dcps::EndpointStatus st = s.runtime->writer_status(w.id);
            matched += st.matched;
            heard_from += st.heard_from;
            reliable_matched += st.reliable_matched;
        }
        if (matched >= known && heard_from >= reliable_matched) break;
        std::this_thread::sleep_for(10ms);
    }
    return Destination{std::move(target->dds_name), *writer};
}

// Whether a bridge of our scale-out group published `p`: its DDS side already had it.
bool from_our_group(const BridgeState& s, const mqtt::PublishPacket& p) {
    if (s.share_group.empty() || p.properties.empty()) return false;
    const auto props = mqtt::decode_publish_properties(p.properties);
    return props && props->user_property(GROUP_PROPERTY) == s.share_group;
}

}  // namespace

// A subscription of an inbound filter. No Local: the broker does not send back what this bridge
// published itself. A shared subscription may not ask for it (MQTT 5 3.8.3.1); the group's
// marker property and the outbound check of our own writers break the loop there.
std::pair<std::string, std::uint8_t> subscription_entry(const std::string& group,
                                                        const std::string& filter,
                                                        std::uint8_t qos) {
    return {subscription_filter(group, filter),
            static_cast<std::uint8_t>((qos & 3) | (group.empty() ? 0x04 : 0))};
}

namespace {

// Takes in the inbound routes the automatic routes made or retired: subscribes or
// unsubscribes (now when connected, else with the next reconnect) and, for a retired route,
// removes its writer once nothing of ours uses it. Session thread only, between messages.
void apply_inbound_changes(BridgeState& s) {
    std::vector<InboundChange> todo;
    {
        std::lock_guard lock(s.changes_mu);
        todo.swap(s.changes);
    }
    for (InboundChange& c : todo) {
        const auto entry = subscription_entry(s.share_group, c.filter, c.qos);
        Result<void, mqtt::ClientError> done;
        if (c.add) {
            InboundRoute route{c.filter,
                               c.dds_name,
                               c.writer,
                               RouteMetrics::create(s.route_registry, c.dds_name, "in",
                                                    {"acl_denied", "dds_write", "bad_key"}),
                               std::move(c.config),
                               false,
                               {},
                               {}};
            s.inbound.push_back(std::move(route));
            s.inbound_filters.push_back(c.filter);
            if (!acl_allows(s, 0, c.dds_name)) {
                say("acl-skip-subscribe topic=" + c.dds_name + " subject=" + s.subject.name);
                s.metrics.errors->inc();
                continue;
            }
            s.subscriptions.push_back(entry);
            if (s.link.up.load()) {
                std::lock_guard lock(s.link.mu);
                done = s.link.client->subscribe({entry});
            }
        } else {
            for (std::size_t i = 0; i < s.inbound.size(); ++i) {
                if (s.inbound_filters[i] != c.filter || s.inbound[i].writer != c.writer) continue;
                s.inbound.erase(s.inbound.begin() + static_cast<std::ptrdiff_t>(i));
                s.inbound_filters.erase(s.inbound_filters.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
            std::erase(s.subscriptions, entry);
            if (s.link.up.load()) {
                std::lock_guard lock(s.link.mu);
                done = s.link.client->unsubscribe({entry.first});
            }
            for (const auto& other : s.route_writers.remove(c.writer))
                (void)s.runtime->remove_user_writer(other);
            (void)s.runtime->remove_user_writer(c.writer);
        }
        // A connection that fails meanwhile is noticed by the session thread; the reconnect
        // subscribes to what s.subscriptions holds.
        if (!done) {
            s.metrics.errors->inc();
            say((c.add ? "subscribe " : "unsubscribe ") + c.filter + ": " + done.error().message());
        }
    }
}

// At most this many inbound messages wait for their acknowledgement (a fraction of the Receive
// Maximum we ask for, so the broker's window never closes on them).
constexpr std::size_t ACK_BATCH = 32;

}  // namespace

// Reads from the broker until the connection ends or the bridge stops. Returns why it ended
// (empty at a stop).
std::string inbound_until_lost(const std::shared_ptr<BridgeState>& s) {
    // Samples of a burst of messages are written batched, so that they share datagrams; the
    // writers they went to are flushed as soon as the broker has nothing more for us.
    std::vector<rtps::EntityId> unflushed;
    // Messages DDS took, acknowledged to the broker once their samples left: a paced message
    // reaches DDS before its acknowledgement is written, and a burst's acknowledgements leave
    // in one write.
    std::vector<mqtt::MqttEvent::Publish> unacked;
    bool burst = false;
    auto flush = [&] {
        for (const rtps::EntityId& w : unflushed)
            (void)s->runtime->flush_user_writer(w);
        unflushed.clear();
        if (unacked.empty()) return;
        std::lock_guard lock(s->link.mu);
        s->link.client->cork();
        for (const auto& m : unacked)
            s->link.client->acknowledge(m);
        (void)s->link.client->uncork();
        unacked.clear();
    };
    std::string lost;
    while (!s->stop->load()) {
        s->beat_ns.store(now_ns(), std::memory_order_relaxed);
        if (!burst) {
            flush();
            apply_inbound_changes(*s);
            s->route_writers.follow_peers(*s);
            // Wait for something to read without holding the client, so publishers are not
            // held up.
            (void)s->link.client->wait_readable(100ms);
        }
        burst = false;
        Result<mqtt::MqttEvent, mqtt::ClientError> event;
        {
            std::lock_guard lock(s->link.mu);
            event = s->link.client->next_event(0ms);
        }
        if (!event) {
            if (event.error().is_timeout()) continue;
            s->metrics.errors->inc();
            say("inbound err: " + event.error().message());
            continue;
        }
        if (event->is_idle()) continue;
        if (const auto* gone = event->disconnected()) {
            s->metrics.errors->inc();
            lost = gone->text;
            break;
        }
        const mqtt::MqttEvent::Publish& message = *event->publish();
        const mqtt::PublishPacket& p = message.packet;
        const auto received = std::chrono::steady_clock::now();
        s->metrics.frames_in->inc();
        s->metrics.bytes_in->add(p.payload.size());
        const auto route =
            from_our_group(*s, p) ? std::nullopt : best_match(s->inbound_filters, p.topic);
        WriteOutcome outcome = WriteOutcome::Failed;
        std::string_view why;
        std::optional<Destination> to;
        InboundKey key;
        if (route) {
            InboundRoute& r = s->inbound[*route];
            // Properties are read only for routes that look at them.
            std::optional<mqtt::PublishProperties> props;
            if (!r.config.partition_property.empty() || !r.config.key_property.empty()) {
                props = mqtt::decode_publish_properties(p.properties);
            }
            key = inbound_key(r.config, props ? &*props : nullptr);
            if (key.malformed) {
                why = "bad_key";
            } else {
                to = destination(*s, r, p, props, why);
            }
            if (!to) r.metrics.drop(why);
        }
        if (to) {
            const InboundRoute& r = s->inbound[*route];
            if (!acl_allows(*s, 1, to->dds_name)) {
                s->metrics.errors->inc();
                r.metrics.drop("acl_denied");
            } else {
                outcome = write_inbound(s, to->writer, p, key.key, unflushed);
                if (outcome == WriteOutcome::Written) {
                    s->metrics.dds_samples_in->inc();
                    r.metrics.forwarded(p.payload.size(),
                                        static_cast<std::uint64_t>(
                                            std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::steady_clock::now() - received)
                                                .count()));
                } else if (outcome == WriteOutcome::Failed) {
                    r.metrics.drop("dds_write");
                }
            }
        }
        // Acknowledged once DDS took it (or it can never be taken): until then the broker
        // keeps it, and a lost connection brings it again. At a stop it stays with the broker.
        if (outcome == WriteOutcome::Stopped) break;
        unacked.push_back(std::move(std::get<mqtt::MqttEvent::Publish>(event->value)));
        // Samples wait for the next messages only while those have already been read: a
        // message on its own leaves at once, a burst shares datagrams.
        {
            std::lock_guard lock(s->link.mu);
            burst = s->link.client->input_buffered();
        }
        if (!burst || unacked.size() >= ACK_BATCH) flush();
    }
    flush();
    return lost;
}

}  // namespace halvora::bridge
