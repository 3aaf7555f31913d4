#pragma once
// The runtime's shared state and its thread bodies, shared by the files of the runtime (start-up
// and discovery in runtime.cpp, user endpoints and the data path in user_endpoints.cpp). Not a
// public header: the rest of the program uses dcps/runtime.hpp.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <vector>

#include "dcps/builtin_topics.hpp"
#include "dcps/ignore_filter.hpp"
#include "dcps/inproc.hpp"
#include "dcps/receive_batch.hpp"
#include "dcps/registry.hpp"
#include "dcps/runtime.hpp"
#include "dcps/dds_security_endpoints_internal.hpp"
#include "dcps/same_host.hpp"
#include "dcps/type_support.hpp"
#include "dcps/user_endpoints.hpp"
#include "discovery/sedp.hpp"
#include "discovery/wlp.hpp"
#include "platform/clock.hpp"
#include "platform/thread.hpp"
#include "rtps/datagram.hpp"
#include "transport/udp.hpp"

namespace halvora::dcps {

using common::Duration;
using common::Instant;
using discovery::DiscoveredParticipant;
using rtps::GuidPrefix;
using rtps::Locator;
using namespace std::chrono_literals;

inline constexpr rtps::VendorId VENDOR = rtps::VENDOR_ID_HALVORA;
inline constexpr Duration RECV_TIMEOUT = 1s;
inline constexpr Duration IDLE_WAIT = 250ms;
// How late a quiet tick may serve a deadline so that others close behind it share the round.
inline constexpr Duration TIMER_SLACK = 10ms;
// Builtin endpoints we announce: participant, publications and subscriptions announcers and
// detectors, participant message writer and reader, type lookup request and reply writers and
// readers. The secure ones come with an installed security stack
// (dds_security::announced_builtin_endpoints).
inline constexpr std::uint32_t BUILTIN_ENDPOINTS = 0x0000FC3F;

// ---- the scheduler ----------------------------------------------------------------------------

// Times the tick thread. At most one pending instant per event kind: raising an event earlier
// than the pending one moves it, later is a no-op, so wake-ups can never pile up.
class TickScheduler {
  public:
    enum class Event : std::uint8_t { Tick, Housekeep };

    void raise(Event e, Instant at) {
        {
            std::lock_guard lock(mu_);
            std::optional<Instant>& slot = e == Event::Tick ? tick_at_ : housekeep_at_;
            if (slot && *slot <= at) return;
            slot = at;
        }
        cv_.notify_one();
    }
    void stop() {
        {
            std::lock_guard lock(mu_);
            stopped_ = true;
        }
        cv_.notify_all();
    }
    // Waits until an event is due (or `idle` passes with nothing pending); returns the due
    // events, or nullopt once stopped.
    struct Due {
        bool tick = false;
        bool housekeep = false;
    };
    std::optional<Due> wait(const platform::MonotonicOrigin& origin) {
        std::unique_lock lock(mu_);
        while (!stopped_) {
            const Instant now = origin.now();
            Due due;
            if (tick_at_ && *tick_at_ <= now) {
                due.tick = true;
                tick_at_.reset();
            }
            if (housekeep_at_ && *housekeep_at_ <= now) {
                due.housekeep = true;
                housekeep_at_.reset();
            }
            if (due.tick || due.housekeep) return due;
            Instant until = now + IDLE_WAIT;
            if (tick_at_) until = std::min(until, *tick_at_);
            if (housekeep_at_) until = std::min(until, *housekeep_at_);
            cv_.wait_until(lock, origin.origin() + until.since_start());
        }
        return std::nullopt;
    }

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::optional<Instant> tick_at_;
    std::optional<Instant> housekeep_at_;
    bool stopped_ = false;
};

// ---- user endpoints ---------------------------------------------------------------------------

struct RetainedSample {
    rtps::KeyHash key{};
    common::SharedBytes body;
};

struct UserWriterSlot {
    std::mutex mu;
    rtps::ReliableWriter writer;
    rtps::PublicationBuiltinTopicData data;
    UserWriterConfig config;
    bool keyed = false;
    std::vector<std::int16_t> offer;
    std::optional<Instant> last_write;
    IncompatibleQosStatus incompatible;
    // Remote readers refused for their QoS: every matching pass meets them again, and each is
    // counted (and reported) once. Forgotten when the reader goes.
    std::set<rtps::Guid> refused;
    // Sequence number and write time of each sample written under a finite lifespan, oldest
    // first: housekeeping removes them from the history once they expire.
    std::deque<std::pair<rtps::SequenceNumber, Instant>> lifespan_ring;
    // Deadline and liveliness, kept by housekeeping: the last time the writer asserted itself
    // (a write, or a manual assertion) and the counts of what it missed.
    std::optional<Instant> last_assertion;
    std::optional<Instant> deadline_mark, liveliness_mark;
    std::uint64_t deadline_missed = 0;
    std::uint64_t liveliness_lost = 0;
    // One sample per instance, for readers of this runtime that join later.
    std::vector<RetainedSample> retained;
    // Local readers with the same topic, type and partitions.
    std::vector<rtps::EntityId> route;
    // Representations each matched remote reader accepts (empty: it announced none).
    std::map<rtps::Guid, std::vector<std::int16_t>> reader_accepts;
    // Matched readers on this host whose side has the pair's ring: what the writer sends to
    // their locators goes into the ring once the reader attached to it (see send_user).
    struct SameHostRoute {
        rtps::Guid reader;
        std::vector<Locator> locators;
        std::shared_ptr<transport::PosixShmTransport> ring;
    };
    std::vector<SameHostRoute> same_host;
    // Signalled when readers acknowledge or go, for writers waiting for room.
    std::condition_variable acked;
    std::uint32_t waiting = 0;
    // Set (under the matching lock and this one) when the writer is removed: a write that
    // found the slot just before fails as for an unknown writer.
    bool removed = false;

