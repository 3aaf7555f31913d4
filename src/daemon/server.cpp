#include "daemon/server.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge_security/ctx.hpp"
#include "common/hex.hpp"
#include "config/topic_template.hpp"
#include "daemon/admin.hpp"
#include "daemon/bridge_metrics.hpp"
#include "daemon/catalog.hpp"
#include "daemon/dds_graph.hpp"
#include "daemon/route_extras.hpp"
#include "daemon/route_match.hpp"
#include "daemon/route_plan.hpp"
#include "daemon/signals.hpp"
#include "daemon/status_page.hpp"
#include "dcps/receive_batch.hpp"
#include "dcps/runtime.hpp"
#include "otlp/exporter.hpp"
#include "platform/connect.hpp"
#include "platform/thread.hpp"
#include "telemetry/metrics.hpp"

namespace halvora::daemon {
namespace {

using namespace std::chrono_literals;

void say(const std::string& line) {
    const std::string text = "[halvora-mqtt-bridged] " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// What discovery told of a remote writer that matters to a route, remembered per writer.
struct WriterFacts {
    std::optional<std::chrono::nanoseconds> lifespan;  // nullopt: infinite or unknown
    bool group = false;  // a writer of a bridge of our scale-out group
};
using KnownWriters = std::map<rtps::Guid, WriterFacts>;

struct OutboundRoute {
    std::string dds_name;
    std::string mqtt_topic;
    std::shared_ptr<dcps::SampleChannel> channel;
    std::uint8_t qos = 0;
    bool retain = false;
    // The route as configured, for its MQTT 5 properties and life-cycle settings.
    config::TopicConfig config;
    bool properties = false;      // publishes carry a property block
    bool clear_retained = false;  // a dispose or unregister clears the retained message
    RouteMetrics metrics;
    // Held while samples go from the route to the broker, by the route's thread or by the
    // receive thread publishing at once (see offer): everything taken from the channel, and
    // `pending`, is published under it, so samples leave in the order they came.
    std::mutex mu;
    std::optional<dcps::UserSample> pending;  // taken from the channel, not yet with the broker
    KnownWriters writers;                     // under mu
    rtps::EntityId reader;
    // The reader's listener may run before its registration returned the channel.
    enum State : int { Registering, Ready, Failed };
    std::atomic<int> state{Registering};
    // An automatic route whose last remote writer went: its thread forwards what is left and
    // ends.
    std::atomic<bool> retired{false};
    // Samples this route gave up. The first loss is printed, the rest counted and reported
    // when the bridge stops, so a misbehaving broker does not flood the log.
    std::atomic<std::uint64_t> lost{0};
};

struct InboundRoute {
    std::string mqtt_filter;
    std::string dds_name;
    rtps::EntityId writer;
    RouteMetrics metrics;
    // A template route, or one whose messages choose their partition, writes through one
    // writer per target, registered when its first message comes (inbound thread only).
    config::TopicConfig config;
    bool per_target = false;
    dcps::UserWriterConfig writer_config;
    std::map<InboundTarget, rtps::EntityId> writers;
};

// Writers one template route may create, and topics one automatic route may bridge: topics
// come from outside, and each costs a DDS endpoint and its discovery traffic.
constexpr std::size_t MAX_TARGETS_PER_ROUTE = 256;

// A pattern bridging the DDS topics discovery finds that fit it: an automatic route, or the
// outbound side of a template route.
struct AutoPattern {
    config::TopicConfig route;
    bool out = false, in = false;
};

// An inbound route an automatic route made (add) or retired (its last remote reader went).
struct InboundChange {
    bool add = true;
    std::string filter;  // the MQTT topic
    std::string dds_name;
    std::uint8_t qos = 0;
    rtps::EntityId writer;
    config::TopicConfig config;  // add: the route as made
};

struct Link;

// The link's lock. A receive thread gathers the publishes of one batch of datagrams in the
// corked client and has them written when the batch ends (flush_gathered); if another thread
// holds the lock then, that thread writes them as it lets go: the receive thread never waits for
// the broker's connection, and nothing gathered stays behind.
class LinkMutex {
  public:
    explicit LinkMutex(Link& link) : link_(link) {}
    void lock() { m_.lock(); }
    bool try_lock() { return m_.try_lock(); }
    void unlock();
    // Writes what the client gathered: now when the lock is free, else at its holder's unlock.
    void flush_gathered();

  private:
    Link& link_;
    std::mutex m_;
    std::atomic<bool> owed_{false};
};

// The broker connection, shared by the forwarding threads. The session thread owns its life
// cycle: it reads, notices the loss, reconnects with backoff and resumes the session.
struct Link {
    LinkMutex mu{*this};  // guards client (see MqttClient's thread-safety note)
    std::optional<mqtt::MqttClient> client;
    std::atomic<bool> up{false};
    std::mutex wait_mu;
    std::condition_variable changed;  // `up` turned true, or the stop
    std::mutex reason_mu;
    std::string down_reason;  // why /healthz says DOWN

    void set_down(std::string reason) {
        up.store(false);
        std::lock_guard lock(reason_mu);
        down_reason = std::move(reason);
    }
    // Why the connection is down; empty while it is up.
    std::string trouble() {
        if (up.load()) return {};
        std::lock_guard lock(reason_mu);
        return down_reason;
    }
    void set_up() {
        {
            std::lock_guard lock(wait_mu);
            up.store(true);
        }
        changed.notify_all();
    }
    // Waits up to `timeout` for the connection (or a wake-up).
    void wait_up(std::chrono::milliseconds timeout) {
        std::unique_lock lock(wait_mu);
        changed.wait_for(lock, timeout, [&] { return up.load(); });
    }
    void wake() {
        { std::lock_guard lock(wait_mu); }
        changed.notify_all();
    }
};

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What the forwarding threads share.
struct Shared {
    // When the session thread last went round its loop (steady clock, ns): the watchdog's
    // sign of life.
    std::atomic<std::int64_t> beat_ns{now_ns()};
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> health = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<telemetry::Registry> registry = std::make_shared<telemetry::Registry>();
    BridgeMetrics metrics;
    std::shared_ptr<telemetry::Gauge> connected;     // halvora_mqtt_connected
    std::shared_ptr<telemetry::Counter> reconnects;  // halvora_mqtt_reconnects_total
    std::shared_ptr<const bridge_security::Acl> acl;
    bridge_security::AuthSubject subject;
    std::shared_ptr<dcps::DcpsRuntime> runtime;
    Link link;
    // How to connect again: the broker, the TLS connector and the session's options.
    config::BrokerAddress broker;
    bridge_security::SharedTlsConnector tls;
    mqtt::ConnectOptions options;
    std::chrono::milliseconds min_delay{500};
    std::chrono::milliseconds max_delay{30'000};
    std::vector<std::pair<std::string, std::uint8_t>> subscriptions;
    std::mutex outbound_mu;  // guards outbound: automatic routes come and go
    std::vector<std::shared_ptr<OutboundRoute>> outbound;
    // The inbound tables are the session thread's alone; the automatic routes' thread hands
    // it changes.
    std::vector<InboundRoute> inbound;
    std::vector<std::string> inbound_filters;  // same order as `inbound`
    std::string share_group;  // scale_out.group
    std::uint32_t scale_instance = 0, scale_instances = 1;
    telemetry::Registry* route_registry = nullptr;  // per-route series, or null when off
    std::vector<AutoPattern> patterns;
    std::uint32_t queue_max_messages = 4096;  // forwarding.queue_max_*
    std::uint64_t queue_max_bytes = 8u << 20;
    std::mutex changes_mu;
    std::vector<InboundChange> changes;
    std::shared_ptr<LiveCatalog> catalog;
};

bool acl_allows(const Shared& s, std::uint8_t operation, const std::string& topic) {
    return bridge_allows(s.acl, s.subject, operation, topic);
}

// How long a stopping outbound thread keeps forwarding what its channel already held. The
// samples there were acknowledged to their DDS writers, so dropping them at a stop loses them;
// the bound keeps the stop prompt when the broker is slow or a writer never pauses.
constexpr auto STOP_DRAIN_LIMIT = 300ms;
// At most this many samples are published per hold of the client.
constexpr int PUBLISH_BURST = 64;

std::optional<std::uint64_t> age_ns(const std::optional<rtps::Time>& stamp) {
    if (!stamp) return std::nullopt;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    const std::int64_t then_ns =
        std::int64_t{stamp->seconds} * 1'000'000'000 +
        static_cast<std::int64_t>((std::uint64_t{stamp->fraction} * 1'000'000'000) >> 32);
    // A writer whose clock runs ahead gives no meaningful figure.
    if (then_ns > now_ns) return std::nullopt;
    return static_cast<std::uint64_t>(now_ns - then_ns);
}

// What the DDS writers of a scale-out group's bridges carry as group data: the other bridges of
// the group know their samples came from MQTT.
common::Bytes group_marker(const std::string& group) {
    const std::string text = std::string(GROUP_PROPERTY) + ":" + group;
    return common::Bytes(text.begin(), text.end());
}

// What `writer` offers and is, as discovery told (an unknown writer: infinite lifespan, no
// group's), remembered per writer.
const WriterFacts& writer_facts(const Shared& s, KnownWriters& known, const rtps::Guid& writer) {
    if (auto it = known.find(writer); it != known.end()) return it->second;
    // Writers come and go: start afresh rather than grow without bound.
    if (known.size() >= 1024) known.clear();
    WriterFacts facts;
    for (const auto& p : s.runtime->publications()) {
        if (p.endpoint_guid != writer) continue;
        if (p.lifespan != dcps::INFINITE) {
            facts.lifespan = std::chrono::nanoseconds(
                std::int64_t{p.lifespan.seconds} * 1'000'000'000 +
                static_cast<std::int64_t>((std::uint64_t{p.lifespan.fraction} * 1'000'000'000) >> 32));
        }
        facts.group = !s.share_group.empty() && p.group_data == group_marker(s.share_group);
        break;
    }
    return known.emplace(writer, facts).first->second;
}

// The property block of one publish of `r`: empty when the route sets none, nullopt when the
// sample outlived its lifespan.
std::optional<common::Bytes> publish_properties(const Shared& s, OutboundRoute& r,
                                                const dcps::UserSample& sample) {
    if (!r.properties) return common::Bytes{};
    SampleFacts facts{sample.writer, sample.sequence_number, sample.source_timestamp, std::nullopt,
                      sample.key_hash};
    const bool data = sample.kind == dcps::UserSample::Kind::Data;
    if (data && r.config.expiry_from_lifespan) facts.lifespan = writer_facts(s, r.writers, sample.writer).lifespan;
    auto props = outbound_properties(r.config, facts,
                                     std::chrono::system_clock::now().time_since_epoch(),
                                     s.share_group);
    if (!props) {
        if (data) return std::nullopt;
        props.emplace();  // an expired writer's dispose still clears what it left
    }
    auto block = mqtt::encode_publish_properties(*props);
    if (!block) return common::Bytes{};  // texts are bounded by the configuration
    return std::move(*block);
}

void lose(Shared& s, OutboundRoute& r, std::string_view reason, const std::string& text) {
    r.metrics.drop(reason);
    s.metrics.errors->inc();
    if (r.lost.fetch_add(1) == 0) {
        say("publish err on " + r.dds_name + ": " + text +
            " (further losses on this route are counted, not printed)");
    }
}

// What route `t` sets of its reader's history and queue bounds (the forwarding section's bounds
// where it sets none).
void apply_route(const Shared& s, const config::TopicConfig& t, dcps::UserReaderConfig& rc) {
    if (t.history_kind == "keep_last") rc.history_kind = rtps::HistoryKind::KeepLast;
    rc.max_queued_samples = t.queue_max_messages != 0 ? t.queue_max_messages : s.queue_max_messages;
    rc.max_queued_bytes =
        static_cast<std::size_t>(t.queue_max_bytes != 0 ? t.queue_max_bytes : s.queue_max_bytes);
}

// What route `t` sets of its writer's history (`wc.reliable` already set); under scale-out the
// writer is marked as the group's. A reliable route keeps all unless it says keep_last: a
// message the broker handed over at QoS 1 must not be pushed out of the writer's history
// before a reliable reader has it; the writer waits for the reader instead, and the broker
// holds the rest.
void apply_route(const Shared& s, const config::TopicConfig& t, dcps::UserWriterConfig& wc) {
    if (t.history_depth > 0) wc.history_depth = static_cast<std::size_t>(t.history_depth);
    if (t.history_kind == "keep_all" || (t.history_kind.empty() && wc.reliable)) {
        wc.history_kind = rtps::HistoryKind::KeepAll;
    }
    if (!s.share_group.empty()) wc.group_data = group_marker(s.share_group);
}

void LinkMutex::unlock() {
    m_.unlock();
    // The flag is looked at after letting go: a receive thread that raised it while the lock
    // was held either finds the lock free and writes itself, or leaves it to us.
    while (owed_.load() && m_.try_lock()) {
        if (owed_.exchange(false) && link_.client) (void)link_.client->uncork();
        m_.unlock();
    }
}

void LinkMutex::flush_gathered() {
    owed_.store(true);
    if (m_.try_lock()) unlock();
}

// Whether a sample of the route's reader goes to the broker. Our own writers' samples came
// from the broker: publishing them again would send every message of a bidirectional route
// round for ever; so did those of the other bridges of our scale-out group.
bool worth_publishing(Shared& s, OutboundRoute& r, const dcps::UserSample& u,
                      const rtps::GuidPrefix& own) {
    // A dispose or unregister only matters to a route that clears its retained message.
    const bool lifecycle = u.kind != dcps::UserSample::Kind::Data;
    if ((lifecycle && !r.clear_retained) || u.writer.prefix == own) return false;
    if (!s.share_group.empty() && writer_facts(s, r.writers, u.writer).group) return false;
    if (!acl_allows(s, 0, r.dds_name)) {
        r.metrics.drop("acl_denied");
        s.metrics.errors->inc();
        return false;
    }
    return true;
}

enum class Published { Yes, Dropped, Again };

// Publishes one sample; the caller holds r.mu and s.link.mu. A dispose or unregister goes as
// an empty retained message: it clears the broker's retained copy (MQTT 5 3.3.1.3).
Published publish_one(Shared& s, OutboundRoute& r, const dcps::UserSample& u) {
    const bool lifecycle = u.kind != dcps::UserSample::Kind::Data;
    const common::ByteView body = lifecycle ? common::ByteView{} : u.body();
    const auto props = publish_properties(s, r, u);
    if (!props) {
        r.metrics.drop("expired");
        return Published::Dropped;
    }
    auto sent = s.link.client->publish(r.mqtt_topic, body, r.qos, r.retain || lifecycle, *props);
    if (sent) {
        s.metrics.frames_out->inc();
        s.metrics.bytes_out->add(body.size());
        s.metrics.dds_samples_out->inc();
        r.metrics.forwarded(body.size(),
                            r.metrics.latency ? age_ns(u.source_timestamp) : std::nullopt);
        return Published::Yes;
    }
    if (sent.error().kind == mqtt::ClientError::Kind::Codec) {
        // This message can never be sent (too large for the broker, say): drop it alone.
        lose(s, r, "rejected", sent.error().message());
        return Published::Dropped;
    }
    // The connection is failing or the broker's window stayed full: keep the sample and try
    // again, after a reconnect if it comes to that.
    s.metrics.errors->inc();
    return Published::Again;
}

// The route reader's listener, on the DDS receive thread. When nothing of the route waits and
// the broker's window has room, the sample is published at once, without waking the route's
// thread (what a paced stream's latency is made of); otherwise it joins the channel, in order.
// Publishes from one read of datagrams leave in one write, after its last datagram. Never
// blocks on a lock.
void offer(const std::shared_ptr<Shared>& shared, OutboundRoute& r, dcps::UserSample&& u,
           const rtps::GuidPrefix& own) {
    Shared& s = *shared;
    std::unique_lock route(r.mu, std::try_to_lock);
    if (route.owns_lock() && !r.pending && r.channel->size() == 0 && s.link.up.load() &&
        !s.stop->load()) {
        if (!worth_publishing(s, r, u, own)) return;
        std::unique_lock link(s.link.mu, std::try_to_lock);
        if (link.owns_lock() && s.link.client->connected() &&
            s.link.client->in_flight() < s.link.client->receive_maximum()) {
            // More datagrams of this read follow: gather, and write once the batch is done.
            if (auto* batch = dcps::ReceiveBatch::continuing()) {
                s.link.client->cork();
                if (!batch->deferred(&s.link)) {
                    batch->defer(&s.link, [keep = shared] { keep->link.mu.flush_gathered(); });
                }
            }
            if (publish_one(s, r, u) != Published::Again) return;
        }
    }
    r.channel->push(std::move(u));
}

// One DDS->MQTT route. The reader's channel is the route's store-and-forward queue: while the
// broker is away nothing is taken from it, and it fills to the route's bounds; then a KEEP_LAST
// route drops its oldest samples (counted), and a KEEP_ALL route holds back what arrives, so
// that the remote writers are slowed by DDS's own flow control and nothing is lost.
void outbound_loop(const std::shared_ptr<Shared>& s, const std::shared_ptr<OutboundRoute>& r) {
    const rtps::GuidPrefix own = s->runtime->participant().participant_guid.prefix;
    std::optional<std::chrono::steady_clock::time_point> drain_until;
    std::uint64_t channel_drops = 0;
    auto account = [&] {
        const std::uint64_t d = r->channel->dropped();
        if (d != channel_drops) {
            r->metrics.drop("queue_full", d - channel_drops);
            channel_drops = d;
        }
        std::lock_guard route(r->mu);
        r->metrics.depth(r->channel->size() + (r->pending ? 1 : 0));
    };
    // Takes the next sample worth publishing into r->pending; r->mu is held.
    auto next = [&]() -> bool {
        while (!r->pending) {
            r->pending = r->channel->try_pop();
            if (!r->pending) return false;
            if (!worth_publishing(*s, *r, *r->pending, own)) r->pending.reset();
        }
        return true;
    };
    for (std::uint64_t round = 0;; ++round) {
        if ((round & 63) == 0) account();
        const bool stopping = s->stop->load() || r->retired.load();
        if (stopping) {
            if (!s->link.up.load()) break;
            const auto now = std::chrono::steady_clock::now();
            if (!drain_until) drain_until = now + STOP_DRAIN_LIMIT;
            if (now >= *drain_until) break;
        } else if (!s->link.up.load()) {
            // The channel keeps what arrives meanwhile.
            account();
            s->link.wait_up(200ms);
            continue;
        }
        std::unique_lock route(r->mu);
        if (!next()) {
            route.unlock();
            if (stopping) break;
            // Wait without taking: what is taken is published under the route's lock.
            if (!r->channel->wait_for_data(200ms)) account();
            continue;
        }
        std::unique_lock link(s->link.mu);
        // A burst leaves in one write.
        s->link.client->cork();
        for (int n = 0; n < PUBLISH_BURST && r->pending; ++n) {
            const Published p = publish_one(*s, *r, *r->pending);
            if (p == Published::Again) break;
            r->pending.reset();
            if (!next()) break;
        }
        (void)s->link.client->uncork();
        const bool gone = !s->link.client->connected();
        link.unlock();
        route.unlock();
        // The session thread notices the loss and reconnects; until then there is nothing to
        // do but wait.
        if (gone) std::this_thread::sleep_for(10ms);
    }
    // What the drain could not forward is lost: say so in the count reported at the stop.
    account();
    std::lock_guard route(r->mu);
    const std::uint64_t left = r->channel->size() + (r->pending ? 1 : 0);
    if (left > 0) {
        r->lost.fetch_add(left);
        r->metrics.drop("stopped", left);
    }
}

// A DDS->MQTT route of `t` publishing to `mqtt_topic`, with its reader registered (`rc` as
// given, plus the listener that offers each sample to the route), ready for its thread.
Result<std::shared_ptr<OutboundRoute>, dcps::DdsError> open_outbound(
    const std::shared_ptr<Shared>& shared, const config::TopicConfig& t, const RoutePlan& plan,
    dcps::UserReaderConfig rc, std::string mqtt_topic) {
    auto route = std::make_shared<OutboundRoute>();
    route->dds_name = rc.topic_name;
    route->mqtt_topic = std::move(mqtt_topic);
    route->qos = plan.mqtt_qos;
    route->retain = plan.retain;
    route->config = t;
    route->properties = wants_properties(t, shared->share_group);
    route->clear_retained = t.clear_retained;
    route->metrics = RouteMetrics::create(
        shared->route_registry, rc.topic_name, "out",
        {"queue_full", "acl_denied", "rejected", "stopped", "expired"});
    rc.listener = [weak_shared = std::weak_ptr<Shared>(shared),
                   weak_route = std::weak_ptr<OutboundRoute>(route),
                   own = shared->runtime->participant().participant_guid.prefix](
                      dcps::UserSample&& u) {
        auto sh = weak_shared.lock();
        auto r = weak_route.lock();
        if (!sh || !r) return;
        // Samples can come while the registration that made the channel returns.
        while (r->state.load(std::memory_order_acquire) == OutboundRoute::Registering)
            std::this_thread::yield();
        if (r->state.load(std::memory_order_acquire) != OutboundRoute::Ready) return;
        offer(sh, *r, std::move(u), own);
    };
    auto reader = shared->runtime->register_user_reader_kind(rc, true);
    if (!reader) {
        route->state.store(OutboundRoute::Failed, std::memory_order_release);
        return unexpected(reader.error());
    }
    route->reader = reader->first;
    route->channel = reader->second;
    route->state.store(OutboundRoute::Ready, std::memory_order_release);
    return route;
}

// Writes one inbound message into DDS. A KEEP_ALL writer may wait for its slowest reader: the
// message then stays unacknowledged at the broker (which holds the rest behind our Receive
// Maximum) while the connection is kept alive. False when the bridge stopped first.
enum class WriteOutcome { Written, Failed, Stopped };

// With a key, the sample carries its instance's key hash; an empty message with a key disposes
// that instance instead.
WriteOutcome write_inbound(const std::shared_ptr<Shared>& s, const rtps::EntityId& writer,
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

// Where a message of route `r` goes in DDS: its DDS topic and writer. For a route with one
// writer per target the writer is registered on the target's first message. nullopt when the
// message names no target (an empty capture) or the route has as many targets as it may have;
// `why` then says which, for the drop count.
struct Destination {
    std::string dds_name;
    rtps::EntityId writer;
};
std::optional<Destination> destination(const Shared& s, InboundRoute& r,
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
    auto writer = s.runtime->register_user_writer_kind(wc, true);
    if (!writer) {
        say("writer for " + target->dds_name + ": " + writer.error().debug());
        why = "dds_write";
        return std::nullopt;
    }
    r.writers.emplace(*target, *writer);
    // A new writer has no readers yet, and what a volatile writer writes before they match is
    // not theirs: give the readers discovery already knows a moment to match and answer.
    std::size_t known = 0;
    for (const auto& sub : s.runtime->subscriptions())
        if (sub.topic_name == target->dds_name) ++known;
    for (int i = 0; known > 0 && i < 100 && !s.stop->load(); ++i) {
        const dcps::EndpointStatus st = s.runtime->writer_status(*writer);
        if (st.matched >= known && st.heard_from >= st.reliable_matched) break;
        std::this_thread::sleep_for(10ms);
    }
    return Destination{std::move(target->dds_name), *writer};
}

// Whether a bridge of our scale-out group published `p`: its DDS side already had it.
bool from_our_group(const Shared& s, const mqtt::PublishPacket& p) {
    if (s.share_group.empty() || p.properties.empty()) return false;
    const auto props = mqtt::decode_publish_properties(p.properties);
    return props && props->user_property(GROUP_PROPERTY) == s.share_group;
}

// A subscription of an inbound filter. No Local: the broker does not send back what this bridge
// published itself. A shared subscription may not ask for it (MQTT 5 3.8.3.1); the group's
// marker property and the outbound check of our own writers break the loop there.
std::pair<std::string, std::uint8_t> subscription_entry(const std::string& group,
                                                        const std::string& filter,
                                                        std::uint8_t qos) {
    return {subscription_filter(group, filter),
            static_cast<std::uint8_t>((qos & 3) | (group.empty() ? 0x04 : 0))};
}

// Takes in the inbound routes the automatic routes made or retired: subscribes or
// unsubscribes (now when connected, else with the next reconnect) and, for a retired route,
// removes its writer once nothing of ours uses it. Session thread only, between messages.
void apply_inbound_changes(Shared& s) {
    std::vector<InboundChange> todo;
    {
        std::lock_guard lock(s.changes_mu);
        todo.swap(s.changes);
    }
    for (InboundChange& c : todo) {
        const auto entry = subscription_entry(s.share_group, c.filter, c.qos);
        Result<void, mqtt::ClientError> done;
        if (c.add) {
            InboundRoute route{c.filter, c.dds_name, c.writer,
                               RouteMetrics::create(s.route_registry, c.dds_name, "in",
                                                    {"acl_denied", "dds_write", "bad_key"}),
                               std::move(c.config), false, {}, {}};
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

// Reads from the broker until the connection ends or the bridge stops. Returns why it ended
// (empty at a stop).
std::string inbound_until_lost(const std::shared_ptr<Shared>& s) {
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
        const auto route = from_our_group(*s, p) ? std::nullopt : best_match(s->inbound_filters, p.topic);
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
                    r.metrics.forwarded(
                        p.payload.size(),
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

// Delays between reconnect attempts: doubled after each failure up to the cap, each drawn at
// random from its upper half so that many bridges cut off together do not return in step.
class Backoff {
  public:
    Backoff(std::chrono::milliseconds min, std::chrono::milliseconds max)
        : min_(min), max_(max), next_(min), rng_(std::random_device{}()) {}
    std::chrono::milliseconds next() {
        const auto ceiling = next_;
        next_ = std::min(max_, next_ * 2);
        std::uniform_int_distribution<std::int64_t> d(ceiling.count() / 2, ceiling.count());
        return std::chrono::milliseconds(d(rng_));
    }
    // Straight to the cap: retrying sooner cannot help (credentials, certificates).
    void give_up_hurrying() { next_ = max_; }
    void reset() { next_ = min_; }

  private:
    std::chrono::milliseconds min_, max_, next_;
    std::mt19937_64 rng_;
};

// Sleeps up to `d`, returning early at a stop.
void pause_unless_stopped(Shared& s, std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (!s.stop->load() && std::chrono::steady_clock::now() < until) {
        s.beat_ns.store(now_ns(), std::memory_order_relaxed);
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(
            50ms, until - std::chrono::steady_clock::now()));
    }
}

// One reconnect attempt: a new connection that resumes the session and subscribes again
// (Retain Handling 1: retained messages only for a subscription the broker did not keep, so a
// resumed session does not see them twice).
Result<bool, mqtt::ClientError> reconnect_once(const std::shared_ptr<Shared>& s) {
    s->metrics.connections_total->inc();
    mqtt::ConnectOptions o = s->options;
    o.clean_start = false;
    auto fresh = mqtt::MqttClient::connect(s->broker.host, s->broker.port, o, s->tls);
    if (!fresh) return unexpected(fresh.error());
    const bool present = fresh->session_present();
    std::lock_guard lock(s->link.mu);
    if (auto r = s->link.client->resume_session(std::move(*fresh)); !r) return unexpected(r.error());
    auto again = s->subscriptions;
    for (auto& [filter, options] : again)
        options = static_cast<std::uint8_t>(options | 0x10);
    if (auto r = s->link.client->subscribe(again); !r) return unexpected(r.error());
    return present;
}

bool permanent(const mqtt::ClientError& e) {
    if (e.kind == mqtt::ClientError::Kind::ConnackReject) {
        // Bad credentials, not authorised, banned, bad authentication method.
        return e.reason_code == 0x86 || e.reason_code == 0x87 || e.reason_code == 0x8A ||
               e.reason_code == 0x8C;
    }
    // A TLS handshake that failed (certificate, name) shows on the CONNECT write.
    return e.kind == mqtt::ClientError::Kind::Io && e.text.rfind("write connect: ", 0) == 0 &&
           e.io_kind == mqtt::IoError::Kind::Other;
}

// The session thread: reads from the broker while connected; when the connection is lost,
// says so on /healthz and reconnects with backoff until it is back or the bridge stops.
void session_loop(const std::shared_ptr<Shared>& s) {
    Backoff backoff(s->min_delay, s->max_delay);
    while (!s->stop->load()) {
        const std::string lost = inbound_until_lost(s);
        if (s->stop->load()) break;
        s->link.set_down("broker connection lost: " + lost);
        s->health->store(false);
        s->connected->set(0);
        s->metrics.connections_active->set(0);
        say("broker disconnected: " + lost + "; reconnecting");
        std::string last_error;
        std::uint64_t failures = 0;
        while (!s->stop->load()) {
            pause_unless_stopped(*s, backoff.next());
            if (s->stop->load()) break;
            auto r = reconnect_once(s);
            if (r) {
                s->reconnects->inc();
                s->connected->set(1);
                s->metrics.connections_active->set(1);
                s->health->store(true);
                s->link.set_up();
                backoff.reset();
                say(std::string("broker reconnected (") +
                    (*r ? "session resumed" : "new session") + ")");
                break;
            }
            ++failures;
            const std::string text = map_client_err(r.error()).message();
            if (permanent(r.error())) backoff.give_up_hurrying();
            s->link.set_down("broker unreachable: " + text);
            // Each new reason is printed; a repeated one every tenth attempt.
            if (text != last_error || failures % 10 == 0) {
                say("reconnect failed (attempt " + std::to_string(failures) + "): " + text);
                last_error = text;
            }
        }
    }
    s->link.wake();
    {
        std::lock_guard lock(s->link.mu);
        if (!s->link.client->connected()) s->link.up.store(false);
    }
}

// How often the graph thread looks for news: a new writer shows on MQTT well within a second.
constexpr auto GRAPH_POLL = 100ms;

// Publishes the DDS graph as retained messages until the bridge stops, then clears them.
void graph_loop(const std::shared_ptr<Shared>& s, DdsGraph graph) {
    const auto sinks = s->runtime->builtin_sinks_snapshot();
    auto send = [&](const GraphMessage& m) {
        Result<void, mqtt::ClientError> sent;
        {
            std::lock_guard lock(s->link.mu);
            sent = s->link.client->publish(m.topic, common::as_bytes(m.payload), 1, true);
        }
        if (!sent) s->metrics.errors->inc();
    };
    while (!s->stop->load()) {
        for (const auto& sample : sinks->participant.take())
            if (auto m = graph.on_participant(sample)) send(*m);
        for (const auto& sample : sinks->publication.take())
            if (auto m = graph.on_publication(sample)) send(*m);
        for (const auto& sample : sinks->subscription.take())
            if (auto m = graph.on_subscription(sample)) send(*m);
        std::this_thread::sleep_for(GRAPH_POLL);
    }
    // What we published would otherwise outlive us at the broker as a graph nobody updates.
    if (s->link.up.load()) {
        for (const GraphMessage& m : graph.clear_all())
            send(m);
    }
}

// How often discovery is looked at for the topics of automatic routes.
constexpr auto AUTO_POLL = 200ms;

// What discovery shows of one DDS topic's remote writers, or readers.
struct Seen {
    std::string type_name;            // of the first one seen
    std::vector<std::string> partitions;  // of the first one seen
    bool any_reliable = false, all_reliable = true;
    bool any_durable = false, all_durable = true;  // transient local or more

    void add(const std::string& type, const std::vector<std::string>& partition, bool reliable,
             bool durable) {
        if (type_name.empty()) {
            type_name = type;
            partitions = partition;
        }
        any_reliable |= reliable;
        all_reliable &= reliable;
        any_durable |= durable;
        all_durable &= durable;
    }
};

// One DDS topic an automatic route bridges in one direction.
struct Bridged {
    std::size_t pattern = 0;
    std::string mqtt_topic;
    std::shared_ptr<OutboundRoute> route;         // towards MQTT
    std::optional<platform::NamedThread> thread;  // towards MQTT
    std::optional<rtps::EntityId> writer;         // towards DDS
    std::uint8_t qos = 0;
};

// The automatic routes' thread: bridges each DDS topic that remote writers (towards MQTT) or
// readers (towards DDS) offer and that fits a pattern, the first that fits, with the type they
// announce and QoS that matches them all: a reader asks for reliability and durability only
// when every writer offers them; a writer offers them when any reader asks. When the last
// remote endpoint of a topic goes, its route forwards what it holds and is removed. Topics a
// configured route bridges in that direction are left to it, and towards MQTT, topics this
// bridge does not own under scale-out are left to the others.
class AutoRoutes {
  public:
    AutoRoutes(std::shared_ptr<Shared> s, std::set<std::string> fixed_out,
               std::set<std::string> fixed_in)
        : s_(std::move(s)),
          own_(s_->runtime->participant().participant_guid.prefix),
          fixed_out_(std::move(fixed_out)),
          fixed_in_(std::move(fixed_in)),
          count_(s_->patterns.size(), 0) {}

    void run() {
        while (!s_->stop->load()) {
            std::map<std::string, Seen> writers, readers;
            for (const auto& p : s_->runtime->publications()) {
                if (p.endpoint_guid.prefix == own_) continue;
                writers[p.topic_name].add(p.type_name, p.partition,
                                          p.reliability == rtps::ReliabilityKind::Reliable,
                                          p.durability != rtps::DurabilityKind::Volatile);
            }
            for (const auto& r : s_->runtime->subscriptions()) {
                if (r.endpoint_guid.prefix == own_) continue;
                readers[r.topic_name].add(r.type_name, r.partition,
                                          r.reliability == rtps::ReliabilityKind::Reliable,
                                          r.durability != rtps::DurabilityKind::Volatile);
            }
            for (auto it = bridged_.begin(); it != bridged_.end();) {
                const auto& [topic, out] = it->first;
                if ((out ? writers : readers).contains(topic)) {
                    ++it;
                    continue;
                }
                retire(topic, out, it->second);
                it = bridged_.erase(it);
            }
            for (const auto& [topic, seen] : writers)
                open(topic, true, seen);
            for (const auto& [topic, seen] : readers)
                open(topic, false, seen);
            pause_unless_stopped(*s_, AUTO_POLL);
        }
        // Like the configured routes, each forwards what it holds and ends.
        for (auto& [key, b] : bridged_)
            if (b.thread && b.thread->joinable()) b.thread->join();
    }

  private:
    void open(const std::string& topic, bool out, const Seen& seen) {
        if (bridged_.contains({topic, out}) || (out ? fixed_out_ : fixed_in_).contains(topic)) {
            return;
        }
        if (out && !owns_outbound(topic, s_->scale_instance, s_->scale_instances)) return;
        for (std::size_t i = 0; i < s_->patterns.size(); ++i) {
            const AutoPattern& p = s_->patterns[i];
            if (!(out ? p.out : p.in)) continue;
            auto mqtt_topic = outbound_topic(p.route, topic);
            if (!mqtt_topic) continue;
            Bridged& b = bridged_[{topic, out}];
            b.pattern = i;
            b.mqtt_topic = *mqtt_topic;
            if (count_[i] >= MAX_TARGETS_PER_ROUTE) {
                // Remembered, so that the limit is reported once per topic.
                s_->metrics.errors->inc();
                say("not bridging " + topic + ": its automatic route has " +
                    std::to_string(MAX_TARGETS_PER_ROUTE) + " topics");
                return;
            }
            if (out ? open_out(topic, seen, p, b) : open_in(topic, seen, p, b)) ++count_[i];
            return;
        }
    }

    // The route as it shows in the catalog.
    static config::TopicConfig made(const AutoPattern& p, const std::string& topic,
                                    const std::string& type, const Bridged& b, bool out) {
        config::TopicConfig t = p.route;
        t.dds_name = topic;
        t.dds_type = type;
        t.mqtt_topic = b.mqtt_topic;
        t.direction = out ? "out" : "in";
        return t;
    }

    // The type of the route's endpoint: the one set, else the one discovery reports. A
    // template of `topics` names its type only when it sets dds_type (which otherwise holds
    // the pattern).
    static std::string type_of(const AutoPattern& p, const Seen& seen) {
        const std::string& set = p.route.dds_type;
        return set.empty() || set == p.route.dds_name ? seen.type_name : set;
    }

    static std::vector<std::string> partitions_of(const AutoPattern& p, const Seen& seen) {
        if (!p.route.dds_partition.empty()) return {p.route.dds_partition};
        return seen.partitions;
    }

    bool open_out(const std::string& topic, const Seen& seen, const AutoPattern& p, Bridged& b) {
        const RoutePlan plan = plan_route(p.route);
        dcps::UserReaderConfig rc;
        rc.topic_name = topic;
        rc.type_name = type_of(p, seen);
        rc.partitions = partitions_of(p, seen);
        rc.reliable = seen.all_reliable;
        rc.durability_kind = seen.all_durable ? rtps::DurabilityKind::TransientLocal
                                              : rtps::DurabilityKind::Volatile;
        apply_route(*s_, p.route, rc);
        const config::TopicConfig t = made(p, topic, rc.type_name, b, true);
        auto route = open_outbound(s_, t, plan, rc, b.mqtt_topic);
        if (!route) {
            s_->metrics.errors->inc();
            say("reader for " + topic + ": " + route.error().debug());
            return false;
        }
        auto thread = platform::NamedThread::spawn(
            "", [s = s_, r = *route] { outbound_loop(s, r); });
        if (!thread) {
            s_->metrics.errors->inc();
            (void)s_->runtime->remove_user_reader((*route)->reader);
            return false;
        }
        b.route = *route;
        b.thread = std::move(*thread);
        {
            std::lock_guard lock(s_->outbound_mu);
            s_->outbound.push_back(b.route);
        }
        s_->catalog->add_automatic(t);
        say("bridging " + topic + " (" + rc.type_name + ") to " + b.mqtt_topic);
        return true;
    }

    bool open_in(const std::string& topic, const Seen& seen, const AutoPattern& p, Bridged& b) {
        const RoutePlan plan = plan_route(p.route);
        dcps::UserWriterConfig wc;
        wc.topic_name = topic;
        wc.type_name = type_of(p, seen);
        wc.partitions = partitions_of(p, seen);
        wc.reliable = seen.any_reliable;
        wc.durability_kind = seen.any_durable ? rtps::DurabilityKind::TransientLocal
                                              : rtps::DurabilityKind::Volatile;
        apply_route(*s_, p.route, wc);
        auto writer = s_->runtime->register_user_writer_kind(wc, true);
        if (!writer) {
            s_->metrics.errors->inc();
            say("writer for " + topic + ": " + writer.error().debug());
            return false;
        }
        b.writer = *writer;
        b.qos = plan.mqtt_qos;
        config::TopicConfig t = made(p, topic, wc.type_name, b, false);
        s_->catalog->add_automatic(t);
        {
            std::lock_guard lock(s_->changes_mu);
            s_->changes.push_back({true, b.mqtt_topic, topic, b.qos, *writer, std::move(t)});
        }
        say("bridging " + b.mqtt_topic + " to " + topic + " (" + wc.type_name + ")");
        return true;
    }

    void retire(const std::string& topic, bool out, Bridged& b) {
        if (out && b.route) {
            b.route->retired.store(true);
            if (b.thread && b.thread->joinable()) b.thread->join();
            (void)s_->runtime->remove_user_reader(b.route->reader);
            {
                std::lock_guard lock(s_->outbound_mu);
                std::erase(s_->outbound, b.route);
            }
            if (const std::uint64_t lost = b.route->lost.load()) {
                say("lost " + std::to_string(lost) + " sample(s) on route " + topic);
            }
        } else if (!out && b.writer) {
            // The session thread unsubscribes and then removes the writer.
            std::lock_guard lock(s_->changes_mu);
            s_->changes.push_back({false, b.mqtt_topic, topic, b.qos, *b.writer, {}});
        } else {
            return;  // never opened
        }
        --count_[b.pattern];
        s_->catalog->remove_automatic(topic, out ? "out" : "in");
        say("stopped bridging " + topic + (out ? " to " : " from ") + b.mqtt_topic +
            ": its last remote " + (out ? "writer" : "reader") + " went");
    }

    std::shared_ptr<Shared> s_;
    rtps::GuidPrefix own_;
    std::set<std::string> fixed_out_, fixed_in_;
    std::vector<std::size_t> count_;  // topics bridged per pattern
    std::map<std::pair<std::string, bool>, Bridged> bridged_;  // (DDS topic, towards MQTT)
};

// What the status page may read of the running bridge: the broker URL and the participants
// the runtime knows, nothing else.
std::shared_ptr<StatusView> status_view(const config::DaemonConfig& config,
                                        std::shared_ptr<dcps::DcpsRuntime> runtime) {
    auto view = std::make_shared<StatusView>();
    view->broker_url = config.broker_url;
    view->participants = [runtime = std::move(runtime)] {
        std::vector<ParticipantSeen> seen;
        for (const auto& d : runtime->participants()) {
            char vendor[8];
            std::snprintf(vendor, sizeof vendor, "%02x.%02x", d.vendor_id.bytes[0],
                          d.vendor_id.bytes[1]);
            seen.push_back({common::to_hex(d.guid_prefix.bytes), vendor});
        }
        return seen;
    };
    return view;
}

}  // namespace

struct DaemonHandle::State {
    std::shared_ptr<Shared> shared;
    std::vector<platform::NamedThread> outbound;
    platform::NamedThread inbound;
    std::optional<AdminEndpoint> admin;
    std::optional<platform::NamedThread> otlp;
    std::optional<platform::NamedThread> graph;
    std::optional<platform::NamedThread> auto_routes;
    bool stopped = false;
};

DaemonHandle::DaemonHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}
DaemonHandle::DaemonHandle(DaemonHandle&&) noexcept = default;
DaemonHandle& DaemonHandle::operator=(DaemonHandle&&) noexcept = default;
DaemonHandle::~DaemonHandle() { shutdown(); }

std::shared_ptr<std::atomic<bool>> DaemonHandle::stop_flag() const {
    return state_ ? state_->shared->stop : nullptr;
}

namespace {
// Longer than the slowest step of the session thread (a connect attempt: 10 s to connect,
// 5 s for the CONNACK).
constexpr auto STALL_LIMIT = std::chrono::seconds(30);
}  // namespace

bool DaemonHandle::working() const {
    if (!state_) return false;
    return now_ns() - state_->shared->beat_ns.load(std::memory_order_relaxed) <
           std::chrono::nanoseconds(STALL_LIMIT).count();
}

std::string DaemonHandle::broker_trouble() const {
    return state_ ? state_->shared->link.trouble() : std::string();
}

void DaemonHandle::shutdown() {
    if (!state_ || state_->stopped) return;
    state_->stopped = true;
    Shared& s = *state_->shared;
    s.stop->store(true);
    s.health->store(false);
    if (state_->admin) {
        // Wake the accept loop.
        (void)platform::connect_addr(state_->admin->bound.sockaddr_ptr(), state_->admin->bound.length,
                                     200ms);
    }
    s.link.wake();
    if (state_->inbound.joinable()) state_->inbound.join();
    for (auto& t : state_->outbound)
        if (t.joinable()) t.join();
    if (state_->graph && state_->graph->joinable()) state_->graph->join();
    if (state_->auto_routes && state_->auto_routes->joinable()) state_->auto_routes->join();
    // What the routes took from DDS is on its way: give the broker a bounded time to
    // acknowledge it.
    {
        std::lock_guard lock(s.link.mu);
        if (s.link.client && s.link.client->connected()) (void)s.link.client->flush(1500ms);
    }
    std::lock_guard outbound_lock(s.outbound_mu);
    for (const auto& r : s.outbound) {
        if (const std::uint64_t lost = r->lost.load()) {
            say("lost " + std::to_string(lost) + " sample(s) on route " + r->dds_name);
        }
    }
    if (state_->admin && state_->admin->thread.joinable()) state_->admin->thread.join();
    if (state_->otlp && state_->otlp->joinable()) state_->otlp->join();
    // Our participant's dispose tells the DDS peers at once that we are gone.
    if (s.runtime) s.runtime->shutdown();
}

DaemonError map_client_err(const mqtt::ClientError& e) {
    switch (e.kind) {
        case mqtt::ClientError::Kind::Io:
            return DaemonError::broker(e.text);
        case mqtt::ClientError::Kind::Codec:
            return DaemonError::broker("codec: " + e.text);
        case mqtt::ClientError::Kind::ConnackReject: {
            char text[32];
            std::snprintf(text, sizeof text, "connack reason 0x%02x", e.reason_code);
            if (e.reason_code == 0x86 || e.reason_code == 0x87) return DaemonError::auth(text);
            return DaemonError::broker(text);
        }
    }
    return DaemonError::broker(e.text);
}

namespace server {

Result<DaemonHandle, DaemonError> start(config::DaemonConfig config) {
    say("starting domain=" + std::to_string(config.domain_id) + " broker=" + config.broker_url +
        " topics=" + std::to_string(config.topics.size()));
    auto shared = std::make_shared<Shared>();
    shared->metrics = BridgeMetrics::register_in(*shared->registry);
    shared->registry->set_help("halvora_mqtt_connected", "1 while the broker connection is up");
    shared->registry->set_help("halvora_mqtt_reconnects_total",
                               "Broker connections re-established after a loss");
    shared->connected = shared->registry->gauge("halvora_mqtt_connected");
    shared->reconnects = shared->registry->counter("halvora_mqtt_reconnects_total");
    telemetry::Registry* route_registry = config.route_metrics ? shared->registry.get() : nullptr;

    auto ctx = start_security(config);
    if (!ctx) return unexpected(ctx.error());
    shared->acl = ctx->ctx.acl;
    say("auth-mode=" + config.auth_mode + " acl-entries=" + std::to_string(config.acl.size()) +
        " broker-tls=" + (config.tls_enabled ? "true" : "false"));

    auto broker = start_broker(config, *ctx);
    if (!broker) return unexpected(broker.error());

    // A prefix of its own per host and process start: two bridges whose client ids share a
    // beginning, or a bridge restarted while peers still remember it, must not look alike.
    auto runtime = dcps::DcpsRuntime::start(static_cast<std::uint32_t>(config.domain_id),
                                            dcps::make_guid_prefix(),
                                            dcps::RuntimeConfig::defaults());
    if (!runtime) return unexpected(DaemonError::dds(runtime.error().debug()));
    shared->runtime = *runtime;

    shared->share_group = config.share_group;
    shared->scale_instance = config.scale_instance;
    shared->scale_instances = config.scale_instances;
    shared->route_registry = route_registry;
    shared->queue_max_messages = config.queue_max_messages;
    shared->queue_max_bytes = config.queue_max_bytes;
    shared->catalog = std::make_shared<LiveCatalog>(CatalogSnapshot::from_config(config));

    std::vector<std::pair<std::string, std::uint8_t>> subscriptions;
    std::vector<std::pair<std::string, std::uint8_t>> wanted;  // (mqtt topic, qos) per inbound
    std::vector<std::string> inbound_dds;
    // DDS topics a configured route bridges, per direction: automatic routes leave them alone.
    std::set<std::string> fixed_out, fixed_in;
    for (const config::TopicConfig& t : config.auto_routes) {
        const RoutePlan plan = plan_route(t);
        shared->patterns.push_back({t, plan.out, plan.in});
    }
    for (const config::TopicConfig& t : config.topics) {
        const RoutePlan plan = plan_route(t);
        const bool in = plan.in, reliable = plan.reliable;
        // Of several bridges, one forwards each DDS topic towards MQTT. A template's topics
        // are found by discovery, one by one (see AutoRoutes).
        const bool templated = config::has_references(t.dds_name);
        const bool out = plan.out && !templated &&
                         owns_outbound(t.dds_name, config.scale_instance, config.scale_instances);
        if (plan.out && templated) shared->patterns.push_back({t, true, false});
        if (!templated && plan.out) fixed_out.insert(t.dds_name);
        if (!templated && plan.in) fixed_in.insert(t.dds_name);
        if (!out && !in) continue;
        const rtps::DurabilityKind durability = plan.durability;
        if (out) {
            dcps::UserReaderConfig rc;
            rc.topic_name = t.dds_name;
            rc.type_name = t.dds_type;
            rc.reliable = reliable;
            rc.durability_kind = durability;
            apply_route(*shared, t, rc);
            auto route = open_outbound(shared, t, plan, rc, t.mqtt_topic);
            if (!route) return unexpected(DaemonError::dds("reader: " + route.error().debug()));
            shared->outbound.push_back(std::move(*route));
        }
        if (in) {
            dcps::UserWriterConfig wc;
            wc.topic_name = t.dds_name;
            wc.type_name = t.dds_type;
            wc.reliable = reliable;
            wc.durability_kind = durability;
            if (!t.dds_partition.empty()) wc.partitions = {t.dds_partition};
            apply_route(*shared, t, wc);
            InboundRoute route{t.mqtt_topic, t.dds_name, {},
                               RouteMetrics::create(route_registry, t.dds_name, "in",
                                                    {"acl_denied", "dds_write", "no_target",
                                                     "target_limit", "bad_key"}),
                               t, per_target_writers(t), wc, {}};
            if (!route.per_target) {
                auto writer = shared->runtime->register_user_writer_kind(wc, true);
                if (!writer) return unexpected(DaemonError::dds("writer: " + writer.error().debug()));
                route.writer = *writer;
            }
            shared->inbound.push_back(std::move(route));
            shared->inbound_filters.push_back(t.mqtt_topic);
            wanted.emplace_back(t.mqtt_topic, plan.mqtt_qos);
            inbound_dds.push_back(t.dds_name);
        }
    }

    shared->broker = *broker;
    shared->tls = ctx->connector;
    shared->options = mqtt::MqttClient::options_from_config(config);
    shared->options.session_expiry_secs = config.session_expiry_secs;
    shared->options.receive_maximum = config.receive_maximum;
    shared->options.manual_ack = true;
    shared->min_delay = std::chrono::milliseconds(config.reconnect_min_delay_ms);
    shared->max_delay = std::chrono::milliseconds(config.reconnect_max_delay_ms);
    shared->metrics.connections_total->inc();
    auto client = mqtt::MqttClient::connect(broker->host, broker->port, shared->options,
                                            ctx->connector);
    if (!client) return unexpected(map_client_err(client.error()));
    shared->metrics.connections_active->set(1);
    shared->connected->set(1);

    shared->subject = bridge_subject(config);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (!acl_allows(*shared, 0, inbound_dds[i])) {
            say("acl-skip-subscribe topic=" + inbound_dds[i] + " subject=" + shared->subject.name);
            shared->metrics.errors->inc();
            continue;
        }
        subscriptions.push_back(
            subscription_entry(config.share_group, wanted[i].first, wanted[i].second));
    }
    if (auto sub = client->subscribe(subscriptions); !sub) {
        return unexpected(map_client_err(sub.error()));
    }
    say("subscribed to " + std::to_string(subscriptions.size()) + " mqtt topic(s)");
    shared->subscriptions = subscriptions;
    shared->link.client.emplace(std::move(*client));
    shared->link.up.store(true);

    auto state = std::make_unique<DaemonHandle::State>();
    state->shared = shared;
    for (const auto& r : shared->outbound) {
        auto t = platform::NamedThread::spawn("", [shared, r] { outbound_loop(shared, r); });
        if (!t) return unexpected(DaemonError::io("spawn outbound thread"));
        state->outbound.push_back(std::move(*t));
    }
    if (!shared->patterns.empty()) {
        auto t = platform::NamedThread::spawn(
            "halvora-mqtt-auto", [shared, out = std::move(fixed_out), in = std::move(fixed_in)] {
                AutoRoutes(shared, out, in).run();
            });
        if (!t) return unexpected(DaemonError::io("spawn automatic routes thread"));
        state->auto_routes = std::move(*t);
    }
    auto inbound = platform::NamedThread::spawn("", [shared] { session_loop(shared); });
    if (!inbound) return unexpected(DaemonError::io("spawn inbound thread"));
    state->inbound = std::move(*inbound);
    if (config.graph_enabled) {
        std::set<std::string> bridged;
        for (const config::TopicConfig& t : config.topics)
            bridged.insert(t.dds_name);
        auto runtime_ref = shared->runtime;
        DdsGraph graph(config.graph_topic_prefix, std::move(bridged),
                       [runtime_ref](const rtps::GuidPrefix& p) -> std::optional<std::string> {
                           for (const auto& d : runtime_ref->participants()) {
                               if (d.guid_prefix != p) continue;
                               char text[8];
                               std::snprintf(text, sizeof text, "%02x.%02x", d.vendor_id.bytes[0],
                                             d.vendor_id.bytes[1]);
                               return std::string(text);
                           }
                           return std::nullopt;
                       });
        auto t = platform::NamedThread::spawn(
            "halvora-mqtt-graph", [shared, g = std::move(graph)]() mutable {
                graph_loop(shared, std::move(g));
            });
        if (!t) return unexpected(DaemonError::io("spawn graph thread"));
        state->graph = std::move(*t);
        say("dds graph on mqtt under " + config.graph_topic_prefix + "/");
    }

    if (config.metrics_enabled || !config.metrics_address.empty()) {
        const std::string address =
            config.metrics_address.empty() ? "127.0.0.1:9090" : config.metrics_address;
        auto addr = SocketAddr::parse(address);
        if (!addr) {
            say("admin addr parse error: " + addr.error());
        } else {
            auto view = status_view(config, shared->runtime);
            view->down_reason = [weak = std::weak_ptr<Shared>(shared)]() -> std::string {
                auto s = weak.lock();
                if (!s) return {};
                if (s->stop->load()) return "stopping";
                return s->link.trouble();
            };
            auto admin = serve_admin_endpoints(*addr, shared->catalog, shared->registry, shared->health,
                                               shared->stop, std::move(view));
            if (!admin) {
                say("admin bind error: " + admin.error().message());
            } else {
                say("admin endpoint on " + admin->bound.to_string() + " (/metrics /catalog /healthz)");
                state->admin = std::move(*admin);
            }
        }
    }
    if (auto watcher = install_signal_watcher(shared->stop); watcher) {
        watcher->detach();
    } else {
        say("signal watcher init failed: " + watcher.error().message());
    }
    if (auto otlp = otlp::otlp_config_from_env("halvora-mqtt-bridged")) {
        auto exporter = std::make_shared<otlp::OtlpExporter>(*otlp);
        auto loop = otlp::spawn_otlp_flush_loop(exporter, shared->stop, 5000ms);
        if (!loop) {
            say("OTLP spawn failed: " + loop.error().message());
        } else {
            state->otlp = std::move(*loop);
        }
    }
    return DaemonHandle(std::move(state));
}

}  // namespace server
}  // namespace halvora::daemon
