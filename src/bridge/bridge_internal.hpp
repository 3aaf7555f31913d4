#pragma once
// What the bridge's files share: the state of a running bridge, its routes, the broker link and
// what discovery told. Private to src/bridge; the process sees bridge.hpp.
//
// Threads, and the one way a message goes each way:
//
//   DDS -> MQTT. A DDS receive thread (the runtime's) hands each sample of a route's reader to
//   the route's intake (RouteIntake::offer), which drops the samples of our own writers and
//   queues the rest in the reader's channel. That channel is the only hand-over from DDS threads
//   to MQTT threads: a DDS thread never touches the broker link. The route's own thread
//   (outbound.cpp) takes what the channel holds, decides what goes and with which properties
//   (asking the discovery view, no other lock held), then holds the link alone while it
//   publishes the burst in one write. What arrives while it writes waits in the channel and
//   leaves with the next burst, so a busy stream still costs one write per burst.
//
//   MQTT -> DDS. The session thread (link.cpp) reads from the broker; inbound.cpp writes each
//   message into DDS through the runtime on that same thread and acknowledges it to the broker
//   once DDS took it.
//
//   Discovery. The runtime calls the bridge's discovery listener on its discovery threads; the
//   listener updates the DiscoveryView and wakes the automatic routes' thread (auto_routes.cpp),
//   which opens and retires routes. The graph's thread (graph.cpp) publishes what the builtin
//   topics tell.
//
// Locks: every lock of the bridge is a leaf. None is taken while another bridge lock is held,
// and nothing is sent to the broker under any lock but the link's (which guards the client).
// A route intake's lock matters only while its reader is being registered (see RouteIntake); a
// push into a reader's channel takes the channel's own lock, which is the runtime's.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/bridge.hpp"
#include "bridge/bridge_metrics.hpp"
#include "bridge/dds_graph.hpp"
#include "bridge/endpoint_kinds.hpp"
#include "bridge/route_extras.hpp"
#include "bridge/route_plan.hpp"
#include "bridge_security/ctx.hpp"
#include "config/config.hpp"
#include "dcps/runtime.hpp"
#include "mqtt/client.hpp"
#include "rtps/types.hpp"
#include "telemetry/metrics.hpp"

namespace halvora::bridge {

using namespace std::chrono_literals;

// One line on standard error with the program's prefix.
void say(const std::string& line);
// The steady clock in nanoseconds (the watchdog's heartbeat).
std::int64_t now_ns();

// Writers one template route may create, and topics one automatic route may bridge: topics
// come from outside, and each costs a DDS endpoint and its discovery traffic.
inline constexpr std::size_t MAX_TARGETS_PER_ROUTE = 256;

// What discovery told of a remote writer that matters to a route.
struct WriterFacts {
    std::optional<std::chrono::nanoseconds> lifespan;  // nullopt: infinite or unknown
    bool group = false;  // a writer of a bridge of our scale-out group
};

// What discovery shows of one DDS topic's remote writers, or readers.
struct Seen {
    std::string type_name;                // of the first one seen
    std::vector<std::string> partitions;  // of the first one seen
    bool any_reliable = false, all_reliable = true;
    bool any_durable = false, all_durable = true;  // transient local or more
};

// The remote endpoints discovery reports, kept from the runtime's discovery events (no copies
// of the runtime's caches). Written on the runtime's discovery threads, read by the route and
// automatic routes' threads.
class DiscoveryView {
  public:
    explicit DiscoveryView(const std::string& share_group);

    // The runtime's discovery listener. Never blocks for long.
    void on_event(const dcps::DiscoveryEvent& event);

    // What `writer` offers and is (an unknown writer: infinite lifespan, no group's).
    WriterFacts writer_facts(const rtps::Guid& writer) const;
    // How many remote readers of `topic` are known.
    std::size_t readers_of(const std::string& topic) const;
    // The topics of the remote writers and readers not of participant `own`.
    void topics(const rtps::GuidPrefix& own, std::map<std::string, Seen>& writers,
                std::map<std::string, Seen>& readers) const;