    explicit UserWriterSlot(rtps::ReliableWriter w) : writer(std::move(w)) {}
};

struct UserReaderSlot {
    std::mutex mu;
    rtps::ReliableReader reader;
    rtps::SubscriptionBuiltinTopicData data;
    UserReaderConfig config;
    bool keyed = false;
    std::vector<std::int16_t> accepts;
    std::shared_ptr<SampleChannel> channel;
    IncompatibleQosStatus incompatible;
    // Remote writers refused for their QoS (see UserWriterSlot::refused).
    std::set<rtps::Guid> refused;
    std::optional<Instant> last_receive;
    std::uint64_t received = 0;
    std::uint64_t filtered = 0;
    // Deadline and liveliness of what the reader hears, kept by housekeeping.
    std::uint64_t deadline_missed = 0;
    std::optional<Instant> deadline_mark;
    bool alive = false;
    std::uint64_t became_not_alive = 0;
    std::map<rtps::Guid, std::int32_t> ownership;
    // Time-based filter: when each instance last had a sample delivered.
    std::map<rtps::KeyHash, Instant> tbf_last;

    // Whether a sample of instance `key` may be delivered at `now` under the time-based
    // filter (and if so, `now` becomes the instance's last delivery).
    bool tbf_should_deliver(const rtps::KeyHash& key, Instant now) {
        const Duration separation = config.minimum_separation;
        if (separation.count() <= 0) return true;
        if (auto it = tbf_last.find(key); it != tbf_last.end()) {
            if (now.saturating_since(it->second) < separation) return false;
            it->second = now;
            return true;
        }
        // Entries older than the separation filter nothing any more: a writer with ever new
        // instances must not grow the table without end.
        if (tbf_last.size() >= TBF_MAX_INSTANCES) {
            std::erase_if(tbf_last, [&](const auto& e) { return now.saturating_since(e.second) >= separation; });
            if (tbf_last.size() >= TBF_MAX_INSTANCES) tbf_last.erase(tbf_last.begin());
        }
        tbf_last.emplace(key, now);
        return true;
    }
    static constexpr std::size_t TBF_MAX_INSTANCES = 65536;
    // Set (under the matching lock and this one) when the reader is removed.
    bool removed = false;

    explicit UserReaderSlot(rtps::ReliableReader r) : reader(std::move(r)) {}
};

// ---- shared state -----------------------------------------------------------------------------

struct RuntimeCore : std::enable_shared_from_this<RuntimeCore> {
    RuntimeConfig config;
    std::uint32_t domain_id = 0;
    GuidPrefix prefix;
    rtps::ParticipantBuiltinTopicData participant;
    platform::MonotonicOrigin origin;
    DiscoveryListener listener;

    std::shared_ptr<transport::UdpTransport> spdp_mc;  // absent with multicast off
    std::shared_ptr<transport::UdpTransport> meta;
    std::shared_ptr<transport::UdpTransport> mc_tx;
    std::shared_ptr<transport::Transport> user;
    std::vector<std::shared_ptr<transport::UdpTransport>> extra_user;
    Locator spdp_destination;

    std::atomic<bool> stop{false};
    std::atomic<bool> wake_pending{false};
    // A datagram came in or a sample was written since the tick last looked (`activity`), and
    // the tick sleeps past its period because nothing was due (`tick_idle`): see note_activity.
    std::atomic<bool> activity{false};
    std::atomic<bool> tick_idle{false};
    std::atomic<std::uint64_t> spdp_sent{0};
    std::atomic<std::uint64_t> ticks{0};
    std::atomic<std::size_t> running{0};

