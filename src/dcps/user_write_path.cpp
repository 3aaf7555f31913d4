// The write path of user writers: a sample into the writer's history and onto the wire, flow
// control, and delivery to the readers of this runtime.

#include "dcps/phase_timing.hpp"
#include "dcps/user_endpoints_internal.hpp"

namespace halvora::dcps {

// ---- the write path ---------------------------------------------------------------------------

bool RuntimeCore::send_same_host(const UserWriterSlot& writer, const Locator& target,
                                 common::ByteView bytes) {
    for (const auto& route : writer.same_host) {
        if (std::find(route.locators.begin(), route.locators.end(), target) ==
            route.locators.end()) {
            continue;
        }
        // Until the reader reads the ring, the network copy is its only one.
        if (!route.ring->consumer_attached()) continue;
        // The reader's runtime hands the datagram to whichever of its readers it addresses, so
        // one ring per target carries it.
        if (route.ring->push_frame(bytes)) {
            user_same_host.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        // A full ring (or a datagram above its limit): this one goes by the network.
        user_same_host_fallback.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    return false;
}

void RuntimeCore::send_writer_output(UserWriterSlot& slot, std::unique_lock<std::mutex>& lock,
                                     std::vector<rtps::OutboundDatagram>& out) {
    if (out.empty()) {
        lock.unlock();
        return;
    }
    // Taken before the slot's lock goes: whatever the writer builds next waits for this batch
    // to be on its way, so a HEARTBEAT never overtakes the samples it names.
    std::lock_guard sending(slot.send_mu);
    lock.unlock();
    for (const auto& d : out)
        send_user(d, &slot);
    out.clear();
}

void RuntimeCore::send_user(const rtps::OutboundDatagram& d, const UserWriterSlot* writer) {
    for (const Locator& l : *d.targets) {
        // A runtime of this process takes the datagram straight from memory; a ring only helps
        // for another process.
        if (send_inproc(l, InprocInbox::Kind::User, d.bytes)) {
            user_in_process.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (writer != nullptr && !writer->same_host.empty() &&
            send_same_host(*writer, l, d.bytes)) {
            continue;
        }
        if (!transport::is_sendable_kind(l.kind)) continue;
        (void)user->send(l, d.bytes);
        user_socket.fetch_add(1, std::memory_order_relaxed);
    }
}

Result<void, DdsError> RuntimeCore::write_sample(const rtps::EntityId& id, common::ByteView body,
                                                 const std::optional<rtps::KeyHash>& key,
                                                 const std::optional<rtps::Time>& timestamp,
                                                 Batching batching, rtps::ChangeKind kind) {
    note_activity();
    // A dispose or unregister: no payload, the key hash names the instance.
    const bool lifecycle = kind != rtps::ChangeKind::Alive;
    if (lifecycle) body = {};
    const bool timing = phase_timing_enabled();
    using Clock = std::chrono::steady_clock;
    const Clock::time_point t_start = timing ? Clock::now() : Clock::time_point{};
    Clock::time_point t_mark = t_start;
    auto phase = [&](std::size_t i) {
        if (!timing) return;
        phase_times().write_sub_ns[i].fetch_add(nanos_since(t_mark), std::memory_order_relaxed);
        t_mark = Clock::now();
    };
    auto slot = writer_slot(id);
    if (!slot) return unexpected(DdsError::bad_parameter("unknown writer entity id"));
    phase(0);
    const Instant at = now();
    const rtps::Time stamp = timestamp ? *timestamp : wall_clock_time();
    std::vector<rtps::OutboundDatagram> out;
    std::vector<rtps::EntityId> route;
    rtps::Guid writer_guid;
    bool xcdr2 = false;
    {
        std::unique_lock lock(slot->mu);
        phase(1);
        const auto gone = [] {
            return unexpected(DdsError::bad_parameter("unknown writer entity id"));
        };
        if (slot->removed) return gone();
        if (slot->config.history_kind == rtps::HistoryKind::KeepAll) {
            // Room for one more without pushing out what a reliable reader still misses.
            auto room =
                wait_for_room(*slot, lock, std::max<std::size_t>(slot->config.history_depth, 1) - 1,
                              slot->config.max_blocking_time);
            if (!room) return unexpected(room.error());
            if (slot->removed) return gone();
            if (!*room) {
                return unexpected(
                    DdsError{DdsError::Kind::Timeout,
                             "write: readers did not acknowledge within the blocking time"});
            }
        }
        slot->last_write = at;
        slot->last_assertion = at;
        // The representation: our first offer only when every reader that will see the sample
        // decodes it. A reader that announced none accepts only XCDR1 (Fast DDS 2.9 announces
        // none and aborts on an XCDR2 encapsulation), and a durable writer's history also goes
        // to readers that have not matched yet, so XCDR1 unless all is known to be well.
        std::int16_t rep = slot->offer.empty() ? 0 : slot->offer.front();
        if (rep == 2) {
            bool all_accept = !slot->reader_accepts.empty() &&
                              slot->data.durability == rtps::DurabilityKind::Volatile;
            for (const auto& [g, accepts] : slot->reader_accepts) {
                if (!contains(accepts, 2)) all_accept = false;
            }
            if (!all_accept) rep = 0;
        }
        xcdr2 = rep == 2;
        // Submessages must stay 4-byte aligned (Cyclone DDS drops a DATA that is not as
        // malformed): the body is padded and the encapsulation options' two low bits say by how
        // much, so that readers recover the body exactly. Aligned, batched samples also share
        // messages.
        const auto pad = static_cast<std::uint8_t>((4 - body.size() % 4) % 4);
        common::Bytes payload;
        if (!lifecycle) {
            payload.reserve(body.size() + 4 + pad);
            payload.insert(payload.end(),
                           {0x00, static_cast<std::uint8_t>(xcdr2 ? 0x07 : 0x01), 0x00, pad});
            payload.insert(payload.end(), body.begin(), body.end());
            payload.insert(payload.end(), pad, 0x00);
        }
        // A keyed writer's key hash goes inline, so that readers (Fast DDS, ours) know the
        // instance without decoding the sample; a dispose or unregister names its instance so
        // whatever the writer.
        rtps::ChangeInfo info;
        info.kind = kind;
        if (slot->keyed || lifecycle) info.key_hash = key;
        // Every few samples a HEARTBEAT rides along: readers acknowledge only when asked, and
        // waiting for the periodic one (100 ms) would hold a fast reliable writer to one
        // window per period.
        const bool piggyback = (slot->writer.last_sequence_number() + 1) % HEARTBEAT_EVERY == 0;
        if (!slot->writer.write_batched(payload, stamp, piggyback, out, info) ||
            (batching == Batching::SendNow && !slot->writer.flush(out))) {
            return unexpected(DdsError{DdsError::Kind::WireError, "user writer encode"});
        }
        if (!is_infinite(slot->data.lifespan)) {
            slot->lifespan_ring.emplace_back(slot->writer.last_sequence_number(), at);
            if (!lifespan_due.exchange(true)) scheduler.raise(TickScheduler::Event::Housekeep, at);
        }
        if (slot->data.durability != rtps::DurabilityKind::Volatile) {
            // A disposed or unregistered instance has nothing left for a reader that joins.
            const rtps::KeyHash k = key.value_or(rtps::KeyHash{});
            std::erase_if(slot->retained, [&](const RetainedSample& s) { return s.key == k; });
            if (!lifecycle) slot->retained.push_back(RetainedSample{k, common::share_copy(body)});
        }
        route = slot->route;
        writer_guid = slot->data.endpoint_guid;
        // Sent in order with the writer's other output, after its lock is released (see
        // send_writer_output): a HEARTBEAT that another thread builds next names these
        // samples, and must not overtake them (the reader would ask for them again).
        phase(2);
        send_writer_output(*slot, lock, out);
    }
    if (!route.empty()) {
        UserSample u;
        if (lifecycle) {
            u.kind = UserSample::Kind::Lifecycle;
            u.change_kind = kind;
        } else {
            u.payload = common::share_copy(body);
            u.body_end = body.size();
        }
        u.writer = writer_guid;
        u.key_hash = key;
        u.source_timestamp = stamp;
        u.xcdr2 = xcdr2;
        for (const rtps::EntityId& rid : route) {
            if (auto r = reader_slot(rid)) {
                {
                    std::lock_guard lock(r->mu);
                    r->last_receive = at;
                    ++r->received;
                }
                if (r->config.listener) {
                    UserSample copy = u;
                    r->config.listener(std::move(copy));
                } else {
                    // No protocol stands between a local writer and reader to hold the writer
                    // back: a full channel makes room as a best-effort one does, and counts it.
                    r->channel->push_evicting(u);
                }
            }
        }
    }
    // No tick wake-up: HEARTBEATs ride along with the data, and what a batch leaves open goes
    // with the next tick at the latest.
    phase(3);
    if (timing) {
        phase_times().write_user_ns.fetch_add(nanos_since(t_start), std::memory_order_relaxed);
        phase_times().write_user_calls.fetch_add(1, std::memory_order_relaxed);
    }
    return {};
}

Result<bool, DdsError> RuntimeCore::wait_for_room(UserWriterSlot& slot,
                                                  std::unique_lock<std::mutex>& lock,
                                                  std::size_t max_outstanding, Duration timeout) {
    auto room = [&] {
        return static_cast<std::uint64_t>(slot.writer.outstanding()) <= max_outstanding;
    };
    if (room()) return true;
    // What is open goes now and the readers that lag are asked to acknowledge, rather than at
    // the next periodic HEARTBEAT; sent in order like every writer output, with the lock
    // released meanwhile (the wait below looks at the state afresh).
    std::vector<rtps::OutboundDatagram> out;
    if (!slot.writer.flush(out, true)) {
        return unexpected(DdsError{DdsError::Kind::WireError, "user writer encode"});
    }
    if (!out.empty()) {
        send_writer_output(slot, lock, out);
        lock.lock();
    }
    ++slot.waiting;
    const bool ok =
        slot.acked.wait_for(lock, timeout, [&] { return room() || stop.load() || slot.removed; });
    --slot.waiting;
    return ok && room();
}

Result<void, DdsError> RuntimeCore::flush_writer(const rtps::EntityId& id) {
    auto slot = writer_slot(id);
    if (!slot) return unexpected(DdsError::bad_parameter("unknown writer entity id"));
    std::vector<rtps::OutboundDatagram> out;
    std::unique_lock lock(slot->mu);
    if (slot->removed) return unexpected(DdsError::bad_parameter("unknown writer entity id"));
    if (!slot->writer.flush(out)) {
        return unexpected(DdsError{DdsError::Kind::WireError, "user writer encode"});
    }
    send_writer_output(*slot, lock, out);
    return {};
}

Result<bool, DdsError> RuntimeCore::wait_outstanding(const rtps::EntityId& id,
                                                     std::size_t max_outstanding,
                                                     Duration timeout) {
    auto slot = writer_slot(id);
    if (!slot) return unexpected(DdsError::bad_parameter("unknown writer entity id"));
    std::unique_lock lock(slot->mu);
    auto room = wait_for_room(*slot, lock, max_outstanding, timeout);
    if (slot->removed) return unexpected(DdsError::bad_parameter("unknown writer entity id"));
    return room;
}

}  // namespace halvora::dcps
