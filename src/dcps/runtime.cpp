#include "dcps/runtime.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include "common/fnv.hpp"
#include "dcps/registry.hpp"
#include "discovery/sedp.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/fd.hpp"
#include "platform/thread.hpp"
#include "rtps/datagram.hpp"
#include "transport/shm_user.hpp"
#include "transport/tcp.hpp"
#include "transport/udp.hpp"

namespace halvora::dcps {

using common::Elapsed;
using discovery::DiscoveredParticipant;
using rtps::GuidPrefix;
using rtps::Locator;
using namespace std::chrono_literals;

namespace {

constexpr rtps::VendorId VENDOR = rtps::VENDOR_ID_HALVORA;
constexpr Elapsed RECV_TIMEOUT = 1s;
constexpr Elapsed IDLE_WAIT = 250ms;
// Builtin endpoints we announce: participant, publications and subscriptions announcers and
// detectors, participant message writer and reader.
constexpr std::uint32_t BUILTIN_ENDPOINTS = 0x00003C3F;
constexpr std::uint32_t BUILTIN_ENDPOINTS_SECURE = 0x0FFF3C3F;

}  // namespace

// ---- the scheduler ----------------------------------------------------------------------------

// Times the tick thread. At most one pending instant per event kind: raising an event earlier
// than the pending one moves it, later is a no-op, so wake-ups can never pile up.
class TickScheduler {
  public:
    enum class Event : std::uint8_t { Tick, Housekeep };

    void raise(Event e, Elapsed at) {
        {
            std::lock_guard lock(mu_);
            std::optional<Elapsed>& slot = e == Event::Tick ? tick_at_ : housekeep_at_;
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
            const Elapsed now = origin.elapsed();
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
            Elapsed until = now + IDLE_WAIT;
            if (tick_at_) until = std::min(until, *tick_at_);
            if (housekeep_at_) until = std::min(until, *housekeep_at_);
            cv_.wait_until(lock, origin.origin() + until);
        }
        return std::nullopt;
    }
    std::optional<Elapsed> pending(Event e) const {
        std::lock_guard lock(mu_);
        return e == Event::Tick ? tick_at_ : housekeep_at_;
    }

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::optional<Elapsed> tick_at_;
    std::optional<Elapsed> housekeep_at_;
    bool stopped_ = false;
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
    std::shared_ptr<transport::UdpTransport> user_udp;  // `user` when it is UDP
    std::vector<std::shared_ptr<transport::UdpTransport>> extra_user;
    Locator spdp_destination;

    std::atomic<bool> stop{false};
    std::atomic<bool> wake_pending{false};
    std::atomic<std::uint64_t> spdp_sent{0};
    std::atomic<std::uint64_t> ticks{0};
    std::atomic<std::size_t> running{0};

    std::mutex beacon_mu;
    std::optional<discovery::SpdpBeacon> beacon;
    mutable std::mutex participants_mu;
    discovery::DiscoveredParticipantsCache participants;
    mutable std::mutex sedp_mu;
    std::optional<discovery::SedpStack> sedp;
    // Discovery-server relay: the last SPDP message of each known participant.
    std::mutex raw_spdp_mu;
    std::map<GuidPrefix, common::Bytes> raw_spdp;
    // Serialises calls of the listener so that events arrive in order.
    std::mutex listener_mu;

    TickScheduler scheduler;
    // Tick state, owned by the tick thread.
    Elapsed next_spdp{0};
    std::uint32_t announcements = 0;

    std::mutex threads_mu;
    std::vector<platform::NamedThread> threads;

    Elapsed now() const { return origin.elapsed(); }
    Elapsed effective_spdp_period() const {
        // Announce well within our own lease, whatever the configured period.
        return std::min(config.spdp_period, config.lease_duration / 2);
    }

