// User writers and readers created and removed, and the tables that hold them.

#include "dcps/user_endpoints_internal.hpp"

namespace halvora::dcps {

// ---- registration -----------------------------------------------------------------------------

// The fields publication and subscription records share, from the endpoint's configuration.
template <class Record, class Config>
void RuntimeCore::fill_endpoint_record(Record& d, const Config& c,
                                       const rtps::Guid& endpoint) const {
    // Both register_writer and register_reader fill their records through this before adding their
    // own fields, so a field set here reaches publications and subscriptions alike; the caller
    // passes the GUID built from the core's prefix and the new entity id.
    d.participant_guid = participant.participant_guid;
    d.endpoint_guid = endpoint;
    d.topic_name = c.topic_name;
    d.type_name = c.type_name;
    d.durability = c.durability_kind;
    // The configuration holds a plain flag: true maps to Reliable, false to BestEffort.
    d.reliability =
        c.reliable ? rtps::ReliabilityKind::Reliable : rtps::ReliabilityKind::BestEffort;
    d.max_blocking_time = rtps::Duration{0, 0x19999999};
    d.ownership = c.ownership_kind;
    d.liveliness = c.liveliness_kind;
    d.liveliness_lease_duration = c.liveliness_lease;
    d.deadline = c.deadline;
    d.partition = c.partitions;
    d.user_data = c.user_data;
    d.topic_data = c.topic_data;
    d.group_data = c.group_data;
    // Without a default unicast locator on the participant the record keeps whatever unicast
    // locators it already had instead of the user locators.
    if (participant.default_unicast_locator) d.unicast_locators = user_locators;
}

Result<rtps::EntityId, DdsError> RuntimeCore::register_writer(UserWriterConfig wanted, bool keyed) {
    // The counter gives each new endpoint a fresh number, shared by writers and readers; keyed and
    // unkeyed writers get different kind bytes.
    const rtps::EntityId id = entity_for(next_entity.fetch_add(1), keyed ? 0x02 : 0x03);
    rtps::ReliableWriterConfig wc;
    wc.writer_guid = rtps::Guid{prefix, id};
    wc.history_kind = rtps::HistoryKind::KeepLast;
    // A depth of 0 becomes 1; max_samples is at least 1024 and grows with a deeper history, e.g.
    // depth 10 gives 1024, depth 5000 gives 5000.
    wc.history_depth = std::max<std::size_t>(wanted.history_depth, 1);
    wc.max_samples = std::max<std::size_t>(1024, wc.history_depth);
    wc.heartbeat_period = 100ms;
    // Messages of up to 14,720 bytes, as Cyclone DDS sends by default and every peer takes:
    // batched small samples then share far fewer datagrams (ten times fewer sends and
    // receives at 1 KiB). Samples above the fragment size still travel one fragment per
    // message. Readers behind rings or streams get wider limits of their own (match_writer,
    // pair_writer).
    wc.mtu = NETWORK_MTU;
    wc.fragment_size = NETWORK_FRAGMENT;
    wc.vendor_id = VENDOR;
    wc.metrics = writer_metrics;
    auto w = rtps::ReliableWriter::create(std::move(wc));
    // Nothing is registered or announced yet when creation fails.
    if (!w) return unexpected(DdsError{DdsError::Kind::WireError, "user writer create"});
    auto slot = std::make_shared<UserWriterSlot>(std::move(*w));
    // An empty representation list counts as absent, so the core's default offer is used.
    slot->offer = wanted.data_representation && !wanted.data_representation->empty()
                      ? *wanted.data_representation
                      : config.data_representation_offer;
    slot->keyed = keyed;
    rtps::PublicationBuiltinTopicData& d = slot->data;
    fill_endpoint_record(d, wanted, rtps::Guid{prefix, id});
    d.type_information = local_type_information(wanted.type_name);
    d.ownership_strength = wanted.ownership_strength;
    d.lifespan = wanted.lifespan;
    // XCDR1 is written when a reader may not decode the offer (see write_sample), so it is
    // announced too.
    d.data_representation = slot->offer;
    // Only the announced list gains 0: an offer of {2} is announced as {2, 0} while slot->offer
    // stays {2}.
    if (!contains(d.data_representation, 0)) d.data_representation.push_back(0);
    slot->config = std::move(wanted);
    // Only ever set here, never cleared: once any endpoint has a finite deadline or lease,
    // housekeep_timers scans every endpoint on each call.
    if (!is_infinite(d.deadline) || !is_infinite(d.liveliness_lease_duration)) {
        timed_endpoints.store(true);
    }
    {
        std::unique_lock lock(writers_mu);
        // The writer enters the table before matching and announcement, so writer_slot already
        // finds it for ACKNACKs that answer them.
        writers.emplace(id, slot);
    }
    std::vector<rtps::OutboundDatagram> lookups;
    {
        std::lock_guard lock(matching_mu);
        // Matching runs under matching_mu; the lookups it collects are sent only after that lock
        // is released.
        match_writer(slot, lookups);
    }
    send_meta_all(lookups);
    rtps::WireResult<std::vector<rtps::OutboundDatagram>> out = [&] {
        std::lock_guard lock(sedp_mu);
        return sedp->announce_publication(slot->data);
    }();
    recompute_routes();
    record(
        telemetry::Event("user_writer.created", telemetry::Level::Info, telemetry::Component::Dcps)
            .with_attr("topic", slot->data.topic_name)
            .with_attr("type", slot->data.type_name)
            .with_attr("reliable", slot->config.reliable ? "true" : "false"));
    // The announcement's result is checked only after routes and telemetry are updated; on failure
    // the writer stays in the table and the caller gets an error.
    if (!out) return unexpected(DdsError{DdsError::Kind::WireError, "sedp announce_publication"});
    send_meta_all(*out);
    raise_tick_wake();
    return id;
}

Result<std::pair<rtps::EntityId, std::shared_ptr<SampleChannel>>, DdsError>
RuntimeCore::register_reader(UserReaderConfig wanted, bool keyed) {
    // Readers take their kind bytes from the same counter as writers, with their own keyed and
    // unkeyed values.
    const rtps::EntityId id = entity_for(next_entity.fetch_add(1), keyed ? 0x07 : 0x04);
    rtps::ReliableReaderConfig rc;
    rc.reader_guid = rtps::Guid{prefix, id};
    rc.heartbeat_response_delay = Duration{0};
    rc.max_samples_per_writer = 256;
    rc.assembler_limits = rtps::AssemblerLimits{64, config.max_sample_bytes, 65535};
    rc.reassembly_budget = reassembly_budget;
    rc.vendor_id = VENDOR;
    auto r = rtps::ReliableReader::create(std::move(rc));
    if (!r) return unexpected(DdsError{DdsError::Kind::WireError, "user reader create"});
    // Best-effort readers are set to skip missing sequence numbers instead of waiting for repairs.
    r->set_skip_missing(!wanted.reliable);
    auto slot = std::make_shared<UserReaderSlot>(std::move(*r));
    // An explicit list is taken as it is, even when empty; the default adds 2 and 0 when missing,
    // so an offer of {1} becomes {1, 2, 0}.
    if (wanted.data_representation) {
        slot->accepts = *wanted.data_representation;
    } else {
        slot->accepts = config.data_representation_offer;
        if (!contains(slot->accepts, 2)) slot->accepts.push_back(2);
        if (!contains(slot->accepts, 0)) slot->accepts.push_back(0);
    }
    slot->keyed = keyed;
    // The channel is lossless only for a reliable KEEP_ALL reader, and only such a channel holds
    // data back when full (UserRouting::holding_back).
    slot->channel = std::make_shared<SampleChannel>(
        wanted.max_queued_samples, wanted.max_queued_bytes,
        wanted.reliable && wanted.history_kind == rtps::HistoryKind::KeepAll);
    // Once the consumer has made room, the writers hear at once what the reader misses, so that
    // they repair what it left while held back.
    slot->channel->set_on_room([weak = weak_from_this(), id] {
        // The callback holds the core weakly and finds the reader again by id, so it does nothing
        // once the core is gone or the reader is removed.
        auto core = weak.lock();
        if (!core) return;
        auto reader = core->reader_slot(id);
        if (!reader) return;
        std::vector<rtps::OutboundDatagram> acks;
        {
            std::lock_guard lock(reader->mu);
            const Instant at = core->now();
            // Owing responses first makes tick_outbound produce ACKNACKs now, without waiting for
            // the next HEARTBEAT; they are sent after the reader's lock is released.
            reader->reader.owe_responses(at);
            if (auto a = reader->reader.tick_outbound(at)) acks = std::move(*a);
        }
        for (const auto& d : acks)
            core->send_user(d, {});
    });
    rtps::SubscriptionBuiltinTopicData& d = slot->data;
    fill_endpoint_record(d, wanted, rtps::Guid{prefix, id});
    d.type_information = local_type_information(wanted.type_name);
    d.data_representation = slot->accepts;
    slot->config = std::move(wanted);
    if (!is_infinite(d.deadline) || !is_infinite(d.liveliness_lease_duration)) {
        timed_endpoints.store(true);
    }
    // Copied before the slot goes into the table; the caller receives this same channel the slot
    // delivers into.
    auto channel = slot->channel;
    {
        std::unique_lock lock(readers_mu);
        readers.emplace(id, slot);
    }
    std::vector<rtps::OutboundDatagram> lookups;
    {
        std::lock_guard lock(matching_mu);
        match_reader(slot, lookups);
    }
    send_meta_all(lookups);
    rtps::WireResult<std::vector<rtps::OutboundDatagram>> out = [&] {
        std::lock_guard lock(sedp_mu);
        return sedp->announce_subscription(slot->data);
    }();
    recompute_routes();
    record(
        telemetry::Event("user_reader.created", telemetry::Level::Info, telemetry::Component::Dcps)
            .with_attr("topic", slot->data.topic_name)
            .with_attr("type", slot->data.type_name));
    if (!out) return unexpected(DdsError{DdsError::Kind::WireError, "sedp announce_subscription"});
    send_meta_all(*out);
    raise_tick_wake();
    return std::pair{id, channel};
}

// ---- removal ----------------------------------------------------------------------------------

Result<void, DdsError> RuntimeCore::remove_writer(const rtps::EntityId& id) {
    std::shared_ptr<UserWriterSlot> slot;
    // What batched writes left open still leaves, before the writer's record is disposed.
    std::vector<rtps::OutboundDatagram> last;
    // Holds the writer's send lock from inside the matching section until its last datagrams are
    // out.
    std::unique_lock<std::mutex> sending;
    {
        // Under the matching lock: no matching pass can pair the writer again once it is out
        // of the table.
        std::lock_guard matching(matching_mu);
        {
            std::unique_lock lock(writers_mu);
            auto it = writers.find(id);
            if (it == writers.end()) {
                // An unknown id leaves every table untouched.
                return unexpected(DdsError::bad_parameter("unknown writer entity id"));
            }
            slot = std::move(it->second);
            writers.erase(it);
        }
        std::lock_guard lock(slot->mu);
        // Removed writers are skipped by tick_user_endpoints and user_endpoints_next_deadline,
        // which may still hold this slot from a snapshot.
        slot->removed = true;
        (void)slot->writer.flush(last);
        slot->route.clear();
        // Wakes any thread waiting for acknowledgements so it sees the removal.
        slot->acked.notify_all();
        // Taken before the slot's lock goes, as in send_writer_output.
        sending = std::unique_lock(slot->send_mu);
    }
    for (const auto& d : last)
        send_user(d, slot.get());
    slot->same_host.clear();
    sending.unlock();
    const rtps::Guid guid = slot->data.endpoint_guid;
    // Every pair of the writer, bound or not: their rings close.
    for (const auto& p : same_host.snapshot())
        if (p.writer == guid) same_host.remove(p.writer, p.reader);
    // The pairs are removed before the publication is disposed, so peers on the same host stop
    // receiving through rings first.
    on_writer_removed(id);
    rtps::WireResult<std::vector<rtps::OutboundDatagram>> out = [&] {
        std::lock_guard lock(sedp_mu);
        return sedp->dispose_publication(guid);
    }();
    record(
        telemetry::Event("user_writer.removed", telemetry::Level::Info, telemetry::Component::Dcps)
            .with_attr("topic", slot->data.topic_name)
            .with_attr("type", slot->data.type_name));
    if (!out) return unexpected(DdsError{DdsError::Kind::WireError, "sedp dispose_publication"});
    send_meta_all(*out);
    raise_tick_wake();
    return {};
}

// Mirrors remove_writer without a flush: the reader leaves the table under the matching lock, is
// marked removed, then loses its same-host pairs, its routes and its channel before the
// subscription is disposed.
Result<void, DdsError> RuntimeCore::remove_reader(const rtps::EntityId& id) {
    std::shared_ptr<UserReaderSlot> slot;
    {
        std::lock_guard matching(matching_mu);
        {
            std::unique_lock lock(readers_mu);
            auto it = readers.find(id);
            if (it == readers.end()) {
                return unexpected(DdsError::bad_parameter("unknown reader entity id"));
            }
            slot = std::move(it->second);
            readers.erase(it);
        }
        std::lock_guard lock(slot->mu);
        slot->removed = true;
    }
    const rtps::Guid guid = slot->data.endpoint_guid;
    // The consumer threads of its rings are joined: nothing reaches the reader afterwards.
    for (const auto& p : same_host.snapshot())
        if (p.reader == guid) same_host.remove(p.writer, p.reader);
    // Local writers stop routing to it.
    recompute_routes();
    // Closed only after routes are recomputed, so local writers have stopped routing to the
    // channel by then.
    slot->channel->close();
    rtps::WireResult<std::vector<rtps::OutboundDatagram>> out = [&] {
        std::lock_guard lock(sedp_mu);
        return sedp->dispose_subscription(guid);
    }();
    record(
        telemetry::Event("user_reader.removed", telemetry::Level::Info, telemetry::Component::Dcps)
            .with_attr("topic", slot->data.topic_name)
            .with_attr("type", slot->data.type_name));
    if (!out) return unexpected(DdsError{DdsError::Kind::WireError, "sedp dispose_subscription"});
    send_meta_all(*out);
    raise_tick_wake();
    return {};
}

std::shared_ptr<UserWriterSlot> RuntimeCore::writer_slot(const rtps::EntityId& id) const {
    std::shared_lock lock(writers_mu);
    auto it = writers.find(id);
    // Returns nullptr for an unknown or removed id; callers check before locking the slot.
    return it == writers.end() ? nullptr : it->second;
}

std::shared_ptr<UserReaderSlot> RuntimeCore::reader_slot(const rtps::EntityId& id) const {
    std::shared_lock lock(readers_mu);
    auto it = readers.find(id);
    return it == readers.end() ? nullptr : it->second;
}

// Copies the shared pointers under the shared lock, so callers walk the slots without holding
// writers_mu and a slot removed meanwhile stays alive until they are done; they check its removed
// flag.
std::vector<std::shared_ptr<UserWriterSlot>> RuntimeCore::writer_snapshot() const {
    std::vector<std::shared_ptr<UserWriterSlot>> out;
    std::shared_lock lock(writers_mu);
    for (const auto& [id, s] : writers)
        out.push_back(s);
    return out;
}

std::vector<std::shared_ptr<UserReaderSlot>> RuntimeCore::reader_snapshot() const {
    std::vector<std::shared_ptr<UserReaderSlot>> out;
    std::shared_lock lock(readers_mu);
    for (const auto& [id, s] : readers)
        out.push_back(s);
    return out;
}

// The two tables are checked under separate locks, so the answer reflects each table at a slightly
// different moment.
bool RuntimeCore::has_user_endpoints() const {
    {
        std::shared_lock lock(writers_mu);
        if (!writers.empty()) return true;
    }
    std::shared_lock lock(readers_mu);
    return !readers.empty();
}

}  // namespace halvora::dcps