    std::mutex beacon_mu;
    std::optional<discovery::SpdpBeacon> beacon;
    mutable std::mutex participants_mu;
    discovery::DiscoveredParticipantsCache participants;
    mutable std::mutex sedp_mu;
    std::optional<discovery::SedpStack> sedp;
    // Writer liveliness: the participant-message endpoints, their pulses and what the peers
    // pulse (runtime_liveliness.cpp).
    std::mutex wlp_mu;
    std::optional<discovery::WlpEndpoint> wlp;
    // Under wlp_mu: writers whose writes assert our participant's manual liveliness, and the
    // shortest lease of each kind among our writers (automatic pulses and manual spacing follow
    // them).
    std::set<rtps::EntityId> manual_writers;
    std::optional<Duration> shortest_automatic_lease;
    std::optional<Duration> shortest_manual_lease;
    std::atomic<bool> any_manual_writer{false};
    // What discovery learnt, as builtin-topic samples; installed at start, never replaced.
    const std::shared_ptr<BuiltinSinks> builtin_sinks = std::make_shared<BuiltinSinks>();
    // Participants that said goodbye, and when: an announcement of theirs that was already on
    // its way (or read by the other receive thread) must not bring them back. Bounded by the
    // participant cap, forgotten after GONE_MEMORY.
    std::map<GuidPrefix, Instant> recently_gone;  // under participants_mu
    static constexpr Duration GONE_MEMORY = std::chrono::seconds(3);
    // Discovery-server relay: the last SPDP message of each known participant.
    std::mutex raw_spdp_mu;
    std::map<GuidPrefix, common::Bytes> raw_spdp;
    // Serialises calls of the listener so that events arrive in order.
    std::mutex listener_mu;

    // What the application ignores (none installed: nothing).
    mutable std::mutex ignore_mu;
    std::shared_ptr<IgnoreFilter> ignore;
    std::shared_ptr<IgnoreFilter> ignore_filter() const {
        std::lock_guard lock(ignore_mu);
        return ignore;
    }
    bool ignored_remote(const rtps::Guid& endpoint, const std::string& topic, bool publication) const {
        auto f = ignore_filter();
        if (!f) return false;
        return f->is_participant_ignored(participant_handle(endpoint.prefix)) ||
               f->is_topic_ignored(topic_handle(topic)) ||
               (publication ? f->is_publication_ignored(instance_handle(endpoint))
                            : f->is_subscription_ignored(instance_handle(endpoint)));
    }

    // Runtimes of this process (same domain and SPDP group): what we send to one of their
    // locators goes into their inbox, no socket involved (see inproc.hpp).
    InprocInbox inbox;
    struct InprocPeer {
        std::optional<Locator> meta, user;
        std::weak_ptr<RuntimeCore> core;
    };
    std::mutex inproc_mu;
    std::vector<InprocPeer> inproc_peers;  // under inproc_mu
    std::atomic<std::uint64_t> inproc_generation{UINT64_MAX};
    std::atomic<bool> any_inproc_peer{false};
    std::atomic<std::uint64_t> user_socket{0};
    std::atomic<std::uint64_t> user_in_process{0};
    std::atomic<std::uint64_t> user_same_host{0};
    std::atomic<std::uint64_t> user_same_host_fallback{0};

    // Same-host pairing (same_host.hpp): who we are, whether we pair, and the pairs.
    std::optional<HostIdentity> host_identity;
    bool pairing = false;
    // The user transport serves Shm locators (SHM alone or as a leg).
    bool serves_shm = false;
    // The user locators our endpoints announce: the user transport's, or every leg's.
    std::vector<Locator> user_locators;
    SameHostTracker same_host;

    TickScheduler scheduler;
    // Tick state, owned by the tick thread.
    Instant next_spdp;
    std::uint32_t announcements = 0;

    std::mutex threads_mu;
    std::vector<platform::NamedThread> threads;

    // User endpoints. Lock order: matching_mu, then the SEDP lock or one slot lock at a time;
    // the table locks only to insert or to copy snapshots.
    std::atomic<std::uint32_t> next_entity{1};
    mutable std::shared_mutex writers_mu;
    std::map<rtps::EntityId, std::shared_ptr<UserWriterSlot>> writers;
    mutable std::shared_mutex readers_mu;
    std::map<rtps::EntityId, std::shared_ptr<UserReaderSlot>> readers;
    // Matching and unmatching run one at a time, so that a remote endpoint removed while a
    // match is being made can never leave a proxy behind.
    std::mutex matching_mu;
    std::atomic<std::uint64_t> inconsistent_topics{0};
    // Some writer holds samples under a finite lifespan (housekeeping has work).
    std::atomic<bool> lifespan_due{false};
    // Some endpoint has a finite deadline or liveliness lease (housekeeping has work).
    std::atomic<bool> timed_endpoints{false};

    // The secure builtin endpoints: present exactly when a security stack is installed
    // (dds_security_endpoints.cpp). Without one, submessages for them are counted here and dropped.
    std::unique_ptr<SecureEndpoints> secure;
    std::atomic<std::uint64_t> secure_ignored{0};
    // Every announcement of another participant, new or known.
    void security_on_announcement(const DiscoveredParticipant& p, Instant at);
    void security_handle(const rtps::ParsedDatagram& message, Instant at);
    void security_tick(Instant at);
    void security_forget(const GuidPrefix& p);

