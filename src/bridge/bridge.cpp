// Starting and stopping the bridge: its participant, routes, broker link and threads.

#include "bridge/bridge.hpp"

#include <cstdio>

#include "bridge/bridge_internal.hpp"
#include "config/topic_template.hpp"
#include "platform/thread.hpp"

namespace halvora::bridge {

// Holds what a running bridge owns beyond the shared state: the handle of each thread it spawned
// and whether shutdown already ran. The optional handles stay empty for threads that were never
// started, so shutdown joins only those that exist.
struct Bridge::State {
    std::shared_ptr<BridgeState> shared;
    std::vector<platform::NamedThread> outbound;
    std::optional<platform::NamedThread> session;
    std::optional<platform::NamedThread> graph;
    std::optional<platform::NamedThread> auto_routes;
    // Set by the first shutdown, so the destructor's shutdown after an explicit one does nothing.
    bool stopped = false;
};

Bridge::Bridge(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A moved-from Bridge has a null state_, so every accessor and shutdown check for that and its
// destructor does nothing.
Bridge::Bridge(Bridge&&) noexcept = default;
Bridge& Bridge::operator=(Bridge&&) noexcept = default;
Bridge::~Bridge() {
    shutdown();
}

// Each accessor returns null (or false, or an empty string) on a moved-from bridge.
std::shared_ptr<std::atomic<bool>> Bridge::stop_flag() const {
    return state_ ? state_->shared->stop : nullptr;
}
std::shared_ptr<std::atomic<bool>> Bridge::health() const {
    return state_ ? state_->shared->health : nullptr;
}
std::shared_ptr<telemetry::Registry> Bridge::registry() const {
    return state_ ? state_->shared->registry : nullptr;
}
std::shared_ptr<dcps::DcpsRuntime> Bridge::runtime() const {
    return state_ ? state_->shared->runtime : nullptr;
}

namespace {
// Longer than the slowest step of the session thread (a connect attempt: 10 s to connect,
// 5 s for the CONNACK).
constexpr auto STALL_LIMIT = std::chrono::seconds(30);
}  // namespace

// The session thread stamps beat_ns each time round its loop; the bridge counts as working while
// that stamp is younger than STALL_LIMIT. For example, a beat 31 s old gives false, one 29 s old
// gives true.
bool Bridge::working() const {
    if (!state_) return false;
    return now_ns() - state_->shared->beat_ns.load(std::memory_order_relaxed) <
           std::chrono::nanoseconds(STALL_LIMIT).count();
}

std::string Bridge::broker_trouble() const {
    return state_ ? state_->shared->link.trouble() : std::string();
}

// The steps run in a fixed order. Raising the stop flag and waking the link and discovery waiters
// lets threads blocked in wait_up or wait_change see the stop at once. The threads are joined
// before the flush, so the stopping thread alone writes to the broker then. The runtime goes last,
// after every thread that used it has ended.
void Bridge::shutdown() {
    if (!state_ || state_->stopped) return;
    state_->stopped = true;
    BridgeState& s = *state_->shared;
    s.stop->store(true);
    s.health->store(false);
    s.link.wake();
    s.discovery.wake();
    if (state_->session && state_->session->joinable()) state_->session->join();
    for (auto& t : state_->outbound)
        if (t.joinable()) t.join();
    if (state_->graph && state_->graph->joinable()) state_->graph->join();
    if (state_->auto_routes && state_->auto_routes->joinable()) state_->auto_routes->join();
    // What the routes took from DDS is on its way: give the broker a bounded time to
    // acknowledge it.
    {
        std::lock_guard lock(s.link.mu);
        // Tried only while connected and bounded to 1500 ms; its result is ignored because the
        // bridge stops either way.
        if (s.link.client && s.link.client->connected()) (void)s.link.client->flush(1500ms);
    }
    std::vector<std::shared_ptr<OutboundRoute>> routes;
    {
        std::lock_guard lock(s.outbound_mu);
        // The routes are copied so that the reports below are printed without outbound_mu held.
        routes = s.outbound;
    }
    for (const auto& r : routes) {
        // A route that lost nothing prints nothing.
        if (const std::uint64_t lost = r->lost.load()) {
            say("lost " + std::to_string(lost) + " sample(s) on route " + r->dds_name);
        }
    }
    // Our participant's dispose tells the DDS peers at once that we are gone.
    if (s.runtime) s.runtime->shutdown();
}

Result<Bridge, BridgeError> Bridge::start(const config::DaemonConfig& config, BridgeHooks hooks) {
    // The shared state exists before anything else, because every thread and the discovery
    // listener hold it; its group name also seeds the discovery view.
    auto shared = std::make_shared<BridgeState>(config.share_group);
    shared->hooks = std::move(hooks);
    shared->metrics = BridgeMetrics::register_in(*shared->registry);
    shared->registry->set_help("halvora_mqtt_connected", "1 while the broker connection is up");
    shared->registry->set_help("halvora_mqtt_reconnects_total",
                               "Broker connections re-established after a loss");
    shared->registry->set_help("halvora_mqtt_route_endpoints",
                               "DDS endpoints of a route by key kind (keyless, keyed): 1 while it "
                               "has one");
    shared->registry->set_help("halvora_mqtt_route_key_unshared",
                               "1 while the key kind a route states is shared by none of the "
                               "topic's peers");
    shared->connected = shared->registry->gauge("halvora_mqtt_connected");
    shared->reconnects = shared->registry->counter("halvora_mqtt_reconnects_total");
    // Null when per-route metrics are off; RouteMetrics gets that pointer for every route.
    telemetry::Registry* route_registry = config.route_metrics ? shared->registry.get() : nullptr;

    // Security and the broker address are settled before any DDS or network resource exists, so
    // failing here leaves nothing to stop.
    auto ctx = start_security(config);
    if (!ctx) return unexpected(ctx.error());
    shared->acl = ctx->ctx.acl;
    say("auth-mode=" + config.auth_mode + " acl-entries=" + std::to_string(config.acl.size()) +
        " broker-tls=" + (config.tls_enabled ? "true" : "false"));

    auto broker = start_broker(config, *ctx);
    if (!broker) return unexpected(broker.error());

    // From here on a failure stops what was started.
    Bridge bridge(std::make_unique<State>());
    bridge.state_->shared = shared;

    // A prefix of its own per host and process start: two bridges whose client ids share a
    // beginning, or a bridge restarted while peers still remember it, must not look alike.
    // Discovery reaches the bridge through the listener, from the first event on.
    auto runtime = dcps::DcpsRuntime::start(
        static_cast<std::uint32_t>(config.domain_id), dcps::make_guid_prefix(),
        dcps::RuntimeConfig::defaults(),
        [weak = std::weak_ptr<BridgeState>(shared)](const dcps::DiscoveryEvent& e) {
            if (auto s = weak.lock()) s->discovery.on_event(e);
        });
    if (!runtime) return unexpected(BridgeError::dds(runtime.error().debug()));
    shared->runtime = *runtime;

    shared->scale_instance = config.scale_instance;
    shared->scale_instances = config.scale_instances;
    shared->route_registry = route_registry;
    shared->queue_max_messages = config.queue_max_messages;
    shared->queue_max_bytes = config.queue_max_bytes;

    std::vector<std::pair<std::string, std::uint8_t>> subscriptions;
    std::vector<std::pair<std::string, std::uint8_t>> wanted;  // (mqtt topic, qos) per inbound
    std::vector<std::string> inbound_dds;
    // DDS topics a configured route bridges, per direction: automatic routes leave them alone.
    std::set<std::string> fixed_out, fixed_in;
    // Automatic routes only record patterns here; their endpoints are made later by the automatic
    // routes' thread as discovery finds topics.
    for (const config::TopicConfig& t : config.auto_routes) {
        const RoutePlan plan = plan_route(t);
        shared->patterns.push_back({t, plan.out, plan.in});
    }
    for (const config::TopicConfig& t : config.topics) {
        const RoutePlan plan = plan_route(t);
        const bool in = plan.in, reliable = plan.reliable;
        // Of several bridges, one forwards each DDS topic towards MQTT. A template's topics
        // are found by discovery, one by one (see auto_routes.cpp).
        const bool templated = config::has_references(t.dds_name);
        // An outbound route is opened here only for a plain DDS name that this instance owns among
        // scale_instances; a templated name becomes a pattern instead.
        const bool out = plan.out && !templated &&
                         owns_outbound(t.dds_name, config.scale_instance, config.scale_instances);
        if (plan.out && templated) shared->patterns.push_back({t, true, false});
        // The fixed sets record every plain configured topic, owned by this instance or not, so
        // the automatic routes never bridge a topic that a configured route leaves to another
        // instance.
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
            if (!route) return unexpected(BridgeError::dds("reader: " + route.error().debug()));
            // outbound is guarded by outbound_mu even now, keeping the rule that every access to
            // it holds that lock.
            std::lock_guard lock(shared->outbound_mu);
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
            // Its metrics are created with the reasons an inbound message can be dropped. The
            // writer and writers fields start empty.
            InboundRoute route{t.mqtt_topic,
                               t.dds_name,
                               {},
                               RouteMetrics::create(route_registry, t.dds_name, "in",
                                                    {"acl_denied", "dds_write", "no_target",
                                                     "target_limit", "bad_key"}),
                               t,
                               per_target_writers(t),
                               wc,
                               {}};
            // A per-target route gets its writers on the session thread when a message first names
            // a target; any other route opens its one writer now.
            if (!route.per_target) {
                auto writer = open_route_writer(*shared, t, wc);
                if (!writer)
                    return unexpected(BridgeError::dds("writer: " + writer.error().debug()));
                route.writer = *writer;
            }
            // inbound, inbound_filters, wanted and inbound_dds grow together, so index i means the
            // same route in each; the subscription loop below relies on that.
            shared->inbound.push_back(std::move(route));
            shared->inbound_filters.push_back(t.mqtt_topic);
            wanted.emplace_back(t.mqtt_topic, plan.mqtt_qos);
            inbound_dds.push_back(t.dds_name);
        }
    }

    shared->broker = *broker;
    shared->tls = ctx->connector;
    // Kept in the shared state because the session thread reconnects with these same options.
    // manual_ack lets a message be acknowledged only once DDS took it.
    shared->options = mqtt::MqttClient::options_from_config(config);
    shared->options.session_expiry_secs = config.session_expiry_secs;
    shared->options.receive_maximum = config.receive_maximum;
    shared->options.manual_ack = true;
    shared->min_delay = std::chrono::milliseconds(config.reconnect_min_delay_ms);
    shared->max_delay = std::chrono::milliseconds(config.reconnect_max_delay_ms);
    // Counted before the attempt, so a failed first connection is counted too.
    shared->metrics.connections_total->inc();
    auto client =
        mqtt::MqttClient::connect(broker->host, broker->port, shared->options, ctx->connector);
    if (!client) return unexpected(client_error(client.error()));
    shared->metrics.connections_active->set(1);
    shared->connected->set(1);

    shared->subject = bridge_subject(config);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        // A topic the ACL denies is skipped and counted as an error rather than failing the start;
        // its inbound route stays in the tables.
        if (!acl_allows(*shared, 0, inbound_dds[i])) {
            say("acl-skip-subscribe topic=" + inbound_dds[i] + " subject=" + shared->subject.name);
            shared->metrics.errors->inc();
            continue;
        }
        subscriptions.push_back(
            subscription_entry(config.share_group, wanted[i].first, wanted[i].second));
    }
    if (auto sub = client->subscribe(subscriptions); !sub) {
        return unexpected(client_error(sub.error()));
    }
    say("subscribed to " + std::to_string(subscriptions.size()) + " mqtt topic(s)");
    shared->subscriptions = subscriptions;
    // The client joins the link only after the subscriptions succeeded, and every thread starts
    // after this, so each finds a live client.
    shared->link.client.emplace(std::move(*client));
    shared->link.up.store(true);