    // ---- sending ----
    void send_meta(const rtps::OutboundDatagram& d) {
        for (const Locator& l : *d.targets) {
            if (transport::is_sendable_kind(l.kind)) (void)meta->send(l, d.bytes);
        }
    }
    void send_meta_all(const std::vector<rtps::OutboundDatagram>& out) {
        for (const auto& d : out)
            send_meta(d);
    }
    void send_meta_to(const std::vector<Locator>& targets, common::ByteView bytes) {
        for (const Locator& l : targets) {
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
    void emit(const std::vector<DiscoveryEvent>& events) {
        if (!listener || events.empty()) return;
        std::lock_guard lock(listener_mu);
        for (const DiscoveryEvent& e : events)
            listener(e);
    }
    static void endpoint_events(const discovery::SedpEvents& ev, std::vector<DiscoveryEvent>& out) {
        for (const auto& p : ev.publications) {
            DiscoveryEvent e;
            e.kind = DiscoveryEvent::Kind::PublicationDiscovered;
            e.participant = p.endpoint_guid.prefix;
            e.endpoint = p.endpoint_guid;
            e.publication = p;
            out.push_back(std::move(e));
        }
        for (const auto& s : ev.subscriptions) {
            DiscoveryEvent e;
            e.kind = DiscoveryEvent::Kind::SubscriptionDiscovered;
            e.participant = s.endpoint_guid.prefix;
            e.endpoint = s.endpoint_guid;
            e.subscription = s;
            out.push_back(std::move(e));
        }
        for (const auto& g : ev.removed_publications) {
            DiscoveryEvent e;
            e.kind = DiscoveryEvent::Kind::PublicationRemoved;
            e.participant = g.prefix;
            e.endpoint = g;
            out.push_back(std::move(e));
        }
        for (const auto& g : ev.removed_subscriptions) {
            DiscoveryEvent e;
            e.kind = DiscoveryEvent::Kind::SubscriptionRemoved;
            e.participant = g.prefix;
            e.endpoint = g;
            out.push_back(std::move(e));
        }
    }

    // ---- discovery ----
    // Everything we keep about a participant goes: its endpoints, SEDP proxies, relay copy.
    void forget_participant(const GuidPrefix& p, bool already_removed_from_cache) {
        if (!already_removed_from_cache) {
            std::lock_guard lock(participants_mu);
            if (!participants.remove(p)) return;
        }
        discovery::SedpEvents ev;
        {
            std::lock_guard lock(sedp_mu);
            ev = sedp->remove_participant(p);
        }
        {
            std::lock_guard lock(raw_spdp_mu);
            raw_spdp.erase(p);
        }
        std::vector<DiscoveryEvent> events;
        endpoint_events(ev, events);
        DiscoveryEvent lost;
        lost.kind = DiscoveryEvent::Kind::ParticipantLost;
        lost.participant = p;
        events.push_back(std::move(lost));
        emit(events);
    }

    void handle_spdp_datagram(const common::SharedBytes& bytes, Elapsed at) {
        auto parsed = discovery::SpdpReader::parse_datagram(*bytes);
        if (!parsed) return;
        if (const auto* gone = std::get_if<discovery::ParticipantGone>(&*parsed)) {
            if (gone->guid_prefix != prefix) forget_participant(gone->guid_prefix, false);
            return;
        }
        auto* found = std::get_if<DiscoveredParticipant>(&*parsed);
        if (found == nullptr || found->guid_prefix == prefix) return;

        const std::vector<Locator> newcomer_targets = discovery::unicast_targets(found->data);
        discovery::DiscoveredParticipantsCache::Insert inserted;
        std::vector<Locator> others;
        {
            std::lock_guard lock(participants_mu);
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
            sedp->on_participant_discovered(*found, false);
            if (auto t = sedp->tick(at)) out = std::move(*t);
        }
        // Answer the newcomer at once, so that it need not wait for our next announcement.
        std::optional<common::Bytes> ours;
        {
            std::lock_guard lock(beacon_mu);
            if (auto b = beacon->serialize()) ours = std::move(*b);
        }
        if (ours) send_meta_to(newcomer_targets, *ours);
        send_meta_all(out);

        DiscoveryEvent e;
        e.kind = DiscoveryEvent::Kind::ParticipantDiscovered;
        e.participant = found->guid_prefix;
        e.vendor = found->vendor_id;
        emit({e});
    }

    void handle_metatraffic(const common::SharedBytes& bytes, Elapsed at) {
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
        send_meta_all(out);
        std::vector<DiscoveryEvent> events;
        endpoint_events(ev, events);
        emit(events);
    }

    void handle_user_datagram(const common::SharedBytes& bytes, Elapsed at) {
        auto parsed = rtps::decode_datagram(bytes);
        if (!parsed || parsed->guid_prefix == prefix) return;
        std::lock_guard lock(participants_mu);
        participants.refresh(parsed->guid_prefix, at);
    }

    // ---- tick ----
    void announce(Elapsed at) {
        std::optional<common::Bytes> message;
        {
            std::lock_guard lock(beacon_mu);
            if (auto b = beacon->serialize()) message = std::move(*b);
        }
        if (message) {
            if (!config.no_multicast) (void)mc_tx->send(spdp_destination, *message);
            for (const Locator& l : config.initial_peers)
                (void)mc_tx->send(l, *message);
            send_meta_to(participant_targets(), *message);
            spdp_sent.fetch_add(1, std::memory_order_relaxed);
        }
        if (announcements != UINT32_MAX) ++announcements;
        bool anyone;
        {
            std::lock_guard lock(participants_mu);
            anyone = participants.size() > 0;
        }
        const Elapsed period = announcements < config.initial_announce_count && !anyone
                                   ? Elapsed(config.initial_announce_period)
                                   : effective_spdp_period();
        next_spdp = at + period;
    }

    void run_tick_iteration() {
        const Elapsed at = now();
        if (at >= next_spdp) announce(at);
        std::vector<rtps::OutboundDatagram> out;
        {
            std::lock_guard lock(sedp_mu);
            if (auto t = sedp->tick(at)) out = std::move(*t);
        }
        send_meta_all(out);
        ticks.fetch_add(1, std::memory_order_relaxed);
    }

    // Expires participants whose lease ran out; returns when the next one may.
    std::optional<Elapsed> tick_housekeep(Elapsed at) {
        std::vector<GuidPrefix> gone;
        std::optional<Elapsed> next;
        {
            std::lock_guard lock(participants_mu);
            gone = participants.expire(at);
            next = participants.next_expiry();
        }
        for (const GuidPrefix& p : gone)
            forget_participant(p, true);
        return next;
    }

    // ---- thread bodies ----
    void spdp_multicast_loop() {
        apply_thread_tuning("recv-spdp-mc", config.recv_rt_priority, config.recv_cpu_affinity);
        while (!stop.load()) {
            auto r = spdp_mc->recv();
            if (!r) continue;
            handle_spdp_datagram(r->data, now());
        }
    }
    void metatraffic_loop() {
        apply_thread_tuning("recv-meta", config.recv_rt_priority, config.recv_cpu_affinity);
        while (!stop.load()) {
            const Elapsed at = now();
            auto r = meta->recv();
            if (!r) continue;
            handle_metatraffic(r->data, at);
        }
    }
    void user_loop(std::shared_ptr<transport::Transport> t) {
        apply_thread_tuning("recv-user", config.recv_rt_priority, config.recv_cpu_affinity);
        while (!stop.load()) {
            const Elapsed at = now();
            auto r = t->recv();
            if (!r) continue;
            handle_user_datagram(r->data, at);
            raise_tick_wake();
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
                run_tick_iteration();
                if (stop.load()) return;
                const Elapsed at = now();
                // No user endpoints yet: the tick only serves discovery.
                const Elapsed next = std::max(at, std::min(at + IDLE_WAIT, next_spdp));
                scheduler.raise(TickScheduler::Event::Tick, next);
            }
            if (due->housekeep) {
                const Elapsed at = now();
                auto next = tick_housekeep(at);
                scheduler.raise(TickScheduler::Event::Housekeep,
                                next ? std::max(*next, at) : at + IDLE_WAIT);
            }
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
        if (wake_pending.exchange(true)) return;
        const Elapsed at = now();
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
        for (const auto& t : {spdp_mc, meta, user_udp})
            if (t) t->close_receive();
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
        user_udp.reset();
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

// ---- helpers ----------------------------------------------------------------------------------

std::optional<std::uint16_t> spdp_multicast_port(std::uint32_t domain_id) {
    const std::uint64_t port = 7400 + 250ull * domain_id;
    if (port >= 65536) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

std::optional<std::uint16_t> metatraffic_unicast_port(std::uint32_t domain_id,
                                                      std::uint32_t participant_index) {
    const std::uint64_t port = 7410 + 250ull * domain_id + 2ull * participant_index;
    if (port >= 65536) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

Locator announce_locator(const Locator& locator, const Ipv4& interface_addr) {
    const bool v4 = locator.kind == rtps::LocatorKind::UdpV4 || locator.kind == rtps::LocatorKind::Tcpv4;
    const bool v6 = locator.kind == rtps::LocatorKind::UdpV6 || locator.kind == rtps::LocatorKind::Tcpv6;
    const std::array<std::uint8_t, 16> zero{};
    if (v4) {
        Ipv4 ip{};
        std::memcpy(ip.data(), locator.address.data() + 12, 4);
        if (ip != Ipv4{}) return locator;
        Ipv4 chosen = interface_addr;
        if (chosen == Ipv4{}) {
            chosen = {127, 0, 0, 1};
            // The address the host would send from: connect a UDP socket (nothing is sent).
            platform::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            sockaddr_in probe{};
            probe.sin_family = AF_INET;
            probe.sin_port = htons(7);
            ::inet_pton(AF_INET, "192.0.2.1", &probe.sin_addr);
            if (s && ::connect(s.get(), reinterpret_cast<sockaddr*>(&probe), sizeof probe) == 0) {
                sockaddr_in local{};
                socklen_t len = sizeof local;
                if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
                    local.sin_addr.s_addr != 0) {
                    std::memcpy(chosen.data(), &local.sin_addr, 4);
                }
            }
        }
        Locator out = locator;
        std::memcpy(out.address.data() + 12, chosen.data(), 4);
        return out;
    }
    if (v6 && locator.address == zero) {
        Locator out = locator;
        out.address[15] = 1;
        return out;
    }
    return locator;
}

Result<std::shared_ptr<transport::Transport>, DdsError> select_user_transport(
    UserTransportKind kind, const GuidPrefix& guid_prefix, std::uint32_t domain_id,
    const Ipv4& interface_addr) {
    switch (kind) {
        case UserTransportKind::UdpV4: {
            auto t = transport::UdpTransport::bind_v4(interface_addr, 0);
            if (!t) return unexpected(DdsError::transport("user unicast bind (UDPv4)"));
            if (!transport::UdpTransport::with_timeout(**t, RECV_TIMEOUT)) {
                return unexpected(DdsError::transport("user unicast set_timeout (UDPv4)"));
            }
            return std::shared_ptr<transport::Transport>(*t);
        }
        case UserTransportKind::UdpV6: {
            auto t = transport::UdpTransport::bind_v6_with_config(
                {}, 0, transport::UdpTransportConfig::from_env());
            if (!t) return unexpected(DdsError::transport("user unicast bind (UDPv6)"));
            if (!transport::UdpTransport::with_timeout(**t, RECV_TIMEOUT)) {
                return unexpected(DdsError::transport("user unicast set_timeout (UDPv6)"));
            }
            return std::shared_ptr<transport::Transport>(*t);
        }
        case UserTransportKind::TcpV4:
        case UserTransportKind::TcpV6: {
            const bool v4 = kind == UserTransportKind::TcpV4;
            std::array<std::uint8_t, 16> any6{};
            auto t = v4 ? transport::TcpTransport::bind_v4(interface_addr, 0)
                        : transport::TcpTransport::bind_v6(any6, 0);
            const char* label = v4 ? "TCPv4" : "TCPv6";
            if (!t) return unexpected(DdsError::transport(std::string("user tcp bind (") + label + ")"));
            // The listener thread "hlvr-tcp-accept" belongs to the transport, which joins it when
            // it is closed or dropped.
            if (!(*t)->start_accepting()) {
                return unexpected(DdsError::transport("spawn hlvr-tcp-accept thread"));
            }
            return std::shared_ptr<transport::Transport>(*t);
        }
        case UserTransportKind::Shm: {
            auto t = transport::ShmUserTransport::create(
                transport::ShmUserTransport::identifier(guid_prefix.bytes, domain_id),
                transport::ShmUserTransport::default_config());
            if (!t) return unexpected(DdsError::transport("user shm: " + t.error().message));
            return std::shared_ptr<transport::Transport>(*t);
        }
    }
    return unexpected(DdsError::unsupported(std::string("user transport ") +
                                            std::string(to_text(kind)) +
                                            " is not available in this build"));
}

void apply_thread_tuning(const std::string& label, std::optional<std::int32_t> rt_priority,
                         const std::optional<std::vector<std::size_t>>& cpus) {
    if (rt_priority) {
        sched_param p{};
        p.sched_priority = *rt_priority;
        const int rc = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &p);
        if (rc != 0) {
            std::fprintf(stderr,
                         "hlvr[%s]: pthread_setschedparam SCHED_FIFO %d failed (rc=%d). Need "
                         "CAP_SYS_NICE or RLIMIT_RTPRIO.\n",
                         label.c_str(), *rt_priority, rc);
        }
    }
    if (cpus) {
        cpu_set_t set;
        CPU_ZERO(&set);
        std::string list = "[";
        for (std::size_t i = 0; i < cpus->size(); ++i) {
            if ((*cpus)[i] < 1024) CPU_SET((*cpus)[i], &set);
            list += (i ? ", " : "") + std::to_string((*cpus)[i]);
        }
        list += "]";
        if (::sched_setaffinity(0, sizeof set, &set) != 0) {
            std::fprintf(stderr, "hlvr[%s]: sched_setaffinity(%s) failed.\n", label.c_str(),
                         list.c_str());
        }
    }
}

GuidPrefix make_guid_prefix() {
    static std::atomic<std::uint32_t> sequence{0};
    GuidPrefix p;
    p.bytes[0] = VENDOR.bytes[0];
    p.bytes[1] = VENDOR.bytes[1];
    // Host identity: the machine id where there is one, else the host name.
    std::string host;
    if (std::ifstream id("/etc/machine-id"); id) std::getline(id, host);
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0) host += name;
    const std::uint64_t h = common::fnv1a64(common::as_bytes(host));
    for (int i = 0; i < 4; ++i)
        p.bytes[static_cast<std::size_t>(2 + i)] = static_cast<std::uint8_t>(h >> (8 * i));
    const auto pid = static_cast<std::uint32_t>(::getpid());
    for (int i = 0; i < 4; ++i)
        p.bytes[static_cast<std::size_t>(6 + i)] = static_cast<std::uint8_t>(pid >> (8 * (3 - i)));
    // A restarted process may get the same pid: the start time tells the two apart, so peers
    // never mistake the new participant's samples for the old one's.
    const std::uint64_t t = platform::wall_clock_unix_nanos();
    const std::uint32_t mix = static_cast<std::uint32_t>(t ^ (t >> 32)) * 2654435761u +
                              sequence.fetch_add(1) * 40503u;
    p.bytes[10] = static_cast<std::uint8_t>(mix >> 8);
    p.bytes[11] = static_cast<std::uint8_t>(mix);
    return p;
}

// ---- start and stop ---------------------------------------------------------------------------

Result<std::shared_ptr<DcpsRuntime>, DdsError> DcpsRuntime::start(std::uint32_t domain_id,
                                                                  const GuidPrefix& guid_prefix,
                                                                  RuntimeConfig config,
                                                                  DiscoveryListener listener) {
    auto core = std::make_shared<RuntimeCore>();
    if (auto peers = platform::env_var("HALVORA_PEERS")) {
        for (const Locator& l : parse_peers(*peers, domain_id, max_peer_participants_from_env()))
            config.initial_peers.push_back(l);
    }
    const auto mc_port = spdp_multicast_port(domain_id);
    if (!mc_port) {
        return unexpected(DdsError::bad_parameter("domain_id too large for SPDP port mapping"));
    }
    if (!config.multicast_allowlist.empty() &&
        std::find(config.multicast_allowlist.begin(), config.multicast_allowlist.end(),
                  config.spdp_multicast_group) == config.multicast_allowlist.end()) {
        return unexpected(
            DdsError::bad_parameter("spdp_multicast_group is not in multicast_allowlist"));
    }

    if (!config.no_multicast) {
        auto mc = transport::UdpTransport::bind_multicast_v4(config.spdp_multicast_group, *mc_port,
                                                             config.interface_addr);
        if (!mc) return unexpected(DdsError::transport("spdp multicast bind"));
        if (!transport::UdpTransport::with_timeout(**mc, RECV_TIMEOUT)) {
            return unexpected(DdsError::transport("spdp multicast set_timeout"));
        }
        core->spdp_mc = *mc;
    }

    for (std::uint32_t p = 0; p < 120 && !core->meta; ++p) {
        const auto port = metatraffic_unicast_port(domain_id, p);
        if (!port) break;
        auto m = transport::UdpTransport::bind_v4(config.interface_addr, *port);
        if (m) core->meta = *m;
    }
    if (!core->meta) {
        auto m = transport::UdpTransport::bind_v4(config.interface_addr, 0);
        if (!m) return unexpected(DdsError::transport("spdp unicast bind"));
        core->meta = *m;
    }
    if (!transport::UdpTransport::with_timeout(*core->meta, RECV_TIMEOUT)) {
        return unexpected(DdsError::transport("spdp unicast set_timeout"));
    }

    if (!config.user_transports.empty()) {
        return unexpected(DdsError::unsupported("layered user transport is not available in this build"));
    }
    UserTransportKind kind = UserTransportKind::UdpV4;
    if (config.user_transport) {
        kind = *config.user_transport;
    } else if (auto v = platform::env_var("HALVORA_USER_TRANSPORT")) {
        kind = parse_user_transport_kind(*v).value_or(UserTransportKind::UdpV4);
    }
    auto user = select_user_transport(kind, guid_prefix, domain_id, config.interface_addr);
    if (!user) return unexpected(user.error());
    core->user = *user;
    core->user_udp = std::dynamic_pointer_cast<transport::UdpTransport>(core->user);

    auto tx = transport::UdpTransport::bind_v4(config.interface_addr, 0);
    if (!tx) return unexpected(DdsError::transport("spdp mc-tx bind"));
    core->mc_tx = *tx;

    core->domain_id = domain_id;
    core->prefix = guid_prefix;
    core->spdp_destination = Locator::udpv4(config.spdp_multicast_group, *mc_port);

    rtps::ParticipantBuiltinTopicData& pd = core->participant;
    pd.participant_guid = rtps::Guid{guid_prefix, rtps::ENTITYID_PARTICIPANT};
    pd.protocol_version = rtps::PROTOCOL_VERSION_2_5;
    pd.vendor_id = VENDOR;
    pd.domain_id = domain_id;
    pd.user_data = config.user_data;
    pd.lease_duration = discovery::to_wire_duration(config.lease_duration);
    pd.builtin_endpoint_set = config.security_enabled ? BUILTIN_ENDPOINTS_SECURE : BUILTIN_ENDPOINTS;
    pd.default_unicast_locator = announce_locator(core->user->local_locator(), config.interface_addr);
    pd.metatraffic_unicast_locator = announce_locator(core->meta->local_locator(), config.interface_addr);
    if (!config.no_multicast) pd.metatraffic_multicast_locator = core->spdp_destination;

    core->beacon.emplace(pd, VENDOR);
    auto sedp = discovery::SedpStack::create(guid_prefix, VENDOR);
    if (!sedp) return unexpected(DdsError{DdsError::Kind::WireError, sedp.error().message()});
    core->sedp.emplace(std::move(*sedp));
    core->participants = discovery::DiscoveredParticipantsCache(config.max_participants);
    core->listener = std::move(listener);
    core->config = std::move(config);

    InProcessRegistry::instance().add(core, domain_id, ipv4_key(core->config.spdp_multicast_group));

    auto runtime = std::shared_ptr<DcpsRuntime>(new DcpsRuntime(core));
    // From here on a failure stops and joins what already runs (the handle's destructor).
    RuntimeCore* c = core.get();
    if (c->spdp_mc) {
        if (auto r = c->spawn("hlvr-recv-spdp-mc", [c] { c->spdp_multicast_loop(); }); !r) {
            return unexpected(r.error());
        }
    }
    if (auto r = c->spawn("hlvr-recv-meta", [c] { c->metatraffic_loop(); }); !r) {
        return unexpected(r.error());
    }
    if (auto r = c->spawn("hlvr-recv-user", [c, t = c->user] { c->user_loop(t); }); !r) {
        return unexpected(r.error());
    }
    const std::uint32_t user_port = c->user->local_locator().port;
    for (std::size_t i = 1; i <= c->config.extra_recv_threads; ++i) {
        auto extra = transport::UdpTransport::bind_v4_reuse(
            {0, 0, 0, 0}, user_port <= 65535 ? static_cast<std::uint16_t>(user_port) : 0);
        if (!extra) break;
        if (!transport::UdpTransport::with_timeout(**extra, RECV_TIMEOUT)) {
            return unexpected(DdsError::transport("extra-recv set_timeout failed"));
        }
        c->extra_user.push_back(*extra);
        const std::string name = "hlvr-recv-user-" + std::to_string(i);
        if (auto r = c->spawn(name, [c, t = *extra] { c->user_loop(t); }); !r) {
            return unexpected(r.error());
        }
    }
    if (!c->config.external_tick) {
        if (c->config.scheduler_tick) {
            if (auto r = c->spawn("hlvr-tick-sched", [c] { c->scheduler_loop(); }); !r) {
                return unexpected(r.error());
            }
        } else if (auto r = c->spawn("hlvr-tick", [c] { c->fixed_tick_loop(); }); !r) {
            return unexpected(r.error());
        }
    }
    return runtime;
}

DcpsRuntime::~DcpsRuntime() { shutdown(); }

void DcpsRuntime::shutdown() {
    if (core_->stop.load()) return;
    core_->send_dispose();
    core_->stop_and_join();
}

void DcpsRuntime::raise_tick_wake() { core_->raise_tick_wake(); }

const rtps::ParticipantBuiltinTopicData& DcpsRuntime::participant() const {
    return core_->participant;
}

std::uint32_t DcpsRuntime::domain_id() const { return core_->domain_id; }

std::vector<DiscoveredParticipant> DcpsRuntime::participants() const {
    std::vector<DiscoveredParticipant> out;
    std::lock_guard lock(core_->participants_mu);
    for (const auto& [p, known] : core_->participants.entries())
        out.push_back(known.participant);
    return out;
}

std::vector<rtps::PublicationBuiltinTopicData> DcpsRuntime::publications() const {
    std::vector<rtps::PublicationBuiltinTopicData> out;
    std::lock_guard lock(core_->sedp_mu);
    for (const auto& [g, p] : core_->sedp->cache().publications())
        out.push_back(p.data);
    return out;
}

std::vector<rtps::SubscriptionBuiltinTopicData> DcpsRuntime::subscriptions() const {
    std::vector<rtps::SubscriptionBuiltinTopicData> out;
    std::lock_guard lock(core_->sedp_mu);
    for (const auto& [g, s] : core_->sedp->cache().subscriptions())
        out.push_back(s.data);
    return out;
}

std::uint64_t DcpsRuntime::spdp_announcements_sent() const { return core_->spdp_sent.load(); }
std::uint64_t DcpsRuntime::tick_iterations() const { return core_->ticks.load(); }
std::size_t DcpsRuntime::running_threads() const { return core_->running.load(); }

}  // namespace halvora::dcps