    // The key kinds of the remote writers (`writers`) or readers of `topic` with type `type`
    // that are not of participant `own`.
    KeyKinds kinds_of(const rtps::GuidPrefix& own, const std::string& topic,
                      const std::string& type, bool writers) const;
    // Counts the changes: a thread that remembers it knows, without a lock, when to look again.
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

    // Waits up to `timeout` until something changed since `generation` or wake() was called;
    // returns the generation now.
    std::uint64_t wait_change(std::uint64_t generation, std::chrono::milliseconds timeout);
    void wake();

  private:
    struct Endpoint {
        std::string topic, type;
        std::vector<std::string> partitions;
        bool reliable = false, durable = false;
        std::optional<KeyKind> kind;  // from the entity kind
        WriterFacts facts;            // writers
    };

    common::Bytes group_marker_;  // empty without a scale-out group
    // Lock order: a leaf (see the top of this file).
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::atomic<std::uint64_t> generation_{0};  // written under mu_
    bool woken_ = false;
    std::map<rtps::Guid, Endpoint> writers_, readers_;
};

// Where a route reader's samples go from the DDS receive thread: into the reader's channel,
// except our own writers' samples, which came from the broker (publishing them again would send
// every message of a bidirectional route round for ever). The channel comes from the reader's
// registration, and samples may arrive while it runs: those wait here until open() moves them
// into the channel, ahead of any later one. Nothing waits for anything.
class RouteIntake {
  public:
    explicit RouteIntake(const rtps::GuidPrefix& own) : own_(own) {}

    // DDS receive threads (the reader's listener).
    void offer(dcps::UserSample&& sample);
    // The registering thread, once the reader is registered.
    void open(const std::shared_ptr<dcps::SampleChannel>& channel);

  private:
    rtps::GuidPrefix own_;
    std::atomic<dcps::SampleChannel*> channel_{nullptr};  // set by open(); the route owns it
    // Lock order: a leaf (a push into the channel under it takes only the channel's own lock).
    std::mutex mu_;
    std::vector<dcps::UserSample> early_;  // under mu_, until open()
};

struct OutboundRoute : std::enable_shared_from_this<OutboundRoute> {
    explicit OutboundRoute(const rtps::GuidPrefix& own) : intake(own) {}

    std::string dds_name;
    std::string mqtt_topic;
    std::uint8_t qos = 0;
    bool retain = false;
    // The route as configured, for its MQTT 5 properties and life-cycle settings.
    config::TopicConfig config;
    bool properties = false;      // publishes carry a property block
    bool clear_retained = false;  // a dispose or unregister clears the retained message
    RouteMetrics metrics;
    // The route's first reader; its channel (below) is the route's queue.
    rtps::EntityId reader;
    // Readers of the other key kind, made when peers of that kind appeared; their samples go
    // into the same channel. The route's thread alone adds them.
    std::vector<rtps::EntityId> more_readers;
    dcps::UserReaderConfig reader_config;  // what a reader of the route is made from
    KeyRule key_rule = KeyRule::FollowPeers;
    KeyKinds serving;       // the kinds of its readers
    bool key_told = false;  // that its stated key kind matches no peer was said
    std::uint64_t seen_generation = ~std::uint64_t{0};  // of the discovery view
    // The reader's delivery queue and the route's store-and-forward queue; its one consumer is
    // the route's thread.
    std::shared_ptr<dcps::SampleChannel> channel;
    RouteIntake intake;
    // An automatic route whose last remote writer went: its thread forwards what is left and
    // ends.
    std::atomic<bool> retired{false};
    // Samples this route gave up. The first loss is printed, the rest counted and reported
    // when the bridge stops, so a misbehaving broker does not flood the log.
    std::atomic<std::uint64_t> lost{0};
};

struct BridgeState;

// The DDS writers of the MQTT->DDS routes. A route holds one writer id, its first; behind it
// stands one DDS writer per key kind the route's readers need (keyless until a keyed reader
// appears, or as the route states), and each message is written to all of them. A durable
// route keeps its last messages here, so that a writer of a new kind replays them to the late
// readers of that kind as its sibling does. Written by the session thread; the automatic routes'
// thread adds and the stopping thread reads.
class RouteWriters {
  public:
    struct Kept {
        common::Bytes payload;
        std::optional<rtps::KeyHash> key;
    };
    // One DDS writer of a route writer, and whether it is keyed.
    struct Writer {
        rtps::EntityId id;
        bool keyed = true;
    };
    // Where a message of a route writer goes: one writer per key kind (at most two), and whether
    // the route keeps its messages for replay. A value, so a message costs no allocation.
    struct Targets {
        std::array<Writer, 2> writers{};
        std::size_t count = 0;
        bool durable = false;