    // Type lookup and endpoint types (type_support.cpp).
    TypeSupport types;
    void types_on_participant(const DiscoveredParticipant& p);
    void types_forget(const GuidPrefix& p);
    void types_handle(const rtps::ParsedDatagram& message, Instant at);
    void types_tick(Instant at);
    // When types_tick next has something to do (the lookup endpoints, a request's time, a retry).
    std::optional<Instant> types_next_deadline();
    std::optional<common::Bytes> local_type_information(const std::string& type_name);
    TypeVerdict judge_types(const std::optional<common::Bytes>& writer_info,
                            const std::optional<common::Bytes>& reader_info,
                            const GuidPrefix& remote, bool remote_is_writer);
    // True the first time a pair is refused.
    bool note_type_refusal(const rtps::Guid& writer, const rtps::Guid& reader);

    template <class Record, class Config>
    void fill_endpoint_record(Record& d, const Config& c, const rtps::Guid& endpoint) const;
    Result<rtps::EntityId, DdsError> register_writer(UserWriterConfig config, bool keyed);
    Result<std::pair<rtps::EntityId, std::shared_ptr<SampleChannel>>, DdsError> register_reader(
        UserReaderConfig config, bool keyed);
    Result<void, DdsError> write_sample(const rtps::EntityId& writer, common::ByteView body,
                                        const std::optional<rtps::KeyHash>& key,
                                        const std::optional<rtps::Time>& timestamp,
                                        Batching batching,
                                        rtps::ChangeKind kind = rtps::ChangeKind::Alive);
    // Stops a user endpoint and forgets it (see DcpsRuntime::remove_user_writer).
    Result<void, DdsError> remove_writer(const rtps::EntityId& writer);
    Result<void, DdsError> remove_reader(const rtps::EntityId& reader);
    // The writer's liveliness no longer counts for our pulses.
    void on_writer_removed(const rtps::EntityId& id);
    Result<void, DdsError> flush_writer(const rtps::EntityId& writer);
    // Flow control of one writer (its lock held in `lock`): sends what is open, asks the
    // readers that lag to acknowledge, and waits (releasing the lock) until at most
    // `max_outstanding` samples are unacknowledged; false when `timeout` passed first.
    Result<bool, DdsError> wait_for_room(UserWriterSlot& slot, std::unique_lock<std::mutex>& lock,
                                         std::size_t max_outstanding, Duration timeout);
    Result<bool, DdsError> wait_outstanding(const rtps::EntityId& writer,
                                            std::size_t max_outstanding, Duration timeout);
    std::shared_ptr<UserWriterSlot> writer_slot(const rtps::EntityId& id) const;
    std::shared_ptr<UserReaderSlot> reader_slot(const rtps::EntityId& id) const;
    std::vector<std::shared_ptr<UserWriterSlot>> writer_snapshot() const;
    std::vector<std::shared_ptr<UserReaderSlot>> reader_snapshot() const;
    bool has_user_endpoints() const;
    // When the user endpoints next need the tick (nullopt: none plans anything). A reader held
    // back by its consumer needs it now: nothing but the tick notices that the channel drained.
    std::optional<Instant> user_endpoints_next_deadline();
    void match_writer(const std::shared_ptr<UserWriterSlot>& slot);
    void match_reader(const std::shared_ptr<UserReaderSlot>& slot);
    void run_matching_pass();
    std::shared_ptr<IgnoreFilter> ignore_filter_or_new();
    // Removes the matches the ignore filter now rules out.
    void unmatch_ignored();
    void on_sedp_events(const discovery::SedpEvents& events);
    void recompute_routes();
    void deliver_local(UserWriterSlot& writer, const UserSample& sample);
    void handle_user_message(const common::SharedBytes& bytes, Instant at);
    void tick_user_endpoints(Instant at);
    // Drops expired samples from the histories of writers with a lifespan; returns when the
    // next one expires.
    std::optional<Instant> housekeep_writers(Instant at);
    // Deadlines missed and liveliness lost, of writers and readers; returns the next instant
    // one of them can happen.
    std::optional<Instant> housekeep_timers(Instant at);
    std::vector<Locator> endpoint_or_default_locators(const std::vector<Locator>& own,
                                                      const GuidPrefix& participant) const;
    // Fragment reassembly of all user readers of the runtime draws from this budget.
    std::shared_ptr<rtps::ReassemblyBudget> reassembly_budget =
        std::make_shared<rtps::ReassemblyBudget>(256u << 20);
    // Sends a user datagram to each of its targets: through a same-host ring of `writer` when
    // its reader attached to one (else, and when the ring is full, as below), to a runtime of
    // this process, or through the user transport.
    void send_user(const rtps::OutboundDatagram& d, const UserWriterSlot* writer = nullptr);
    bool send_same_host(const UserWriterSlot& writer, const Locator& target, common::ByteView bytes);
    // The remote participant's announced host identity equals ours.
    bool on_this_host(const GuidPrefix& participant) const;
    // Pairing applies to this remote endpoint (see same_host.hpp).
    bool wants_pair(const GuidPrefix& participant, const std::vector<Locator>& locators);
    // A remote endpoint's locators as we use them: a Shm locator only for a participant of this
    // host when we serve Shm (and then only it), no Shm locator otherwise.
    std::vector<Locator> usable_user_locators(std::vector<Locator> locators,
                                              const GuidPrefix& participant) const;
    void pair_writer(const std::shared_ptr<UserWriterSlot>& slot, const rtps::Guid& reader,
                     const std::vector<Locator>& locators);
    void pair_reader(const std::shared_ptr<UserReaderSlot>& slot, const rtps::Guid& writer,
                     const std::vector<Locator>& locators);
    void unpair_reader(const rtps::Guid& remote_reader);
    void unpair_writer(const rtps::Guid& remote_writer);

