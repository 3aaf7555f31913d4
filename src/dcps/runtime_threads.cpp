// The runtime's threads: the receive loops (SPDP multicast, metatraffic, user, in-process), the
// tick and its scheduling, housekeeping, the metatraffic sends and in-process delivery, and how
// the threads are started, stopped and joined.

#include "dcps/runtime_core_internal.hpp"

namespace halvora::dcps {

void RuntimeCore::refresh_inproc_peers_locked() {
    const std::uint64_t gen = InProcessRegistry::instance().generation();
    if (gen == inproc_generation.load()) return;
    inproc_peers.clear();
    for (const auto& peer :
         InProcessRegistry::instance().peers(domain_id, ipv4_key(config.spdp_multicast_group))) {
        if (peer.get() == this || peer->stop.load()) continue;
        inproc_peers.push_back(InprocPeer{peer->participant.metatraffic_unicast_locator,
                                          peer->participant.default_unicast_locator, peer});
    }
    any_inproc_peer.store(!inproc_peers.empty());
    inproc_generation.store(gen);
}

std::vector<RuntimeCore::InprocPeer> RuntimeCore::inproc_snapshot() {
    std::lock_guard lock(inproc_mu);
    refresh_inproc_peers_locked();
    return inproc_peers;
}

std::shared_ptr<RuntimeCore> RuntimeCore::inproc_peer_at(const Locator& l, InprocInbox::Kind kind) {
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

bool RuntimeCore::send_inproc(const Locator& l, InprocInbox::Kind kind, common::ByteView bytes) {
    auto peer = inproc_peer_at(l, kind);
    if (!peer) return false;
    peer->inbox.push(kind, common::share_copy(bytes));
    return true;
}

void RuntimeCore::inproc_loop() {
    while (auto item = inbox.pop()) {
        if (stop.load()) return;
        if (item->kind == InprocInbox::Kind::Metatraffic) {
            handle_metatraffic(item->bytes, now());
        } else {
            handle_user_datagram(item->bytes, now());
        }
    }
}

void RuntimeCore::send_meta(const rtps::OutboundDatagram& d) {
    for (const Locator& l : *d.targets) {
        if (send_inproc(l, InprocInbox::Kind::Metatraffic, d.bytes)) continue;
        if (transport::is_sendable_kind(l.kind)) (void)meta->send(l, d.bytes);
    }
}

void RuntimeCore::send_meta_all(const std::vector<rtps::OutboundDatagram>& out) {
    for (const auto& d : out)
        send_meta(d);
}

void RuntimeCore::send_meta_to(const std::vector<Locator>& targets, common::ByteView bytes) {
    for (const Locator& l : targets) {
        if (send_inproc(l, InprocInbox::Kind::Metatraffic, bytes)) continue;
        if (transport::is_sendable_kind(l.kind)) (void)meta->send(l, bytes);
    }
}

void RuntimeCore::handle_user_datagram(const common::SharedBytes& bytes, Instant at) {
    note_activity();
    handle_user_message(bytes, at);
}

void RuntimeCore::run_tick_iteration() {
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

std::optional<Instant> RuntimeCore::tick_housekeep(Instant at) {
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

void RuntimeCore::spdp_multicast_loop() {
    apply_thread_tuning("recv-spdp-mc", config.recv_rt_priority, config.recv_cpu_affinity);
    while (!stop.load()) {
        auto r = spdp_mc->recv();
        if (!r) continue;
        note_activity();
        handle_spdp_datagram(r->data, now());
    }
}

void RuntimeCore::metatraffic_loop() {
    apply_thread_tuning("recv-meta", config.recv_rt_priority, config.recv_cpu_affinity);
    while (!stop.load()) {
        auto r = meta->recv();
        if (!r) continue;
        // The arrival time: taken before a receive that may wait a second, it would age
        // every lease this message refreshes.
        handle_metatraffic(r->data, now());
    }
}

void RuntimeCore::user_loop(std::shared_ptr<transport::Transport> t) {
    apply_thread_tuning("recv-user", config.recv_rt_priority, config.recv_cpu_affinity);
    while (!stop.load()) {
        auto r = t->recv();
        if (!r) continue;
        // Acknowledgements and repairs leave from here; the tick is not woken for every
        // datagram (two thread switches per message would halve what a reader takes in).
        handle_user_datagram(r->data, now());
    }
}

void RuntimeCore::scheduler_loop() {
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

Instant RuntimeCore::next_tick(Instant at, bool busy) {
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

void RuntimeCore::note_activity() {
    activity.store(true);
    if (tick_idle.load() && tick_idle.exchange(false)) {
        scheduler.raise(TickScheduler::Event::Tick, now() + Duration(config.tick_period));
    }
}

void RuntimeCore::fixed_tick_loop() {
    apply_thread_tuning("tick", config.tick_rt_priority, config.tick_cpu_affinity);
    while (!stop.load()) {
        run_tick_iteration();
        tick_housekeep(now());
        // Waiting on the scheduler rather than sleeping lets shutdown end the wait.
        scheduler.raise(TickScheduler::Event::Tick, now() + config.tick_period);
        if (!scheduler.wait(origin)) return;
    }
}

void RuntimeCore::raise_tick_wake() {
    activity.store(true);
    if (wake_pending.exchange(true)) return;
    const Instant at = now();
    scheduler.raise(TickScheduler::Event::Tick, at);
    scheduler.raise(TickScheduler::Event::Housekeep, at);
}

Result<void, DdsError> RuntimeCore::spawn(const std::string& name, std::function<void()> body) {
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

void RuntimeCore::stop_and_join() {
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
        std::lock_guard sending(w->send_mu);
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
}  // namespace halvora::dcps
