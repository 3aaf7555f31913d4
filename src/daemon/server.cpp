#include "daemon/server.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge_security/ctx.hpp"
#include "common/hex.hpp"
#include "daemon/admin.hpp"
#include "daemon/bridge_metrics.hpp"
#include "daemon/catalog.hpp"
#include "daemon/dds_graph.hpp"
#include "daemon/route_match.hpp"
#include "daemon/route_plan.hpp"
#include "daemon/signals.hpp"
#include "daemon/status_page.hpp"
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

struct OutboundRoute {
    std::string dds_name;
    std::string mqtt_topic;
    std::shared_ptr<dcps::SampleChannel> channel;
    std::uint8_t qos = 0;
    bool retain = false;
    RouteCounters counters;
    // Samples this route could not hand to the broker. The first failure is printed, the rest
    // counted and reported when the bridge stops, so a dead broker does not flood the log.
    std::atomic<std::uint64_t> lost{0};
};

struct InboundRoute {
    std::string mqtt_filter;
    std::string dds_name;
    rtps::EntityId writer;
    RouteCounters counters;
};

// What the forwarding threads share.
struct Shared {
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> health = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<telemetry::Registry> registry = std::make_shared<telemetry::Registry>();
    BridgeMetrics metrics;
    std::shared_ptr<const bridge_security::Acl> acl;
    bridge_security::AuthSubject subject;
    std::shared_ptr<dcps::DcpsRuntime> runtime;
    std::mutex client_mu;
    std::optional<mqtt::MqttClient> client;
    std::vector<std::shared_ptr<OutboundRoute>> outbound;
    std::vector<InboundRoute> inbound;
    std::vector<std::string> inbound_filters;  // same order as `inbound`
    std::atomic<bool> broker_lost{false};
};

bool acl_allows(const Shared& s, std::uint8_t operation, const std::string& topic) {
    return bridge_allows(s.acl, s.subject, operation, topic);
}

// How long a stopping outbound thread keeps forwarding what its channel already held. The
// samples there were acknowledged to their DDS writers, so dropping them at a stop loses them;
// the bound keeps the stop prompt when the broker is slow or a writer never pauses.
constexpr auto kStopDrainLimit = 300ms;

void outbound_loop(const std::shared_ptr<Shared>& s, const std::shared_ptr<OutboundRoute>& r) {
    const rtps::GuidPrefix own = s->runtime->participant().participant_guid.prefix;
    std::optional<std::chrono::steady_clock::time_point> drain_until;
    for (;;) {
        std::optional<dcps::UserSample> sample;
        if (!s->stop->load()) {
            sample = r->channel->pop(200ms);
            if (!sample) continue;
        } else {
            if (s->broker_lost.load()) break;
            const auto now = std::chrono::steady_clock::now();
            if (!drain_until) drain_until = now + kStopDrainLimit;
            if (now >= *drain_until) break;
            sample = r->channel->try_pop();
            if (!sample) break;
        }
        if (sample->kind != dcps::UserSample::Kind::Data) continue;
        // Our own writers' samples came from the broker: publishing them again would send
        // every message of a bidirectional route round for ever.
        if (sample->writer.prefix == own) continue;
        if (!acl_allows(*s, 0, r->dds_name)) {
            s->metrics.errors->inc();
            r->counters.dropped->inc();
            continue;
        }
        const common::ByteView body = sample->body();
        Result<void, mqtt::ClientError> sent;
        {
            std::lock_guard lock(s->client_mu);
            sent = s->client->publish(r->mqtt_topic, body, r->qos, r->retain);
        }
        if (sent) {
            s->metrics.frames_out->inc();
            s->metrics.bytes_out->add(body.size());
            s->metrics.dds_samples_out->inc();
            r->counters.forwarded->inc();
            continue;
        }
        s->metrics.errors->inc();
        r->counters.dropped->inc();
        if (r->lost.fetch_add(1) == 0) {
            say("publish err on " + r->dds_name + ": " + sent.error().message() +
                " (further losses on this route are counted, not printed)");
        }
    }
    // What the drain could not forward is lost: say so in the count reported at the stop.
    if (const std::size_t left = r->channel->size()) r->lost.fetch_add(left);
}