        const Writer* begin() const { return writers.data(); }
        const Writer* end() const { return writers.data() + count; }
    };

    // A route writer, made of `config` with `writers` (its first is `first`); `told`: that its
    // stated key kind matches no peer was said already.
    void add(const rtps::EntityId& first, const dcps::UserWriterConfig& config, KeyRule rule,
             const std::vector<Writer>& writers, bool told);
    // Just `first` (keyed) for a writer made elsewhere.
    Targets of(const rtps::EntityId& first) const;
    // Keeps a written message of a durable route writer for replay.
    void keep(const rtps::EntityId& first, common::ByteView payload,
              const std::optional<rtps::KeyHash>& key);
    // Forgets `first`; returns its other DDS writers, for removal.
    std::vector<rtps::EntityId> remove(const rtps::EntityId& first);
    // Gives each route writer the kinds its peers now need (see kinds_to_serve), replaying what
    // a durable one kept into a new writer. Session thread; looks only when discovery changed.
    void follow_peers(BridgeState& s);

  private:
    struct Entry {
        dcps::UserWriterConfig config;
        KeyRule rule = KeyRule::FollowPeers;
        // The kinds tried: a writer that could not be registered is not tried again.
        KeyKinds serving;
        Targets targets;
        std::deque<Kept> kept;
        bool told = false;
    };
    // Lock order: a leaf; nothing is written to DDS under it.
    mutable std::mutex mu_;
    std::map<rtps::EntityId, Entry> entries_;
    std::uint64_t seen_generation_ = ~std::uint64_t{0};  // session thread
};

struct InboundRoute {
    std::string mqtt_filter;
    std::string dds_name;
    rtps::EntityId writer;
    RouteMetrics metrics;
    // A template route, or one whose messages choose their partition, writes through one
    // writer per target, registered when its first message comes (session thread only).
    config::TopicConfig config;
    bool per_target = false;
    dcps::UserWriterConfig writer_config;
    std::map<InboundTarget, rtps::EntityId> writers;
};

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

// The broker connection, shared by the forwarding threads. The session thread owns its life
// cycle: it reads, notices the loss, reconnects with backoff and resumes the session.
struct Link {
    // Guards client (see MqttClient's thread-safety note). Lock order: a leaf; every write to
    // the broker happens under it, on an MQTT-side thread (a route's, the session's, the
    // graph's, or the stopping one's).
    std::mutex mu;
    std::optional<mqtt::MqttClient> client;
    std::atomic<bool> up{false};
    std::mutex wait_mu;               // a leaf
    std::condition_variable changed;  // `up` turned true, or the stop
    std::mutex reason_mu;             // a leaf
    std::string down_reason;          // why /healthz says DOWN