    State& state = *bridge.state_;
    // outbound is read without outbound_mu: the automatic routes' thread, the only other one that
    // adds to it, is spawned only below.
    for (const auto& r : shared->outbound) {
        auto t = platform::NamedThread::spawn("", [shared, r] { outbound_loop(shared, r); });
        // A failure returns at once; the destructor joins the threads already spawned.
        if (!t) return unexpected(BridgeError::io("spawn outbound thread"));
        state.outbound.push_back(std::move(*t));
    }
    if (!shared->patterns.empty()) {
        auto t = platform::NamedThread::spawn(
            "halvora-mqtt-auto", [shared, out = std::move(fixed_out), in = std::move(fixed_in)] {
                auto_routes_loop(shared, out, in);
            });
        if (!t) return unexpected(BridgeError::io("spawn automatic routes thread"));
        state.auto_routes = std::move(*t);
    }
    // The session thread starts last of the forwarding threads, once routes and the link are in
    // place.
    auto session = platform::NamedThread::spawn("", [shared] { session_loop(shared); });
    if (!session) return unexpected(BridgeError::io("spawn inbound thread"));
    state.session = std::move(*session);
    if (config.graph_enabled) {
        // Every configured DDS name, templated or not, goes into bridged.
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
            "halvora-mqtt-graph",
            [shared, g = std::move(graph)]() mutable { graph_loop(shared, std::move(g)); });
        if (!t) return unexpected(BridgeError::io("spawn graph thread"));
        state.graph = std::move(*t);
        say("dds graph on mqtt under " + config.graph_topic_prefix + "/");
    }
    return bridge;
}

}  // namespace halvora::bridge
