// The receive path of user endpoints (DATA, HEARTBEAT, ACKNACK, ... to the readers and writers
// they address), their housekeeping (lifespan, deadlines, liveliness) and their share of the tick.

#include "dcps/phase_timing.hpp"
#include "dcps/user_endpoints_internal.hpp"
#include "rtps/receive_dispatcher.hpp"

namespace halvora::dcps {

// ---- the receive path -------------------------------------------------------------------------

bool UserReaderSlot::tbf_should_deliver(const rtps::KeyHash& key, Instant now) {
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
        std::erase_if(tbf_last,
                      [&](const auto& e) { return now.saturating_since(e.second) >= separation; });
        if (tbf_last.size() >= TBF_MAX_INSTANCES) tbf_last.erase(tbf_last.begin());
    }
    tbf_last.emplace(key, now);
    return true;
}

namespace {

// Turns what a reader delivered into samples for its application, appended to `to`.
void deliver(UserReaderSlot& r, std::vector<rtps::DeliveredSample>& samples, Instant at,
             std::vector<UserSample>& to) {
    for (rtps::DeliveredSample& s : samples) {
        UserSample u;
        u.writer = s.writer_guid;
        u.sequence_number = s.sequence_number;
        u.source_timestamp = s.source_timestamp;
        if (auto it = r.ownership.find(s.writer_guid); it != r.ownership.end()) {
            u.ownership_strength = it->second;
        }
        const common::ByteView payload = s.payload.view();
        if (s.kind == rtps::ChangeKind::Alive) {
            if (!r.tbf_should_deliver(s.key_hash.value_or(rtps::KeyHash{}), at)) {
                ++r.filtered;
                continue;
            }
            if (!known_encapsulation(payload)) continue;
            u.payload = s.payload.buffer();
            u.body_begin = s.payload.offset() + 4;
            u.body_end = s.payload.offset() + s.payload.size();
            // The options' two low bits count padding after the body.
            const std::size_t pad = payload[3] & 3u;
            if (pad <= u.body_end - u.body_begin) u.body_end -= pad;
            u.xcdr2 = payload[1] >= 6;
            u.big_endian = payload[1] % 2 == 0;
            u.key_hash = s.key_hash;
        } else {
            u.kind = UserSample::Kind::Lifecycle;
            u.change_kind = s.kind;
            rtps::KeyHash k{};
            if (s.key_hash) {
                k = *s.key_hash;
            } else {
                std::copy_n(payload.begin(), std::min<std::size_t>(16, payload.size()), k.begin());
            }
            u.key_hash = k;
        }
        r.last_receive = at;
        r.alive = true;
        ++r.received;
        to.push_back(std::move(u));
    }
    samples.clear();
}

struct UserRouting final : rtps::SubmessageHandler {
    RuntimeCore& core;
    Instant at;
    std::vector<rtps::OutboundDatagram> out;
    std::vector<rtps::DeliveredSample> delivered;

    // What the readers delivered from this datagram, handed over once it is read: one
    // wake-up of each consumer per datagram rather than per sample.
    std::vector<std::pair<std::shared_ptr<UserReaderSlot>, std::vector<UserSample>>> ready;

    UserRouting(RuntimeCore& c, Instant a) : core(c), at(a) {}

    std::vector<UserSample>& ready_for(const std::shared_ptr<UserReaderSlot>& r) {
        for (auto& [slot, samples] : ready)
            if (slot == r) return samples;
        return ready.emplace_back(r, std::vector<UserSample>{}).second;
    }
    void hand_over() {
        for (auto& [slot, samples] : ready) {
            if (slot->config.listener) {
                for (UserSample& u : samples)
                    slot->config.listener(std::move(u));
                samples.clear();
            } else {
                slot->channel->push_all(samples);
            }
        }
    }