    void set_down(std::string reason);
    // Why the connection is down; empty while it is up.
    std::string trouble();
    void set_up();
    // Waits up to `timeout` for the connection (or a wake-up).
    void wait_up(std::chrono::milliseconds timeout);
    void wake();
};

// What the bridge's threads share.
struct BridgeState {
    explicit BridgeState(const std::string& group) : share_group(group), discovery(group) {}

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
    std::string share_group;  // scale_out.group
    std::uint32_t scale_instance = 0, scale_instances = 1;
    DiscoveryView discovery;
    std::shared_ptr<dcps::DcpsRuntime> runtime;
    Link link;
    // How to connect again: the broker, the TLS connector and the session's options.
    config::BrokerAddress broker;
    bridge_security::SharedTlsConnector tls;
    mqtt::ConnectOptions options;
    std::chrono::milliseconds min_delay{500};
    std::chrono::milliseconds max_delay{30'000};
    std::vector<std::pair<std::string, std::uint8_t>> subscriptions;  // session thread
    std::mutex outbound_mu;  // guards outbound (automatic routes come and go); a leaf
    std::vector<std::shared_ptr<OutboundRoute>> outbound;
    // The inbound tables are the session thread's alone; the automatic routes' thread hands
    // it changes.
    std::vector<InboundRoute> inbound;
    std::vector<std::string> inbound_filters;       // same order as `inbound`
    telemetry::Registry* route_registry = nullptr;  // per-route series, or null when off
    std::vector<AutoPattern> patterns;
    std::uint32_t queue_max_messages = 4096;  // forwarding.queue_max_*
    std::uint64_t queue_max_bytes = 8u << 20;
    std::mutex changes_mu;  // a leaf
    std::vector<InboundChange> changes;
    RouteWriters route_writers;
    BridgeHooks hooks;
};

bool acl_allows(const BridgeState& s, std::uint8_t operation, const std::string& topic);

// What the DDS writers of a scale-out group's bridges carry as group data: the other bridges of
// the group know their samples came from MQTT.
common::Bytes group_marker(const std::string& group);

// ---- route endpoints (route_endpoints.cpp): every DDS reader and writer of a route is
// registered here.

// What route `t` sets of its reader's history and queue bounds (the forwarding section's bounds
// where it sets none).
void apply_route(const BridgeState& s, const config::TopicConfig& t, dcps::UserReaderConfig& rc);
// What route `t` sets of its writer's history (`wc.reliable` already set); under scale-out the
// writer is marked as the group's.
void apply_route(const BridgeState& s, const config::TopicConfig& t, dcps::UserWriterConfig& wc);
// A DDS->MQTT route of `t` publishing to `mqtt_topic`, with its reader registered (`rc` as
// given, its samples handed to the route's intake), ready for its thread.
Result<std::shared_ptr<OutboundRoute>, dcps::DdsError> open_outbound(
    const std::shared_ptr<BridgeState>& s, const config::TopicConfig& t, const RoutePlan& plan,
    dcps::UserReaderConfig rc, std::string mqtt_topic);
// The DDS writer of an MQTT->DDS route (or of one target of it) of route `t`: one per key kind
// its readers need, behind the first's id (see RouteWriters).
Result<rtps::EntityId, dcps::DdsError> open_route_writer(BridgeState& s,
                                                         const config::TopicConfig& t,
                                                         const dcps::UserWriterConfig& wc);
// Gives an outbound route a reader of each key kind its remote writers now need. The route's
// thread; looks only when discovery changed.
void follow_peers(BridgeState& s, OutboundRoute& r);

// ---- outbound.cpp
// One DDS->MQTT route's thread, until the bridge stops or the route is retired.
void outbound_loop(const std::shared_ptr<BridgeState>& s, const std::shared_ptr<OutboundRoute>& r);

// ---- inbound.cpp
// A subscription of an inbound filter, as subscribed.
std::pair<std::string, std::uint8_t> subscription_entry(const std::string& group,
                                                        const std::string& filter,
                                                        std::uint8_t qos);
// Reads from the broker and writes into DDS until the connection ends or the bridge stops.
// Returns why it ended (empty at a stop). Session thread.
std::string inbound_until_lost(const std::shared_ptr<BridgeState>& s);

// ---- link.cpp
// The session thread: inbound_until_lost while connected, reconnecting with backoff between.
void session_loop(const std::shared_ptr<BridgeState>& s);
// Sleeps up to `d`, returning early at a stop.
void pause_unless_stopped(BridgeState& s, std::chrono::milliseconds d);

// ---- auto_routes.cpp
// The automatic routes' thread. `fixed_out`, `fixed_in`: the DDS topics configured routes
// bridge in each direction, left to them.
void auto_routes_loop(const std::shared_ptr<BridgeState>& s, std::set<std::string> fixed_out,
                      std::set<std::string> fixed_in);

// ---- graph.cpp
// Publishes the DDS graph as retained messages until the bridge stops, then clears them.
void graph_loop(const std::shared_ptr<BridgeState>& s, DdsGraph graph);

}  // namespace halvora::bridge