void inbound_loop(const std::shared_ptr<Shared>& s) {
    // Samples of a burst of messages are written batched, so that they share datagrams; the
    // writers they went to are flushed as soon as the broker has nothing more for us.
    std::vector<rtps::EntityId> unflushed;
    bool burst = false;
    auto flush = [&] {
        for (const rtps::EntityId& w : unflushed)
            (void)s->runtime->flush_user_writer(w);
        unflushed.clear();
    };
    while (!s->stop->load()) {
        if (!burst) {
            flush();
            // Wait for something to read without holding the client, so publishers are not
            // held up.
            (void)s->client->wait_readable(100ms);
        }
        burst = false;
        Result<mqtt::MqttEvent, mqtt::ClientError> event;
        {
            std::lock_guard lock(s->client_mu);
            event = s->client->next_event(0ms);
        }
        if (!event) {
            if (event.error().is_timeout()) continue;
            s->metrics.errors->inc();
            say("inbound err: " + event.error().message());
            break;
        }
        if (event->is_idle()) continue;
        if (const auto* gone = event->disconnected()) {
            s->metrics.errors->inc();
            say("broker disconnected: " + gone->text);
            break;
        }
        const mqtt::PublishPacket& p = event->publish()->packet;
        s->metrics.frames_in->inc();
        s->metrics.bytes_in->add(p.payload.size());
        const auto route = best_match(s->inbound_filters, p.topic);
        if (!route) continue;
        const InboundRoute& r = s->inbound[*route];
        if (!acl_allows(*s, 1, r.dds_name)) {
            s->metrics.errors->inc();
            r.counters.dropped->inc();
            continue;
        }
        burst = true;
        if (auto w = s->runtime->write_user_sample_keyed(r.writer, p.payload, std::nullopt,
                                                         std::nullopt, dcps::Batching::MoreFollows);
            w) {
            s->metrics.dds_samples_in->inc();
            r.counters.forwarded->inc();
            if (std::find(unflushed.begin(), unflushed.end(), r.writer) == unflushed.end()) {
                unflushed.push_back(r.writer);
            }
        } else {
            s->metrics.errors->inc();
            r.counters.dropped->inc();
            say("dds write err: " + w.error().debug());
        }
    }
    flush();
    s->metrics.connections_active->set(0);
    if (!s->stop->load()) {
        // Nothing forwards any more: /healthz says so.
        s->broker_lost.store(true);
        s->health->store(false);
    }
}

// How often the graph thread looks for news: a new writer shows on MQTT well within a second.
constexpr auto kGraphPoll = 100ms;

// Publishes the DDS graph as retained messages until the bridge stops, then clears them.
void graph_loop(const std::shared_ptr<Shared>& s, DdsGraph graph) {
    const auto sinks = s->runtime->builtin_sinks_snapshot();
    auto send = [&](const GraphMessage& m) {
        Result<void, mqtt::ClientError> sent;
        {
            std::lock_guard lock(s->client_mu);
            sent = s->client->publish(m.topic, common::as_bytes(m.payload), 1, true);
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
        std::this_thread::sleep_for(kGraphPoll);
    }
    // What we published would otherwise outlive us at the broker as a graph nobody updates.
    if (!s->broker_lost.load()) {
        for (const GraphMessage& m : graph.clear_all())
            send(m);
    }
}

// What the status page may read of the running bridge: the broker URL and the participants
// the runtime knows, nothing else.
std::shared_ptr<const StatusView> status_view(const config::DaemonConfig& config,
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
    bool stopped = false;
};

DaemonHandle::DaemonHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}
DaemonHandle::DaemonHandle(DaemonHandle&&) noexcept = default;
DaemonHandle& DaemonHandle::operator=(DaemonHandle&&) noexcept = default;
DaemonHandle::~DaemonHandle() { shutdown(); }

std::shared_ptr<std::atomic<bool>> DaemonHandle::stop_flag() const {
    return state_ ? state_->shared->stop : nullptr;
}