    std::vector<std::shared_ptr<UserReaderSlot>> readers_for(const rtps::EntityId& reader_id) {
        if (reader_id == rtps::ENTITYID_UNKNOWN) return core.reader_snapshot();
        if (auto r = core.reader_slot(reader_id)) return {r};
        return {};
    }
    template <class F>
    void each_reader(const rtps::EntityId& reader_id, F&& f) {
        for (const auto& r : readers_for(reader_id)) {
            std::lock_guard lock(r->mu);
            f(*r);
            if (!delivered.empty()) deliver(*r, delivered, at, ready_for(r));
        }
    }
    // Repairs and HEARTBEATs leave in order with the writer's writes, once its lock is
    // released (RuntimeCore::send_writer_output).
    void send_writer_output(UserWriterSlot& w, std::unique_lock<std::mutex>& lock) {
        (void)w.writer.tick(at, writer_out);
        core.send_writer_output(w, lock, writer_out);
    }
    // Kept across the submessages of a datagram, so that its room is allocated once.
    std::vector<rtps::OutboundDatagram> writer_out;
    // A reliable reader whose consumer lags takes no more data: left unreceived, the data is
    // not acknowledged, the writer keeps it and repairs it once there is room again.
    static bool holding_back(UserReaderSlot& r) {
        if (!r.channel->lossless() || !r.channel->full()) return false;
        r.channel->mark_blocked();
        return true;
    }
    void on_data(const rtps::ReceiveState& st, const rtps::Guid& w,
                 const rtps::DataSubmessage& d) override {
        each_reader(d.reader_id, [&](UserReaderSlot& r) {
            if (!holding_back(r)) r.reader.handle_data(w, d, st.timestamp, delivered);
        });
    }
    void on_data_frag(const rtps::ReceiveState& st, const rtps::Guid& w,
                      const rtps::DataFragSubmessage& d) override {
        each_reader(d.reader_id, [&](UserReaderSlot& r) {
            if (!holding_back(r)) r.reader.handle_data_frag(w, d, st.timestamp, at, delivered);
        });
    }
    void on_heartbeat(const rtps::ReceiveState&, const rtps::Guid& w,
                      const rtps::HeartbeatSubmessage& d) override {
        each_reader(d.reader_id, [&](UserReaderSlot& r) {
            r.reader.handle_heartbeat(w, d, at, delivered);
            // While held back the answer waits (it would only ask for repairs that would be
            // left unreceived again); the tick sends it once the consumer made room.
            if (holding_back(r)) return;
            if (auto acks = r.reader.tick_outbound(at)) {
                for (auto& a : *acks)
                    out.push_back(std::move(a));
            }
        });
    }
    void on_gap(const rtps::ReceiveState&, const rtps::Guid& w,
                const rtps::GapSubmessage& d) override {
        each_reader(d.reader_id, [&](UserReaderSlot& r) { r.reader.handle_gap(w, d, delivered); });
    }
    void on_acknack(const rtps::ReceiveState&, const rtps::Guid& reader,
                    const rtps::AckNackSubmessage& d) override {
        if (auto w = core.writer_slot(d.writer_id)) {
            std::unique_lock lock(w->mu);
            w->writer.handle_acknack(reader, d);
            if (w->waiting != 0) w->acked.notify_all();
            send_writer_output(*w, lock);
        }
    }
    void on_nackfrag(const rtps::ReceiveState&, const rtps::Guid& reader,
                     const rtps::NackFragSubmessage& d) override {
        if (auto w = core.writer_slot(d.writer_id)) {
            std::unique_lock lock(w->mu);
            w->writer.handle_nackfrag(reader, d);
            send_writer_output(*w, lock);
        }
    }
};

}  // namespace

void RuntimeCore::handle_user_message(const common::SharedBytes& bytes, Instant at) {
    struct Timed {
        bool on = phase_timing_enabled();
        std::chrono::steady_clock::time_point start =
            on ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        ~Timed() {
            if (!on) return;
            phase_times().handle_user_ns.fetch_add(nanos_since(start), std::memory_order_relaxed);
            phase_times().handle_user_calls.fetch_add(1, std::memory_order_relaxed);
        }
    } timed;
    auto parsed = rtps::decode_datagram(bytes);
    if (!parsed || parsed->guid_prefix == prefix) return;
    {
        std::lock_guard lock(participants_mu);
        participants.refresh(parsed->guid_prefix, at);
    }
    UserRouting routing(*this, at);
    rtps::dispatch_submessages(*parsed, prefix, routing);
    // Acknowledgements first: the writer's window moves on while the samples are consumed.
    for (const auto& d : routing.out)
        send_user(d, {});
    routing.hand_over();
}

