#pragma once
// The runtime's shared state (RuntimeCore), shared by the files of the runtime; not a public
// header (the rest of the program uses dcps/runtime.hpp). What each file holds:
//   runtime.cpp               start-up and the participant's public queries
//   runtime_threads.cpp       receive loops, the tick and its scheduling, in-process delivery,
//                             metatraffic sends, stop and join
//   runtime_discovery.cpp     SPDP and SEDP handling, forgetting participants, events
//   runtime_builtin.cpp       builtin-topic samples from discovery
//   runtime_liveliness.cpp    writer liveliness (WLP)
//   type_support.cpp          type lookup and endpoint types
//   dds_security_endpoints.cpp the secure builtin endpoints
//   user_*.cpp                user writers and readers (registration, matching, write and
//                             receive paths), with the pure matching rules in matching.cpp
//
// ---- lock order -------------------------------------------------------------------------------
// Locks are taken in this order, top to bottom; a thread holding one takes only locks further
// down, and never two of the same line (the "each alone" groups: at most one of them at a time):
//   0 listener_mu        the application's discovery listener runs under it and may do what
//                        the application may (write, register, ...): nothing else is held
//                        when it is taken
//   1 matching_mu        one matching or unmatching pass at a time
//   2 a slot's `mu`      one user writer or reader (UserWriterSlot/UserReaderSlot), one at a time
//   3 each alone:        participants_mu, sedp_mu, wlp_mu, types.mu, ignore_mu, beacon_mu,
//                        raw_spdp_mu, threads_mu, and secure->delivery_mu (then secure->mu)
//   4 writers_mu, readers_mu   the endpoint tables, only to insert, erase or copy a snapshot
//   5 a writer slot's `send_mu`  keeps that writer's datagrams in order on the wire
//   6 inproc_mu, then the leaves: the in-process registry's, an inbox's, a sample channel's, the
//     scheduler's, the same-host tracker's, the builtin sinks', the telemetry sink's and a
//     transport's own locks
// Nothing is sent on a socket, nor pushed into another runtime's inbox, under a lock of lines
// 1 to 4: datagrams are collected under the lock and sent once it is released. Of the
// runtime's locks only a writer's `send_mu` (line 5) is held across sends, so that a writer's
// datagrams leave in the order they were built; secure->delivery_mu is held while volatile
// secure messages are handed to the security stack, in order, and the sends follow it.
// Sample listeners are called with no runtime lock held.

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
#include "dcps/dds_security_endpoints_internal.hpp"
#include "dcps/endpoint_slots_internal.hpp"
#include "dcps/ignore_filter.hpp"
#include "dcps/inproc.hpp"
#include "dcps/registry.hpp"
#include "dcps/runtime.hpp"
#include "dcps/same_host.hpp"
#include "dcps/tick_scheduler_internal.hpp"
#include "dcps/type_support.hpp"
#include "dcps/user_endpoints.hpp"
#include "discovery/sedp.hpp"
#include "discovery/wlp.hpp"
#include "platform/clock.hpp"
#include "platform/thread.hpp"
#include "rtps/datagram.hpp"
#include "telemetry/protocol_metrics.hpp"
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
// How late a quiet tick may serve a deadline so that others close behind it share the round.
inline constexpr Duration TIMER_SLACK = 10ms;
// Builtin endpoints we announce: participant, publications and subscriptions announcers and
// detectors, participant message writer and reader, type lookup request and reply writers and
// readers. The secure ones come with an installed security stack
// (dds_security::announced_builtin_endpoints).
inline constexpr std::uint32_t BUILTIN_ENDPOINTS = 0x0000FC3F;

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

    std::mutex beacon_mu;  // lock order 3 (see the top of this file), alone
    std::optional<discovery::SpdpBeacon> beacon;
    // The RTPS counters of the runtime's registry (RuntimeConfig::metrics, else the
    // process-wide one), handed to every writer it creates. Set before any thread starts.
    telemetry::RtpsMetrics writer_metrics;
    mutable std::mutex participants_mu;  // lock order 3, alone
    discovery::DiscoveredParticipantsCache participants;
    mutable std::mutex sedp_mu;  // lock order 3, alone
    std::optional<discovery::SedpStack> sedp;
    // Writer liveliness: the participant-message endpoints, their pulses and what the peers
    // pulse (runtime_liveliness.cpp).
    std::mutex wlp_mu;  // lock order 3, alone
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
    std::mutex raw_spdp_mu;  // lock order 3, alone; what it relays is sent after it
    std::map<GuidPrefix, common::SharedBytes> raw_spdp;  // under raw_spdp_mu
    // Serialises calls of the listener so that events arrive in order. Lock order 0: the
    // listener may call into the runtime, so it is taken with no runtime lock held.
    std::mutex listener_mu;

    // What the application ignores (none installed: nothing).
    mutable std::mutex ignore_mu;  // lock order 3, alone
    std::shared_ptr<IgnoreFilter> ignore;
    std::shared_ptr<IgnoreFilter> ignore_filter() const;
    bool ignored_remote(const rtps::Guid& endpoint, const std::string& topic,
                        bool publication) const;

    // Runtimes of this process (same domain and SPDP group): what we send to one of their
    // locators goes into their inbox, no socket involved (see inproc.hpp).
    InprocInbox inbox;
    struct InprocPeer {
        std::optional<Locator> meta, user;
        std::weak_ptr<RuntimeCore> core;
    };
    // Lock order 6: under it only the registry's lock and an inbox's.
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

    std::mutex threads_mu;  // lock order 3, alone
    std::vector<platform::NamedThread> threads;

    // User endpoints. The tables' locks (lock order 4) are taken only to insert, erase or copy
    // a snapshot; a slot's own lock (order 2) guards the endpoint.
    std::atomic<std::uint32_t> next_entity{1};
    mutable std::shared_mutex writers_mu;  // lock order 4
    std::map<rtps::EntityId, std::shared_ptr<UserWriterSlot>> writers;
    mutable std::shared_mutex readers_mu;  // lock order 4
    std::map<rtps::EntityId, std::shared_ptr<UserReaderSlot>> readers;
    // Matching and unmatching run one at a time, so that a remote endpoint removed while a
    // match is being made can never leave a proxy behind. Lock order 1: under it a slot's
    // lock, the discovery locks of order 3 and the tables; nothing is sent under it.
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
    // Whether the announced types allow a match; when the remote type is still unknown, the
    // type lookup requests that ask for it are appended to `lookups` (Wait), for the caller to
    // send once it released matching_mu.
    TypeVerdict judge_types(const std::optional<common::Bytes>& writer_info,
                            const std::optional<common::Bytes>& reader_info,
                            const GuidPrefix& remote, bool remote_is_writer,
                            std::vector<rtps::OutboundDatagram>& lookups);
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
    // Matching passes, matching_mu held: type lookup requests they need go into `lookups`.
    void match_writer(const std::shared_ptr<UserWriterSlot>& slot,
                      std::vector<rtps::OutboundDatagram>& lookups);
    void match_reader(const std::shared_ptr<UserReaderSlot>& slot,
                      std::vector<rtps::OutboundDatagram>& lookups);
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
    // Under `writer`'s send_mu when a writer is given (its same-host routes are read).
    void send_user(const rtps::OutboundDatagram& d, const UserWriterSlot* writer = nullptr);
    // Sends what a writer produced under its lock, in order with the rest of its output: takes
    // the slot's send_mu, releases `lock` (the slot's `mu`, held) and sends `out`, which is
    // left empty; `lock` stays released.
    void send_writer_output(UserWriterSlot& slot, std::unique_lock<std::mutex>& lock,
                            std::vector<rtps::OutboundDatagram>& out);
    bool send_same_host(const UserWriterSlot& writer, const Locator& target,
                        common::ByteView bytes);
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
    void refresh_inproc_peers_locked();
    std::vector<InprocPeer> inproc_snapshot();
    // The in-process runtime that owns `l` (as its metatraffic or its user locator), if any.
    // On every send: no copy, and two atomic loads when the runtime is alone in the process.
    std::shared_ptr<RuntimeCore> inproc_peer_at(const Locator& l, InprocInbox::Kind kind);
    // Hands `bytes` to the peer owning `l`; false when no runtime of this process owns it.
    bool send_inproc(const Locator& l, InprocInbox::Kind kind, common::ByteView bytes);
    void inproc_loop();

    // ---- sending ----
    void send_meta(const rtps::OutboundDatagram& d);
    void send_meta_all(const std::vector<rtps::OutboundDatagram>& out);
    void send_meta_to(const std::vector<Locator>& targets, common::ByteView bytes);
    std::vector<Locator> participant_targets() const;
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

    void emit(const std::vector<DiscoveryEvent>& events);
    static void endpoint_events(const discovery::SedpEvents& ev, std::vector<DiscoveryEvent>& out);

    // ---- discovery ----
    // Everything we keep about a participant goes: its endpoints, SEDP proxies, relay copy.
    void forget_participant(const GuidPrefix& p, bool already_removed_from_cache,
                            bool disposed = false);

    void handle_spdp_datagram(const common::SharedBytes& bytes, Instant at);

    void handle_metatraffic(const common::SharedBytes& bytes, Instant at);

    void handle_user_datagram(const common::SharedBytes& bytes, Instant at);

    // ---- tick ----
    void announce(Instant at);

    void run_tick_iteration();

    // Expires participants whose lease ran out; returns when the next one may.
    std::optional<Instant> tick_housekeep(Instant at);

    // ---- thread bodies ----
    void spdp_multicast_loop();
    void metatraffic_loop();
    void user_loop(std::shared_ptr<transport::Transport> t);
    void scheduler_loop();
    // With user endpoints the tick keeps their heartbeats, acknowledgements and repairs going
    // every period while anything moves (`busy`: a datagram or a write since the last round);
    // once nothing has for a round and nothing is due within the period, it sleeps until the
    // first deadline (a heartbeat, a liveliness pulse), at most IDLE_WAIT, and the next
    // datagram or write brings the period back. Without user endpoints it only serves
    // discovery.
    Instant next_tick(Instant at, bool busy);
    // Called for every datagram and every write: a tick asleep past its period comes back
    // within one period (not at once: the tick is not woken for every datagram).
    void note_activity();

    void fixed_tick_loop();

    void raise_tick_wake();

    [[nodiscard]] Result<void, DdsError> spawn(const std::string& name, std::function<void()> body);

    void stop_and_join();

    void send_dispose();
};

}  // namespace halvora::dcps