bool DaemonHandle::healthy() const { return state_ && state_->shared->health->load(); }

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
    if (state_->inbound.joinable()) state_->inbound.join();
    for (auto& t : state_->outbound)
        if (t.joinable()) t.join();
    if (state_->graph && state_->graph->joinable()) state_->graph->join();
    // What the routes took from DDS is on its way: give the broker a bounded time to
    // acknowledge it.
    {
        std::lock_guard lock(s.client_mu);
        if (s.client && !s.broker_lost.load()) (void)s.client->flush(1500ms);
    }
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

    std::vector<std::pair<std::string, std::uint8_t>> subscriptions;
    std::vector<std::pair<std::string, std::uint8_t>> wanted;  // (mqtt topic, qos) per inbound
    std::vector<std::string> inbound_dds;
    for (const config::TopicConfig& t : config.topics) {
        const RoutePlan plan = plan_route(t);
        const bool out = plan.out, in = plan.in, reliable = plan.reliable;
        if (!out && !in) continue;
        const rtps::DurabilityKind durability = plan.durability;
        if (out) {
            dcps::UserReaderConfig rc;
            rc.topic_name = t.dds_name;
            rc.type_name = t.dds_type;
            rc.reliable = reliable;
            rc.durability_kind = durability;
            auto reader = shared->runtime->register_user_reader_kind(rc, true);
            if (!reader) return unexpected(DaemonError::dds("reader: " + reader.error().debug()));
            auto route = std::make_shared<OutboundRoute>();
            route->dds_name = t.dds_name;
            route->mqtt_topic = t.mqtt_topic;
            route->channel = reader->second;
            route->qos = plan.mqtt_qos;
            route->retain = plan.retain;
            route->counters =
                RouteCounters::register_in(*shared->registry, "out", t.dds_name, t.mqtt_topic);
            shared->outbound.push_back(std::move(route));
        }
        if (in) {
            dcps::UserWriterConfig wc;
            wc.topic_name = t.dds_name;
            wc.type_name = t.dds_type;
            wc.reliable = reliable;
            wc.durability_kind = durability;
            if (t.history_depth > 0) wc.history_depth = static_cast<std::size_t>(t.history_depth);
            auto writer = shared->runtime->register_user_writer_kind(wc, true);
            if (!writer) return unexpected(DaemonError::dds("writer: " + writer.error().debug()));
            shared->inbound.push_back(InboundRoute{
                t.mqtt_topic, t.dds_name, *writer,
                RouteCounters::register_in(*shared->registry, "in", t.dds_name, t.mqtt_topic)});
            shared->inbound_filters.push_back(t.mqtt_topic);
            wanted.emplace_back(t.mqtt_topic, plan.mqtt_qos);
            inbound_dds.push_back(t.dds_name);
        }
    }

    shared->metrics.connections_total->inc();
    auto client = mqtt::MqttClient::connect_secure(broker->host, broker->port, config, ctx->connector);
    if (!client) return unexpected(map_client_err(client.error()));
    shared->metrics.connections_active->set(1);

    shared->subject = bridge_subject(config);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (!acl_allows(*shared, 0, inbound_dds[i])) {
            say("acl-skip-subscribe topic=" + inbound_dds[i] + " subject=" + shared->subject.name);
            shared->metrics.errors->inc();
            continue;
        }
        // No Local: the broker does not send back what this bridge published itself.
        subscriptions.emplace_back(wanted[i].first,
                                   static_cast<std::uint8_t>((wanted[i].second & 3) | 0x04));
    }
    if (auto sub = client->subscribe(subscriptions); !sub) {
        return unexpected(map_client_err(sub.error()));
    }
    say("subscribed to " + std::to_string(subscriptions.size()) + " mqtt topic(s)");
    shared->client.emplace(std::move(*client));

    auto state = std::make_unique<DaemonHandle::State>();
    state->shared = shared;
    for (const auto& r : shared->outbound) {
        auto t = platform::NamedThread::spawn("", [shared, r] { outbound_loop(shared, r); });
        if (!t) return unexpected(DaemonError::io("spawn outbound thread"));
        state->outbound.push_back(std::move(*t));
    }
    auto inbound = platform::NamedThread::spawn("", [shared] { inbound_loop(shared); });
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
            auto catalog = std::make_shared<const CatalogSnapshot>(CatalogSnapshot::from_config(config));
            auto admin = serve_admin_endpoints(*addr, catalog, shared->registry, shared->health,
                                               shared->stop, status_view(config, shared->runtime));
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