    Instant now() const { return origin.now(); }
    Duration effective_spdp_period() const {
        // Announce well within our own lease, whatever the configured period.
        return std::min(config.spdp_period, config.lease_duration / 2);
    }

    // ---- in-process peers ----
    // Brings inproc_peers up to date with the registry; inproc_mu held.
    void refresh_inproc_peers_locked() {
        const std::uint64_t gen = InProcessRegistry::instance().generation();
        if (gen == inproc_generation.load()) return;
        inproc_peers.clear();
        for (const auto& peer : InProcessRegistry::instance().peers(
                 domain_id, ipv4_key(config.spdp_multicast_group))) {
            if (peer.get() == this || peer->stop.load()) continue;
            inproc_peers.push_back(InprocPeer{peer->participant.metatraffic_unicast_locator,
                                              peer->participant.default_unicast_locator, peer});
        }
        any_inproc_peer.store(!inproc_peers.empty());
        inproc_generation.store(gen);
    }
    std::vector<InprocPeer> inproc_snapshot() {
        std::lock_guard lock(inproc_mu);
        refresh_inproc_peers_locked();
        return inproc_peers;
    }
    // The in-process runtime that owns `l` (as its metatraffic or its user locator), if any.
    // On every send: no copy, and two atomic loads when the runtime is alone in the process.
    std::shared_ptr<RuntimeCore> inproc_peer_at(const Locator& l, InprocInbox::Kind kind) {
        if (InProcessRegistry::instance().generation() == inproc_generation.load() &&
            !any_inproc_peer.load()) {
            return nullptr;
        }
        std::lock_guard lock(inproc_mu);
        refresh_inproc_peers_locked();
        for (const InprocPeer& p : inproc_peers) {
            const auto& own = kind == InprocInbox::Kind::User ? p.user : p.meta;
            if (own && *own == l) return p.core.lock();
        }
        return nullptr;
    }
    // Hands `bytes` to the peer owning `l`; false when no runtime of this process owns it.
    bool send_inproc(const Locator& l, InprocInbox::Kind kind, common::ByteView bytes) {
        auto peer = inproc_peer_at(l, kind);
        if (!peer) return false;
        peer->inbox.push(kind, common::share_copy(bytes));
        return true;
    }
    void inproc_loop() {
        while (auto item = inbox.pop()) {
            if (stop.load()) return;
            if (item->kind == InprocInbox::Kind::Metatraffic) {
                handle_metatraffic(item->bytes, now());
            } else {
                handle_user_datagram(item->bytes, now());
            }
        }
    }

    // ---- sending ----
    void send_meta(const rtps::OutboundDatagram& d) {
        for (const Locator& l : *d.targets) {
            if (send_inproc(l, InprocInbox::Kind::Metatraffic, d.bytes)) continue;
            if (transport::is_sendable_kind(l.kind)) (void)meta->send(l, d.bytes);
        }
    }
    void send_meta_all(const std::vector<rtps::OutboundDatagram>& out) {
        for (const auto& d : out)
            send_meta(d);
    }
    void send_meta_to(const std::vector<Locator>& targets, common::ByteView bytes) {
        for (const Locator& l : targets) {
            if (send_inproc(l, InprocInbox::Kind::Metatraffic, bytes)) continue;
            if (transport::is_sendable_kind(l.kind)) (void)meta->send(l, bytes);
        }
    }
    std::vector<Locator> participant_targets() const {
        std::vector<Locator> out;
        std::lock_guard lock(participants_mu);
        for (const auto& [p, known] : participants.entries()) {
            for (const Locator& l : discovery::unicast_targets(known.participant.data))
                out.push_back(l);
        }
        return out;
    }
    void record(telemetry::Event&& e) const {
        if (config.sink) config.sink->record(e);
    }
    // ---- builtin topics (runtime_builtin.cpp) and liveliness (runtime_liveliness.cpp) ----
    // Pushes what the events say into the builtin sinks; takes the participant or SEDP lock
    // briefly, so it is called with no lock held.
    void feed_builtin_topics(const std::vector<DiscoveryEvent>& events);
    // A known participant announced itself again: its record is pushed if it changed.
    void feed_participant(const GuidPrefix& p);
    static Duration wlp_period_for(const RuntimeConfig& c);
    void on_writer_registered(const rtps::EntityId& id, rtps::LivelinessKind kind,
                              const rtps::Duration& lease);
    void note_write(const rtps::EntityId& id);
    void assert_participant_liveliness();