std::optional<Instant> RuntimeCore::housekeep_timers(Instant at) {
    if (!timed_endpoints.load()) return std::nullopt;
    std::optional<Instant> next;
    auto candidate = [&](Instant due) { next = next ? std::min(*next, due) : due; };
    // A first write or sample starts a clock nothing else reports here: look again soon.
    candidate(at + IDLE_WAIT);
    // A period is missed once per period without a write (or receive); the count goes on
    // growing while the silence lasts.
    // `mark` is where the current period started: the last event, or the last miss after it
    // (kept apart from the event time, which liveliness reads too).
    auto pass = [&](const std::optional<Instant>& last, std::optional<Instant>& mark,
                    const rtps::Duration& period, std::uint64_t& count) {
        if (is_infinite(period) || !last) return;
        const Duration span{rtps::to_nanos(period)};
        if (span.count() <= 0) return;
        const Instant from = mark ? std::max(*mark, *last) : *last;
        if (at.saturating_since(from) >= span) {
            if (count != UINT64_MAX) ++count;
            mark = at;
            candidate(at + span);
        } else {
            candidate(from + span);
        }
    };
    for (const auto& w : writer_snapshot()) {
        std::lock_guard lock(w->mu);
        pass(w->last_write, w->deadline_mark, w->data.deadline, w->deadline_missed);
        // An AUTOMATIC writer is kept alive by the participant's liveliness pulses; only a
        // manual one can lose its liveliness by staying silent.
        if (w->data.liveliness != rtps::LivelinessKind::Automatic) {
            pass(w->last_assertion, w->liveliness_mark, w->data.liveliness_lease_duration,
                 w->liveliness_lost);
        }
    }
    for (const auto& r : reader_snapshot()) {
        std::lock_guard lock(r->mu);
        pass(r->last_receive, r->deadline_mark, r->data.deadline, r->deadline_missed);
        // Liveliness of what it hears: not alive once nothing came for a whole lease.
        if (!is_infinite(r->data.liveliness_lease_duration) && r->alive && r->last_receive) {
            const Duration lease{rtps::to_nanos(r->data.liveliness_lease_duration)};
            if (at.saturating_since(*r->last_receive) >= lease) {
                r->alive = false;
                if (r->became_not_alive != UINT64_MAX) ++r->became_not_alive;
            } else {
                candidate(*r->last_receive + lease);
            }
        }
    }
    return next;
}

std::optional<Instant> RuntimeCore::housekeep_writers(Instant at) {
    // Cleared before the scan and set again when something is left, so that a write racing
    // with the scan raises housekeeping itself.
    if (!lifespan_due.exchange(false)) return std::nullopt;
    std::optional<Instant> next;
    bool any = false;
    for (const auto& w : writer_snapshot()) {
        std::lock_guard lock(w->mu);
        if (w->lifespan_ring.empty()) continue;
        any = true;
        const Duration lifespan{rtps::to_nanos(w->data.lifespan)};
        std::optional<rtps::SequenceNumber> expired;
        while (!w->lifespan_ring.empty() &&
               at.saturating_since(w->lifespan_ring.front().second) >= lifespan) {
            expired = w->lifespan_ring.front().first;
            w->lifespan_ring.pop_front();
        }
        // Readers that still miss them are told they are gone (GAP) rather than repaired.
        if (expired) w->writer.remove_up_to(*expired);
        if (!w->lifespan_ring.empty()) {
            const Instant due = w->lifespan_ring.front().second + lifespan;
            next = next ? std::min(*next, due) : due;
        }
    }
    if (any) lifespan_due.store(true);
    return next;
}

void RuntimeCore::tick_user_endpoints(Instant at) {
    std::vector<rtps::OutboundDatagram> out;
    for (const auto& w : writer_snapshot()) {
        // Sent in order with its writes, once its lock is released (see write_sample).
        std::unique_lock lock(w->mu);
        if (w->removed) continue;
        (void)w->writer.tick(at, out);
        send_writer_output(*w, lock, out);
    }
    for (const auto& r : reader_snapshot()) {
        std::lock_guard lock(r->mu);
        if (r->channel->lossless() && r->channel->full()) continue;  // held back, see UserRouting
        if (auto acks = r->reader.tick_outbound(at)) {
            for (auto& a : *acks)
                out.push_back(std::move(a));
        }
    }
    for (const auto& d : out)
        send_user(d, {});
}

std::optional<Instant> RuntimeCore::user_endpoints_next_deadline() {
    std::optional<Instant> next;
    for (const auto& w : writer_snapshot()) {
        std::lock_guard lock(w->mu);
        if (!w->removed) next = common::earliest(next, w->writer.next_deadline());
    }
    for (const auto& r : reader_snapshot()) {
        std::lock_guard lock(r->mu);
        if (r->channel->lossless() && r->channel->full()) return Instant{};
        next = common::earliest(next, r->reader.next_deadline());
    }
    return next;
}

}  // namespace halvora::dcps