    void emit(const std::vector<DiscoveryEvent>& events) {
        feed_builtin_topics(events);
        if (!listener || events.empty()) return;
        std::lock_guard lock(listener_mu);
        for (const DiscoveryEvent& e : events)
            listener(e);
    }
    static void endpoint_events(const discovery::SedpEvents& ev, std::vector<DiscoveryEvent>& out) {
        auto event = [&](DiscoveryEvent::Kind kind, const rtps::Guid& endpoint) -> DiscoveryEvent& {
            DiscoveryEvent& e = out.emplace_back();
            e.kind = kind;
            e.participant = endpoint.prefix;
            e.endpoint = endpoint;
            return e;
        };
        for (const auto& p : ev.publications)
            event(DiscoveryEvent::Kind::PublicationDiscovered, p.endpoint_guid).publication = p;
        for (const auto& s : ev.subscriptions)
            event(DiscoveryEvent::Kind::SubscriptionDiscovered, s.endpoint_guid).subscription = s;
        for (const auto& g : ev.removed_publications)
            event(DiscoveryEvent::Kind::PublicationRemoved, g);
        for (const auto& g : ev.removed_subscriptions)
            event(DiscoveryEvent::Kind::SubscriptionRemoved, g);
    }

    // ---- discovery ----
    // Everything we keep about a participant goes: its endpoints, SEDP proxies, relay copy.
    void forget_participant(const GuidPrefix& p, bool already_removed_from_cache,
                            bool disposed = false) {
        {
            std::lock_guard lock(participants_mu);
            if (disposed) {
                if (recently_gone.size() >= config.max_participants) {
                    recently_gone.erase(recently_gone.begin());
                }
                recently_gone[p] = now();
            }
            if (!already_removed_from_cache && !participants.remove(p)) return;
        }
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
        if (!ev.empty()) on_sedp_events(ev);
        std::vector<DiscoveryEvent> events;
        endpoint_events(ev, events);
        DiscoveryEvent lost;
        lost.kind = DiscoveryEvent::Kind::ParticipantLost;
        lost.participant = p;
        events.push_back(std::move(lost));
        emit(events);
    }

    void handle_spdp_datagram(const common::SharedBytes& bytes, Instant at) {
        auto parsed = discovery::SpdpReader::parse_datagram(*bytes);
        if (!parsed) return;
        if (const auto* gone = std::get_if<discovery::ParticipantGone>(&*parsed)) {
            if (gone->guid_prefix != prefix) forget_participant(gone->guid_prefix, false, true);
            return;
        }
        auto* found = std::get_if<DiscoveredParticipant>(&*parsed);
        if (found == nullptr || found->guid_prefix == prefix) return;
        if (auto f = ignore_filter(); f && f->is_participant_ignored(participant_handle(found->guid_prefix))) {
            return;
        }

        const std::vector<Locator> newcomer_targets = discovery::unicast_targets(found->data);
        discovery::DiscoveredParticipantsCache::Insert inserted;
        std::vector<Locator> others;
        {
            std::lock_guard lock(participants_mu);
            if (auto g = recently_gone.find(found->guid_prefix); g != recently_gone.end()) {
                if (at.saturating_since(g->second) < GONE_MEMORY) return;
                recently_gone.erase(g);
            }
            inserted = participants.insert(*found, at);
            if (inserted == discovery::DiscoveredParticipantsCache::Insert::New &&
                config.discovery_server) {
                for (const auto& [p, known] : participants.entries()) {
                    if (p == found->guid_prefix) continue;
                    for (const Locator& l : discovery::unicast_targets(known.participant.data))
                        others.push_back(l);
                }
            }
        }
        if (inserted != discovery::DiscoveredParticipantsCache::Insert::New) {
            if (inserted == discovery::DiscoveredParticipantsCache::Insert::Updated &&
                config.discovery_server) {
                std::lock_guard lock(raw_spdp_mu);
                raw_spdp[found->guid_prefix] = *bytes;
            }
            if (inserted == discovery::DiscoveredParticipantsCache::Insert::Updated) {
                feed_participant(found->guid_prefix);
                security_on_announcement(*found, at);
            }
            return;
        }

        if (config.discovery_server) {
            // Relay only what the cache admitted: the store shares its cap and its expiry.
            std::lock_guard lock(raw_spdp_mu);
            for (const auto& [p, stored] : raw_spdp)
                send_meta_to(newcomer_targets, stored);
            send_meta_to(others, *bytes);
            raw_spdp[found->guid_prefix] = *bytes;
        }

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
            if (auto b = beacon->serialize()) ours = std::move(*b);
        }
        if (ours) send_meta_to(newcomer_targets, *ours);
        send_meta_all(out);
        // After our answer, so that the newcomer knows us when our handshake arrives.
        security_on_announcement(*found, at);

        DiscoveryEvent e;
        e.kind = DiscoveryEvent::Kind::ParticipantDiscovered;
        e.participant = found->guid_prefix;
        e.vendor = found->vendor_id;
        emit({e});
    }

    void handle_metatraffic(const common::SharedBytes& bytes, Instant at) {
        note_activity();
        handle_spdp_datagram(bytes, at);
        auto parsed = rtps::decode_datagram(bytes);
        if (!parsed) return;
        if (parsed->guid_prefix == prefix) return;
        {
            std::lock_guard lock(participants_mu);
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
        send_meta_all(out);
        security_handle(*parsed, at);
        types_handle(*parsed, at);
        if (!ev.empty()) on_sedp_events(ev);
        std::vector<DiscoveryEvent> events;
        endpoint_events(ev, events);
        emit(events);
    }

    void handle_user_datagram(const common::SharedBytes& bytes, Instant at) {
        note_activity();
        handle_user_message(bytes, at);
    }

    // ---- tick ----
    void announce(Instant at) {
        std::optional<common::Bytes> message;
        {
            std::lock_guard lock(beacon_mu);
            if (auto b = beacon->serialize()) message = std::move(*b);
        }
        if (message) {
            // Runtimes of this process hear us whatever the network allows.
            for (const InprocPeer& p : inproc_snapshot()) {
                if (auto peer = p.core.lock()) {
                    peer->inbox.push(InprocInbox::Kind::Metatraffic, common::share_copy(*message));
                }
            }
            if (!config.no_multicast) (void)mc_tx->send(spdp_destination, *message);
            for (const Locator& l : config.initial_peers)
                (void)mc_tx->send(l, *message);
            send_meta_to(participant_targets(), *message);
            spdp_sent.fetch_add(1, std::memory_order_relaxed);
        }
        if (announcements != UINT32_MAX) ++announcements;
        // The whole initial burst goes out even after a first peer answered: a peer that was
        // still starting missed our first announcements (Fast DDS does not hear a newcomer's
        // early unicast), and the steady period would leave it waiting for seconds.
        const Duration period = announcements < config.initial_announce_count
                                    ? Duration(config.initial_announce_period)
                                    : effective_spdp_period();
        next_spdp = at + period;
    }

    void run_tick_iteration() {
        const Instant at = now();
        if (at >= next_spdp) announce(at);
        std::vector<rtps::OutboundDatagram> out;
        {
            std::lock_guard lock(sedp_mu);
            if (auto t = sedp->tick(at)) out = std::move(*t);
        }
        {
            std::lock_guard lock(wlp_mu);
            if (auto t = wlp->tick(at)) out.insert(out.end(), t->begin(), t->end());
        }
        send_meta_all(out);
        security_tick(at);
        types_tick(at);
        tick_user_endpoints(at);
        ticks.fetch_add(1, std::memory_order_relaxed);
    }

    // Expires participants whose lease ran out; returns when the next one may.
    std::optional<Instant> tick_housekeep(Instant at) {
        std::vector<GuidPrefix> gone;
        std::optional<Instant> next;
        {
            std::lock_guard lock(participants_mu);
            gone = participants.expire(at);
            next = participants.next_expiry();
        }
        for (const GuidPrefix& p : gone)
            forget_participant(p, true);
        for (auto due : {housekeep_writers(at), housekeep_timers(at)}) {
            if (due) next = next ? std::min(*next, *due) : due;
        }
        return next;
    }

    // ---- thread bodies ----
    void spdp_multicast_loop() {
        apply_thread_tuning("recv-spdp-mc", config.recv_rt_priority, config.recv_cpu_affinity);
        while (!stop.load()) {
            auto r = spdp_mc->recv();
            if (!r) continue;
            note_activity();
            handle_spdp_datagram(r->data, now());
        }
    }
    void metatraffic_loop() {
        apply_thread_tuning("recv-meta", config.recv_rt_priority, config.recv_cpu_affinity);
        while (!stop.load()) {
            auto r = meta->recv();
            if (!r) continue;
            // The arrival time: taken before a receive that may wait a second, it would age
            // every lease this message refreshes.
            handle_metatraffic(r->data, now());
        }
    }
    void user_loop(std::shared_ptr<transport::Transport> t) {
        apply_thread_tuning("recv-user", config.recv_rt_priority, config.recv_cpu_affinity);
        ReceiveBatch batch;
        while (!stop.load()) {
            auto r = t->recv();
            if (!r) {
                batch.finish();
                continue;
            }
            // Acknowledgements and repairs leave from here; the tick is not woken for every
            // datagram (two thread switches per message would halve what a reader takes in).
            batch.set_more(t->buffered());
            handle_user_datagram(r->data, now());
            if (!batch.more()) batch.finish();
        }
    }
    void scheduler_loop() {
        apply_thread_tuning("tick", config.tick_rt_priority, config.tick_cpu_affinity);
        scheduler.raise(TickScheduler::Event::Tick, now());
        scheduler.raise(TickScheduler::Event::Housekeep, now());
        while (!stop.load()) {
            auto due = scheduler.wait(origin);
            if (!due || stop.load()) return;
            if (due->tick) {
                wake_pending.store(false);
                const bool busy = activity.exchange(false);
                run_tick_iteration();
                if (stop.load()) return;
                const Instant at = now();
                const Instant next = std::max(at, std::min(next_tick(at, busy), next_spdp));
                scheduler.raise(TickScheduler::Event::Tick, next);
            }
            if (due->housekeep) {
                const Instant at = now();
                auto next = tick_housekeep(at);
                scheduler.raise(TickScheduler::Event::Housekeep,
                                next ? std::max(*next, at) : at + IDLE_WAIT);
            }
        }
    }
    // With user endpoints the tick keeps their heartbeats, acknowledgements and repairs going
    // every period while anything moves (`busy`: a datagram or a write since the last round);
    // once nothing has for a round and nothing is due within the period, it sleeps until the
    // first deadline (a heartbeat, a liveliness pulse), at most IDLE_WAIT, and the next
    // datagram or write brings the period back. Without user endpoints it only serves
    // discovery.
    Instant next_tick(Instant at, bool busy) {
        tick_idle.store(false);
        const Duration period = config.tick_period;
        const Duration idle_wait = std::max(IDLE_WAIT, period);
        if (!has_user_endpoints()) return at + idle_wait;
        if (busy) return at + period;
        // Handshakes and their resends keep the period.
        if (secure) return at + period;
        std::optional<Instant> due = user_endpoints_next_deadline();
        {
            std::lock_guard lock(sedp_mu);
            due = common::earliest(due, sedp->next_deadline());
        }
        {
            std::lock_guard lock(wlp_mu);
            due = common::earliest(due, wlp->next_deadline());
        }
        due = common::earliest(due, types_next_deadline());
        if (due && *due <= at + period) return at + period;
        // Woken a little after the first deadline, the round takes every other one that falls
        // due meanwhile: the heartbeats of all writers come to share one wake-up instead of
        // each having its own, at most TIMER_SLACK late on their 100 ms period.
        const Instant until = due ? std::min(at + idle_wait, *due + TIMER_SLACK) : at + idle_wait;
        // Announced before looking at `activity` once more, as note_activity does the
        // reverse: of a datagram that comes in meanwhile, one of the two sides sees the other.
        tick_idle.store(true);
        if (activity.load()) {
            tick_idle.store(false);
            return at + period;
        }
        return until;
    }
    // Called for every datagram and every write: a tick asleep past its period comes back
    // within one period (not at once: the tick is not woken for every datagram).
    void note_activity() {
        activity.store(true);
        if (tick_idle.load() && tick_idle.exchange(false)) {
            scheduler.raise(TickScheduler::Event::Tick, now() + Duration(config.tick_period));
        }
    }

    void fixed_tick_loop() {
        apply_thread_tuning("tick", config.tick_rt_priority, config.tick_cpu_affinity);
        while (!stop.load()) {
            run_tick_iteration();
            tick_housekeep(now());
            // Waiting on the scheduler rather than sleeping lets shutdown end the wait.
            scheduler.raise(TickScheduler::Event::Tick, now() + config.tick_period);
            if (!scheduler.wait(origin)) return;
        }
    }

    void raise_tick_wake() {
        activity.store(true);
        if (wake_pending.exchange(true)) return;
        const Instant at = now();
        scheduler.raise(TickScheduler::Event::Tick, at);
        scheduler.raise(TickScheduler::Event::Housekeep, at);
    }

    [[nodiscard]] Result<void, DdsError> spawn(const std::string& name,
                                               std::function<void()> body) {
        auto self = shared_from_this();
        auto t = platform::NamedThread::spawn(name, [self, body = std::move(body)] {
            self->running.fetch_add(1);
            body();
            self->running.fetch_sub(1);
        });
        if (!t) return unexpected(DdsError::precondition("spawn " + name + " thread"));
        std::lock_guard lock(threads_mu);
        threads.push_back(std::move(*t));
        return {};
    }

    void stop_and_join() {
        stop.store(true);
        scheduler.stop();
        inbox.close();
        InProcessRegistry::instance().changed();
        for (const auto& w : writer_snapshot()) {
            std::lock_guard lock(w->mu);
            w->acked.notify_all();
        }
        for (const auto& t : {spdp_mc, meta})
            if (t) t->close_receive();
        if (user) user->close_receive();
        // Rings: consumers woken and joined, and the writers' ends closed, so that no segment
        // outlives the runtime.
        same_host.remove_all();
        for (const auto& w : writer_snapshot()) {
            std::lock_guard lock(w->mu);
            w->same_host.clear();
        }
        for (const auto& t : extra_user)
            t->close_receive();
        std::vector<platform::NamedThread> taken;
        {
            std::lock_guard lock(threads_mu);
            taken.swap(threads);
        }
        for (auto& t : taken)
            if (t.joinable()) t.join();
        // With every thread gone nothing uses the sockets any more: close them, so that a
        // stopped runtime leaves no port bound even while its handle lives on.
        spdp_mc.reset();
        meta.reset();
        mc_tx.reset();
        user.reset();
        extra_user.clear();
    }

    void send_dispose() {
        std::optional<common::Bytes> bye;
        {
            std::lock_guard lock(beacon_mu);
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
};

}  // namespace halvora::dcps
