// User writers and readers: registration, matching against discovery, and the data path in both
// directions.

#include <algorithm>

#include "dcps/phase_timing.hpp"
#include "dcps/runtime_core.hpp"
#include "platform/clock.hpp"
#include "rtps/data_representation.hpp"
#include "rtps/receive_dispatcher.hpp"
#include "transport/shm_user.hpp"
#include "transport/tcp_wire.hpp"

namespace halvora::dcps {
namespace {

bool is_infinite(const rtps::Duration& d) { return d == INFINITE; }

std::int64_t nanos(const rtps::Duration& d) {
    const auto frac = static_cast<std::int64_t>((std::uint64_t{d.fraction} * 1'000'000'000ull) >> 32);
    return std::max<std::int64_t>(d.seconds, 0) * 1'000'000'000ll + frac;
}

// A finite requested value smaller than the offered one fails; an infinite offer never does.
bool requested_shorter(const rtps::Duration& offered, const rtps::Duration& requested) {
    return !is_infinite(offered) && !is_infinite(requested) && nanos(requested) < nanos(offered);
}

rtps::EntityId entity_for(std::uint32_t n, std::uint8_t kind) {
    return rtps::EntityId{{static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                           static_cast<std::uint8_t>(n)},
                          kind};
}

// Messages to a reader reached through a ring or a stream need not fit a network's datagrams:
// up to 64,000 bytes with fragments of 63,000, so that a 64 KiB sample takes two messages
// instead of fifty. What stays below the largest message leaves room for the RTPS header,
// INFO_DST, INFO_TS and the DATA_FRAG head.
constexpr std::size_t WIDE_MTU = 64000;
constexpr std::size_t WIDE_HEADROOM = 1000;
constexpr std::size_t NETWORK_MTU = 14720;
constexpr std::size_t NETWORK_FRAGMENT = 1344;

// The limits for a reader whose largest datagram is `max_datagram`, or none when the network's
// are as good.
std::optional<rtps::ReliableWriter::Fragmentation> wide_fragmentation(std::size_t max_datagram) {
    const std::size_t mtu = std::min(WIDE_MTU, max_datagram);
    if (mtu < NETWORK_MTU) return std::nullopt;
    return rtps::ReliableWriter::Fragmentation{mtu - WIDE_HEADROOM, mtu};
}

// A reader all of whose locators lead through shared memory or our TCP streams.
std::optional<std::size_t> stream_datagram_limit(const std::vector<Locator>& locators) {
    if (locators.empty()) return std::nullopt;
    std::size_t limit = transport::TCP_MAX_FRAME;
    for (const Locator& l : locators) {
        switch (l.kind) {
            case rtps::LocatorKind::Shm:
                limit = std::min(limit, transport::ShmUserTransport::default_config().max_datagram);
                break;
            case rtps::LocatorKind::Tcpv4:
            case rtps::LocatorKind::Tcpv6:
                break;
            default:
                return std::nullopt;
        }
    }
    return limit;
}

bool contains(const std::vector<std::int16_t>& v, std::int16_t x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

// Encapsulation ids a reader delivers: CDR, PL_CDR, CDR2, D_CDR2 and PL_CDR2, either byte order.
bool known_encapsulation(common::ByteView payload) {
    if (payload.size() < 4 || payload[0] != 0) return false;
    return payload[1] <= 0x0B && payload[1] != 4 && payload[1] != 5;
}

rtps::Time wall_clock_time() {
    const std::uint64_t ns = platform::wall_clock_unix_nanos();
    const std::uint64_t secs = ns / 1'000'000'000ull;
    const std::uint64_t rest = ns % 1'000'000'000ull;
    return rtps::Time{static_cast<std::int32_t>(std::min<std::uint64_t>(secs, 0x7FFFFFFF)),
                      static_cast<std::uint32_t>((rest << 32) / 1'000'000'000ull)};
}

std::size_t sample_bytes(const UserSample& s) { return s.body_end - s.body_begin + 64; }

constexpr rtps::SequenceNumber HEARTBEAT_EVERY = 16;

}  // namespace

// ---- channel and statuses ---------------------------------------------------------------------

void SampleChannel::push(UserSample sample) {
    std::vector<UserSample> one;
    one.push_back(std::move(sample));
    push_all(one);
}

void SampleChannel::push_evicting(UserSample sample) {
    std::vector<UserSample> one;
    one.push_back(std::move(sample));
    push_all(one, true);
}

void SampleChannel::push_all(std::vector<UserSample>& samples, bool evict) {
    if (samples.empty()) return;
    {
        std::lock_guard lock(mu_);
        if (closed_) {
            samples.clear();
            return;
        }
        for (UserSample& sample : samples) {
            const std::size_t size = sample_bytes(sample);
            while ((evict || !lossless_) && !queue_.empty() &&
                   (queue_.size() >= max_samples_ || bytes_ + size > max_bytes_)) {
                bytes_ -= sample_bytes(queue_.front());
                queue_.pop_front();
                ++dropped_;
            }
            queue_.push_back(std::move(sample));
            bytes_ += size;
        }
        full_.store(full_locked(), std::memory_order_relaxed);
    }
    samples.clear();
    cv_.notify_one();
}

std::optional<UserSample> SampleChannel::pop(std::chrono::nanoseconds timeout) {
    std::function<void()> resume;
    std::optional<UserSample> s;
    {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return std::nullopt;
        s = std::move(queue_.front());
        queue_.pop_front();
        bytes_ -= sample_bytes(*s);
        ++delivered_;
        full_.store(full_locked(), std::memory_order_relaxed);
        if (blocked_ && queue_.size() <= max_samples_ / 2 && bytes_ <= max_bytes_ / 2) {
            blocked_ = false;
            resume = on_room_;
        }
    }
    if (resume) resume();
    return s;
}

bool SampleChannel::wait_for_data(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
    return !queue_.empty();
}

void SampleChannel::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

bool SampleChannel::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

void SampleChannel::mark_blocked() {
    std::lock_guard lock(mu_);
    blocked_ = true;
}

void SampleChannel::set_on_room(std::function<void()> f) {
    std::lock_guard lock(mu_);
    on_room_ = std::move(f);
}

std::optional<UserSample> SampleChannel::try_pop() { return pop(std::chrono::nanoseconds(0)); }

std::size_t SampleChannel::size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}
std::size_t SampleChannel::bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
}
std::uint64_t SampleChannel::dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
}
std::uint64_t SampleChannel::delivered() const {
    std::lock_guard lock(mu_);
    return delivered_;
}

void IncompatibleQosStatus::record(std::uint32_t policy) {
    auto bump = [](std::int32_t& c) {
        if (c != INT32_MAX) ++c;
    };
    bump(total);
    last_policy = policy;
    for (auto& [id, count] : policies) {
        if (id == policy) {
            bump(count);
            return;
        }
    }
    policies.emplace_back(policy, 1);
}

const char* policy_name(std::uint32_t id) {
    switch (id) {
        case 2: return "DURABILITY";
        case 3: return "PRESENTATION";
        case 4: return "DEADLINE";
        case 5: return "LATENCY_BUDGET";
        case 6: return "OWNERSHIP";
        case 7: return "OWNERSHIP_STRENGTH";
        case 8: return "LIVELINESS";
        case 10: return "PARTITION";
        case 11: return "RELIABILITY";
        case 12: return "DESTINATION_ORDER";
        case 22: return "DURABILITY_SERVICE";
        case 23: return "TYPE_CONSISTENCY_ENFORCEMENT";
        default: return "OTHER";
    }
}

bool partitions_match(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.empty() && b.empty()) return true;
    // An empty list stands for the default partition, the empty name.
    static const std::vector<std::string> DEFAULT{""};
    const auto& x = a.empty() ? DEFAULT : a;
    const auto& y = b.empty() ? DEFAULT : b;
    for (const auto& p : x) {
        if (std::find(y.begin(), y.end(), p) != y.end()) return true;
    }
    return false;
}

std::uint32_t qos_mismatch(const EndpointQos& w, const EndpointQos& r) {
    if (static_cast<std::uint32_t>(w.durability) < static_cast<std::uint32_t>(r.durability)) {
        return POLICY_DURABILITY;
    }
    if (requested_shorter(w.deadline, r.deadline)) return POLICY_DEADLINE;
    if (static_cast<std::uint32_t>(w.liveliness) < static_cast<std::uint32_t>(r.liveliness) ||
        requested_shorter(w.liveliness_lease, r.liveliness_lease)) {
        return POLICY_LIVELINESS;
    }
    if (w.ownership != r.ownership) return POLICY_OWNERSHIP;
    static const std::vector<std::string> NONE;
    if (!partitions_match(w.partitions ? *w.partitions : NONE, r.partitions ? *r.partitions : NONE)) {
        return POLICY_PARTITION;
    }
    // A best-effort writer cannot serve a reliable reader: matched, the reader would wait for
    // repairs that never come.
    if (!w.reliable && r.reliable) return POLICY_RELIABILITY;
    return 0;
}

// ---- registration -----------------------------------------------------------------------------

// The fields publication and subscription records share, from the endpoint's configuration.
template <class Record, class Config>
void RuntimeCore::fill_endpoint_record(Record& d, const Config& c, const rtps::Guid& endpoint) const {
    d.participant_guid = participant.participant_guid;
    d.endpoint_guid = endpoint;
    d.topic_name = c.topic_name;
    d.type_name = c.type_name;
    d.durability = c.durability_kind;
    d.reliability = c.reliable ? rtps::ReliabilityKind::Reliable : rtps::ReliabilityKind::BestEffort;
    d.max_blocking_time = rtps::Duration{0, 0x19999999};
    d.ownership = c.ownership_kind;
    d.liveliness = c.liveliness_kind;
    d.liveliness_lease_duration = c.liveliness_lease;
    d.deadline = c.deadline;
    d.partition = c.partitions;
    d.user_data = c.user_data;
    d.topic_data = c.topic_data;
    d.group_data = c.group_data;
    if (participant.default_unicast_locator) d.unicast_locators = user_locators;
}

Result<rtps::EntityId, DdsError> RuntimeCore::register_writer(UserWriterConfig wanted, bool keyed) {
    const rtps::EntityId id = entity_for(next_entity.fetch_add(1), keyed ? 0x02 : 0x03);
    rtps::ReliableWriterConfig wc;
    wc.writer_guid = rtps::Guid{prefix, id};
    wc.history_kind = rtps::HistoryKind::KeepLast;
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
    auto w = rtps::ReliableWriter::create(std::move(wc));
    if (!w) return unexpected(DdsError{DdsError::Kind::WireError, "user writer create"});
    auto slot = std::make_shared<UserWriterSlot>(std::move(*w));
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
    if (!contains(d.data_representation, 0)) d.data_representation.push_back(0);
    slot->config = std::move(wanted);
    if (!is_infinite(d.deadline) || !is_infinite(d.liveliness_lease_duration)) {
        timed_endpoints.store(true);
    }
    {
        std::unique_lock lock(writers_mu);
        writers.emplace(id, slot);
    }
    {
        std::lock_guard lock(matching_mu);
        match_writer(slot);
    }
    rtps::WireResult<std::vector<rtps::OutboundDatagram>> out = [&] {
        std::lock_guard lock(sedp_mu);
        return sedp->announce_publication(slot->data);
    }();
    recompute_routes();
    record(telemetry::Event("user_writer.created", telemetry::Level::Info, telemetry::Component::Dcps)
               .with_attr("topic", slot->data.topic_name)
               .with_attr("type", slot->data.type_name)
               .with_attr("reliable", slot->config.reliable ? "true" : "false"));
    if (!out) return unexpected(DdsError{DdsError::Kind::WireError, "sedp announce_publication"});
    send_meta_all(*out);
    raise_tick_wake();
    return id;
}

Result<std::pair<rtps::EntityId, std::shared_ptr<SampleChannel>>, DdsError>
RuntimeCore::register_reader(UserReaderConfig wanted, bool keyed) {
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
    r->set_skip_missing(!wanted.reliable);
    auto slot = std::make_shared<UserReaderSlot>(std::move(*r));
    if (wanted.data_representation) {
        slot->accepts = *wanted.data_representation;
    } else {
        slot->accepts = config.data_representation_offer;
        if (!contains(slot->accepts, 2)) slot->accepts.push_back(2);
        if (!contains(slot->accepts, 0)) slot->accepts.push_back(0);
    }
    slot->keyed = keyed;
    slot->channel = std::make_shared<SampleChannel>(
        wanted.max_queued_samples, wanted.max_queued_bytes,
        wanted.reliable && wanted.history_kind == rtps::HistoryKind::KeepAll);
    // Once the consumer has made room, the writers hear at once what the reader misses, so that
    // they repair what it left while held back.
    slot->channel->set_on_room([weak = weak_from_this(), id] {
        auto core = weak.lock();
        if (!core) return;
        auto reader = core->reader_slot(id);
        if (!reader) return;
        std::lock_guard lock(reader->mu);
        const Instant at = core->now();
        reader->reader.owe_responses(at);
        if (auto acks = reader->reader.tick_outbound(at)) {
            for (const auto& d : *acks)
                core->send_user(d, {});
        }
    });
    rtps::SubscriptionBuiltinTopicData& d = slot->data;
    fill_endpoint_record(d, wanted, rtps::Guid{prefix, id});
    d.type_information = local_type_information(wanted.type_name);
    d.data_representation = slot->accepts;
    slot->config = std::move(wanted);
    if (!is_infinite(d.deadline) || !is_infinite(d.liveliness_lease_duration)) {
        timed_endpoints.store(true);
    }
    auto channel = slot->channel;
    {
        std::unique_lock lock(readers_mu);
        readers.emplace(id, slot);
    }
    {
        std::lock_guard lock(matching_mu);
        match_reader(slot);
    }
    rtps::WireResult<std::vector<rtps::OutboundDatagram>> out = [&] {
        std::lock_guard lock(sedp_mu);
        return sedp->announce_subscription(slot->data);
    }();
    recompute_routes();
    record(telemetry::Event("user_reader.created", telemetry::Level::Info, telemetry::Component::Dcps)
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
    {
        // Under the matching lock: no matching pass can pair the writer again once it is out
        // of the table.
        std::lock_guard matching(matching_mu);
        {
            std::unique_lock lock(writers_mu);
            auto it = writers.find(id);
            if (it == writers.end()) {
                return unexpected(DdsError::bad_parameter("unknown writer entity id"));
            }
            slot = std::move(it->second);
            writers.erase(it);
        }
        std::lock_guard lock(slot->mu);
        slot->removed = true;
        // What batched writes left open still leaves, before the writer's record is disposed.
        std::vector<rtps::OutboundDatagram> out;
        (void)slot->writer.flush(out);
        for (const auto& d : out)
            send_user(d, slot.get());
        slot->same_host.clear();
        slot->route.clear();
        slot->acked.notify_all();
    }
    const rtps::Guid guid = slot->data.endpoint_guid;
    // Every pair of the writer, bound or not: their rings close.
    for (const auto& p : same_host.snapshot())
        if (p.writer == guid) same_host.remove(p.writer, p.reader);
    on_writer_removed(id);
    rtps::WireResult<std::vector<rtps::OutboundDatagram>> out = [&] {
        std::lock_guard lock(sedp_mu);
        return sedp->dispose_publication(guid);
    }();
    record(telemetry::Event("user_writer.removed", telemetry::Level::Info, telemetry::Component::Dcps)
               .with_attr("topic", slot->data.topic_name)
               .with_attr("type", slot->data.type_name));
    if (!out) return unexpected(DdsError{DdsError::Kind::WireError, "sedp dispose_publication"});
    send_meta_all(*out);
    raise_tick_wake();
    return {};
}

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
    slot->channel->close();
    rtps::WireResult<std::vector<rtps::OutboundDatagram>> out = [&] {
        std::lock_guard lock(sedp_mu);
        return sedp->dispose_subscription(guid);
    }();
    record(telemetry::Event("user_reader.removed", telemetry::Level::Info, telemetry::Component::Dcps)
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
    return it == writers.end() ? nullptr : it->second;
}

std::shared_ptr<UserReaderSlot> RuntimeCore::reader_slot(const rtps::EntityId& id) const {
    std::shared_lock lock(readers_mu);
    auto it = readers.find(id);
    return it == readers.end() ? nullptr : it->second;
}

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

bool RuntimeCore::has_user_endpoints() const {
    {
        std::shared_lock lock(writers_mu);
        if (!writers.empty()) return true;
    }
    std::shared_lock lock(readers_mu);
    return !readers.empty();
}

// ---- matching ---------------------------------------------------------------------------------

std::vector<Locator> RuntimeCore::endpoint_or_default_locators(const std::vector<Locator>& own,
                                                               const GuidPrefix& p) const {
    if (!own.empty()) return usable_user_locators(own, p);
    std::lock_guard lock(participants_mu);
    const discovery::KnownParticipant* k = participants.find(p);
    if (k == nullptr || !k->participant.data.default_unicast_locator) return {};
    return {*k->participant.data.default_unicast_locator};
}

bool RuntimeCore::on_this_host(const GuidPrefix& p) const {
    if (!host_identity) return false;
    std::lock_guard lock(participants_mu);
    const discovery::KnownParticipant* k = participants.find(p);
    if (k == nullptr || !k->participant.data.shm_locator) return false;
    const auto theirs = decode_host_identity(*k->participant.data.shm_locator);
    return theirs && *theirs == *host_identity;
}

bool RuntimeCore::wants_pair(const GuidPrefix& p, const std::vector<Locator>& locators) {
    // The shared-memory user transport already carries what goes to a Shm locator.
    return pairing && p != prefix &&
           std::none_of(locators.begin(), locators.end(),
                        [](const Locator& l) { return l.kind == rtps::LocatorKind::Shm; }) &&
           // A runtime of this process is reached in memory already.
           std::none_of(locators.begin(), locators.end(),
                        [&](const Locator& l) {
                            return inproc_peer_at(l, InprocInbox::Kind::User) != nullptr;
                        }) &&
           on_this_host(p);
}

std::vector<Locator> RuntimeCore::usable_user_locators(std::vector<Locator> locators,
                                                       const GuidPrefix& p) const {
    const auto is_shm = [](const Locator& l) { return l.kind == rtps::LocatorKind::Shm; };
    if (std::none_of(locators.begin(), locators.end(), is_shm)) return locators;
    if (serves_shm && on_this_host(p)) {
        std::erase_if(locators, [&](const Locator& l) { return !is_shm(l); });
    } else {
        std::erase_if(locators, is_shm);
    }
    return locators;
}

void RuntimeCore::pair_writer(const std::shared_ptr<UserWriterSlot>& slot, const rtps::Guid& reader,
                              const std::vector<Locator>& locators) {
    auto ring = same_host.open_owner(shm_config_for_pair(*host_identity),
                                     slot->data.endpoint_guid, reader);
    if (!ring) return;
    {
        std::lock_guard lock(slot->mu);
        // The reader may have gone while the ring opened.
        if (slot->writer.reader_proxy(reader) != nullptr) {
            // The ring carries what goes to this reader, and the network's copy (before the
            // reader attaches, or past a full ring) stays on this host, whose loopback takes
            // datagrams of this size too.
            if (const auto wide = wide_fragmentation(ring->max_datagram())) {
                (void)slot->writer.set_reader_fragmentation(reader, wide->fragment_size, wide->mtu);
            }
            std::erase_if(slot->same_host, [&](const auto& r) { return r.reader == reader; });
            slot->same_host.push_back(UserWriterSlot::SameHostRoute{reader, locators, std::move(ring)});
            return;
        }
    }
    same_host.remove(slot->data.endpoint_guid, reader);
}

void RuntimeCore::pair_reader(const std::shared_ptr<UserReaderSlot>& slot, const rtps::Guid& writer,
                              const std::vector<Locator>&) {
    (void)same_host.open_consumer(shm_config_for_pair(*host_identity), slot->data.endpoint_guid,
                                  writer, [this](const common::SharedBytes& bytes) {
                                      handle_user_datagram(bytes, now());
                                  });
}

void RuntimeCore::unpair_reader(const rtps::Guid& remote_reader) {
    for (const auto& w : writer_snapshot()) {
        {
            std::lock_guard lock(w->mu);
            std::erase_if(w->same_host, [&](const auto& r) { return r.reader == remote_reader; });
        }
        same_host.remove(w->data.endpoint_guid, remote_reader);
    }
}

void RuntimeCore::unpair_writer(const rtps::Guid& remote_writer) {
    for (const auto& r : reader_snapshot())
        same_host.remove(remote_writer, r->data.endpoint_guid);
}

void RuntimeCore::match_writer(const std::shared_ptr<UserWriterSlot>& slot) {
    std::vector<rtps::SubscriptionBuiltinTopicData> candidates;
    {
        std::lock_guard lock(sedp_mu);
        for (const auto& [g, s] : sedp->cache().subscriptions()) {
            if (s.data.topic_name == slot->data.topic_name && s.data.type_name == slot->data.type_name) {
                candidates.push_back(s.data);
            }
        }
        if (sedp->cache().topic_name_conflicts(slot->data.topic_name, slot->data.type_name)) {
            inconsistent_topics.fetch_add(1);
        }
    }
    std::vector<std::pair<rtps::Guid, std::vector<Locator>>> to_pair;
    for (const auto& sub : candidates) {
        if (ignored_remote(sub.endpoint_guid, sub.topic_name, false)) continue;
        const std::vector<Locator> locs =
            endpoint_or_default_locators(sub.unicast_locators, sub.endpoint_guid.prefix);
        if (locs.empty()) continue;
        // Type information is set before the slot is published and never changes.
        const TypeVerdict types_ok = judge_types(slot->data.type_information, sub.type_information,
                                                 sub.endpoint_guid.prefix, false);
        std::lock_guard lock(slot->mu);
        if (slot->writer.reader_proxy(sub.endpoint_guid) != nullptr) continue;
        EndpointQos w{slot->data.durability, slot->data.deadline, slot->data.liveliness,
                      slot->data.liveliness_lease_duration, slot->data.ownership,
                      &slot->data.partition, slot->config.reliable};
        EndpointQos r{sub.durability, sub.deadline, sub.liveliness, sub.liveliness_lease_duration,
                      sub.ownership, &sub.partition,
                      sub.reliability == rtps::ReliabilityKind::Reliable};
        if (const std::uint32_t policy = qos_mismatch(w, r)) {
            if (slot->refused.insert(sub.endpoint_guid).second) {
                slot->incompatible.record(policy);
                record(telemetry::Event("qos.incompatible.offered", telemetry::Level::Warning,
                                        telemetry::Component::Dcps)
                           .with_attr("topic", slot->data.topic_name)
                           .with_attr("remote_reader", rtps::to_hex(sub.endpoint_guid))
                           .with_attr("policy", policy_name(policy)));
            }
            continue;
        }
        if (types_ok != TypeVerdict::Match) {
            if (types_ok == TypeVerdict::Refuse &&
                note_type_refusal(slot->data.endpoint_guid, sub.endpoint_guid)) {
                slot->incompatible.record(POLICY_TYPE);
                inconsistent_topics.fetch_add(1);
            }
            continue;
        }
        rtps::ReaderProxy proxy;
        proxy.remote_reader_guid = sub.endpoint_guid;
        proxy.unicast_locators = locs;
        proxy.reliable = sub.reliability == rtps::ReliabilityKind::Reliable;
        const auto [ok, rep] = rtps::data_representation::negotiate(
            slot->offer, sub.data_representation, this->config.data_repr_negotiate_all);
        proxy.data_representation = ok ? rep : 2;
        // Only a durable writer hands its history to a reader that comes late; TRANSIENT and
        // PERSISTENT are at least as durable as TRANSIENT_LOCAL.
        if (slot->data.durability == rtps::DurabilityKind::Volatile) {
            const rtps::SequenceNumber last = slot->writer.last_sequence_number();
            if (last >= 1) {
                proxy.highest_acked = last;
                proxy.highest_sent = last;
            }
        }
        slot->writer.add_reader_proxy(std::move(proxy));
        if (const auto limit = stream_datagram_limit(locs)) {
            if (const auto wide = wide_fragmentation(*limit)) {
                (void)slot->writer.set_reader_fragmentation(sub.endpoint_guid, wide->fragment_size,
                                                            wide->mtu);
            }
        }
        slot->reader_accepts[sub.endpoint_guid] = sub.data_representation;
        slot->refused.erase(sub.endpoint_guid);
        if (wants_pair(sub.endpoint_guid.prefix, locs)) to_pair.emplace_back(sub.endpoint_guid, locs);
        record(telemetry::Event("writer.matched_remote_reader", telemetry::Level::Info,
                                telemetry::Component::Discovery)
                   .with_attr("writer_eid", rtps::debug_text(slot->data.endpoint_guid.entity_id)));
    }
    // Opened on discovery, outside the slot lock: the reader side opens its end likewise.
    for (const auto& [reader, locs] : to_pair)
        pair_writer(slot, reader, locs);
}

void RuntimeCore::match_reader(const std::shared_ptr<UserReaderSlot>& slot) {
    std::vector<rtps::PublicationBuiltinTopicData> candidates;
    {
        std::lock_guard lock(sedp_mu);
        for (const auto& [g, p] : sedp->cache().publications()) {
            if (p.data.topic_name == slot->data.topic_name && p.data.type_name == slot->data.type_name) {
                candidates.push_back(p.data);
            }
        }
        if (sedp->cache().topic_name_conflicts(slot->data.topic_name, slot->data.type_name)) {
            inconsistent_topics.fetch_add(1);
        }
    }
    std::vector<std::pair<rtps::Guid, std::vector<Locator>>> to_pair;
    for (const auto& pub : candidates) {
        if (ignored_remote(pub.endpoint_guid, pub.topic_name, true)) continue;
        const std::vector<Locator> locs =
            endpoint_or_default_locators(pub.unicast_locators, pub.endpoint_guid.prefix);
        if (locs.empty()) continue;
        const TypeVerdict types_ok = judge_types(pub.type_information, slot->data.type_information,
                                                 pub.endpoint_guid.prefix, true);
        std::lock_guard lock(slot->mu);
        if (slot->reader.writer_state(pub.endpoint_guid) != nullptr) continue;
        EndpointQos w{pub.durability, pub.deadline, pub.liveliness, pub.liveliness_lease_duration,
                      pub.ownership, &pub.partition,
                      pub.reliability == rtps::ReliabilityKind::Reliable};
        EndpointQos r{slot->data.durability, slot->data.deadline, slot->data.liveliness,
                      slot->data.liveliness_lease_duration, slot->data.ownership,
                      &slot->data.partition, slot->config.reliable};
        if (const std::uint32_t policy = qos_mismatch(w, r)) {
            if (slot->refused.insert(pub.endpoint_guid).second) {
                slot->incompatible.record(policy);
                record(telemetry::Event("qos.incompatible.requested", telemetry::Level::Warning,
                                        telemetry::Component::Dcps)
                           .with_attr("topic", slot->data.topic_name)
                           .with_attr("remote_writer", rtps::to_hex(pub.endpoint_guid))
                           .with_attr("policy", policy_name(policy)));
            }
            continue;
        }
        if (types_ok != TypeVerdict::Match) {
            if (types_ok == TypeVerdict::Refuse &&
                note_type_refusal(pub.endpoint_guid, slot->data.endpoint_guid)) {
                slot->incompatible.record(POLICY_TYPE);
                inconsistent_topics.fetch_add(1);
            }
            continue;
        }
        slot->reader.add_writer_proxy(rtps::WriterProxy{pub.endpoint_guid, locs, {}});
        slot->ownership[pub.endpoint_guid] = pub.ownership_strength;
        slot->refused.erase(pub.endpoint_guid);
        if (wants_pair(pub.endpoint_guid.prefix, locs)) to_pair.emplace_back(pub.endpoint_guid, locs);
    }
    for (const auto& [writer, locs] : to_pair)
        pair_reader(slot, writer, locs);
}

void RuntimeCore::run_matching_pass() {
    std::lock_guard lock(matching_mu);
    for (const auto& w : writer_snapshot())
        match_writer(w);
    for (const auto& r : reader_snapshot())
        match_reader(r);
}

void RuntimeCore::on_sedp_events(const discovery::SedpEvents& ev) {
    {
        std::lock_guard lock(matching_mu);
        if (!ev.removed_publications.empty()) {
            for (const auto& r : reader_snapshot()) {
                std::lock_guard slot_lock(r->mu);
                for (const rtps::Guid& g : ev.removed_publications) {
                    r->reader.remove_writer_proxy(g);
                    r->ownership.erase(g);
                    r->refused.erase(g);
                }
            }
            for (const rtps::Guid& g : ev.removed_publications)
                unpair_writer(g);
        }
        if (!ev.removed_subscriptions.empty()) {
            for (const auto& w : writer_snapshot()) {
                std::lock_guard slot_lock(w->mu);
                for (const rtps::Guid& g : ev.removed_subscriptions) {
                    w->writer.remove_reader_proxy(g);
                    w->reader_accepts.erase(g);
                    w->refused.erase(g);
                }
                // A reader that is gone no longer holds a waiting writer back.
                if (w->waiting != 0) w->acked.notify_all();
            }
            for (const rtps::Guid& g : ev.removed_subscriptions)
                unpair_reader(g);
        }
        if (!ev.publications.empty()) {
            for (const auto& r : reader_snapshot())
                match_reader(r);
        }
        if (!ev.subscriptions.empty()) {
            for (const auto& w : writer_snapshot())
                match_writer(w);
        }
    }
    if (!ev.publications.empty() || !ev.subscriptions.empty()) raise_tick_wake();
}

void RuntimeCore::recompute_routes() {
    auto readers_now = reader_snapshot();
    for (const auto& w : writer_snapshot()) {
        std::vector<rtps::EntityId> route;
        std::vector<std::shared_ptr<UserReaderSlot>> joined;
        std::vector<RetainedSample> retained;
        rtps::Guid writer_guid;
        bool xcdr2 = false;
        {
            std::lock_guard lock(w->mu);
            for (const auto& r : readers_now) {
                // Reader fields read here are set before the slot is published and never change.
                if (r->data.topic_name != w->data.topic_name || r->data.type_name != w->data.type_name ||
                    !partitions_match(r->data.partition, w->data.partition)) {
                    continue;
                }
                const rtps::EntityId rid = r->data.endpoint_guid.entity_id;
                route.push_back(rid);
                if (std::find(w->route.begin(), w->route.end(), rid) == w->route.end()) {
                    joined.push_back(r);
                }
            }
            w->route = route;
            if (w->data.durability != rtps::DurabilityKind::Volatile) retained = w->retained;
            writer_guid = w->data.endpoint_guid;
            xcdr2 = !w->offer.empty() && w->offer.front() == 2;
        }
        for (const auto& r : joined) {
            for (const RetainedSample& s : retained) {
                UserSample u;
                u.payload = s.body;
                u.body_end = s.body->size();
                u.writer = writer_guid;
                u.xcdr2 = xcdr2;
                if (w->keyed) u.key_hash = s.key;
                r->channel->push_evicting(std::move(u));
            }
        }
    }
}

// ---- the write path ---------------------------------------------------------------------------

bool RuntimeCore::send_same_host(const UserWriterSlot& writer, const Locator& target,
                                 common::ByteView bytes) {
    for (const auto& route : writer.same_host) {
        if (std::find(route.locators.begin(), route.locators.end(), target) == route.locators.end()) {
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

void RuntimeCore::send_user(const rtps::OutboundDatagram& d, const UserWriterSlot* writer) {
    for (const Locator& l : *d.targets) {
        // A runtime of this process takes the datagram straight from memory; a ring only helps
        // for another process.
        if (send_inproc(l, InprocInbox::Kind::User, d.bytes)) {
            user_in_process.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (writer != nullptr && !writer->same_host.empty() && send_same_host(*writer, l, d.bytes)) {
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
        const auto gone = [] { return unexpected(DdsError::bad_parameter("unknown writer entity id")); };
        if (slot->removed) return gone();
        if (slot->config.history_kind == rtps::HistoryKind::KeepAll) {
            // Room for one more without pushing out what a reliable reader still misses.
            auto room = wait_for_room(*slot, lock, std::max<std::size_t>(slot->config.history_depth, 1) - 1,
                                      slot->config.max_blocking_time);
            if (!room) return unexpected(room.error());
            if (slot->removed) return gone();
            if (!*room) {
                return unexpected(DdsError{DdsError::Kind::Timeout,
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
            payload.insert(payload.end(), {0x00, static_cast<std::uint8_t>(xcdr2 ? 0x07 : 0x01), 0x00, pad});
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
        // Sent under the writer's lock: a HEARTBEAT that another thread builds next names
        // these samples, and must not overtake them (the reader would ask for them again).
        phase(2);
        for (const auto& d : out)
            send_user(d, slot.get());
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
                                                   std::size_t max_outstanding,
                                                   Duration timeout) {
    auto room = [&] {
        return static_cast<std::uint64_t>(slot.writer.outstanding()) <= max_outstanding;
    };
    if (room()) return true;
    // What is open goes now and the readers that lag are asked to acknowledge, rather than at
    // the next periodic HEARTBEAT; sent under the lock like every writer output.
    std::vector<rtps::OutboundDatagram> out;
    if (!slot.writer.flush(out, true)) {
        return unexpected(DdsError{DdsError::Kind::WireError, "user writer encode"});
    }
    for (const auto& d : out)
        send_user(d, &slot);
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
    std::lock_guard lock(slot->mu);
    if (slot->removed) return unexpected(DdsError::bad_parameter("unknown writer entity id"));
    if (!slot->writer.flush(out)) {
        return unexpected(DdsError{DdsError::Kind::WireError, "user writer encode"});
    }
    for (const auto& d : out)
        send_user(d, slot.get());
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

// ---- the receive path -------------------------------------------------------------------------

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
    // Repairs and HEARTBEATs leave under the writer's lock, in order with its writes.
    void send_writer_output(UserWriterSlot& w) {
        std::vector<rtps::OutboundDatagram> sent;
        (void)w.writer.tick(at, sent);
        for (const auto& d : sent)
            core.send_user(d, &w);
    }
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
    void on_gap(const rtps::ReceiveState&, const rtps::Guid& w, const rtps::GapSubmessage& d) override {
        each_reader(d.reader_id, [&](UserReaderSlot& r) { r.reader.handle_gap(w, d, delivered); });
    }
    void on_acknack(const rtps::ReceiveState&, const rtps::Guid& reader,
                    const rtps::AckNackSubmessage& d) override {
        if (auto w = core.writer_slot(d.writer_id)) {
            std::lock_guard lock(w->mu);
            w->writer.handle_acknack(reader, d);
            send_writer_output(*w);
            if (w->waiting != 0) w->acked.notify_all();
        }
    }
    void on_nackfrag(const rtps::ReceiveState&, const rtps::Guid& reader,
                     const rtps::NackFragSubmessage& d) override {
        if (auto w = core.writer_slot(d.writer_id)) {
            std::lock_guard lock(w->mu);
            w->writer.handle_nackfrag(reader, d);
            send_writer_output(*w);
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
        const Duration span{nanos(period)};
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
            const Duration lease{nanos(r->data.liveliness_lease_duration)};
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
        const Duration lifespan{nanos(w->data.lifespan)};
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
        // Sent under the writer's lock, in order with its writes (see write_sample).
        std::lock_guard lock(w->mu);
        if (w->removed) continue;
        (void)w->writer.tick(at, out);
        for (const auto& d : out)
            send_user(d, w.get());
        out.clear();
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

// ---- the public face --------------------------------------------------------------------------

Result<rtps::EntityId, DdsError> DcpsRuntime::register_user_writer_kind(UserWriterConfig config,
                                                                        bool keyed) {
    const rtps::LivelinessKind liveliness = config.liveliness_kind;
    const rtps::Duration lease = config.liveliness_lease;
    auto id = core_->register_writer(std::move(config), keyed);
    if (id) core_->on_writer_registered(*id, liveliness, lease);
    return id;
}

Result<std::pair<rtps::EntityId, std::shared_ptr<SampleChannel>>, DdsError>
DcpsRuntime::register_user_reader_kind(UserReaderConfig config, bool keyed) {
    return core_->register_reader(std::move(config), keyed);
}

Result<void, DdsError> DcpsRuntime::write_user_sample_keyed(
    const rtps::EntityId& writer, common::ByteView payload, const std::optional<rtps::KeyHash>& key,
    const std::optional<rtps::Time>& timestamp, Batching batching) {
    auto written = core_->write_sample(writer, payload, key, timestamp, batching);
    if (written) core_->note_write(writer);
    return written;
}

Result<void, DdsError> DcpsRuntime::dispose_user_instance(const rtps::EntityId& writer,
                                                          const rtps::KeyHash& key,
                                                          const std::optional<rtps::Time>& timestamp) {
    auto written = core_->write_sample(writer, {}, key, timestamp, Batching::SendNow,
                                       rtps::ChangeKind::Disposed);
    if (written) core_->note_write(writer);
    return written;
}

Result<void, DdsError> DcpsRuntime::unregister_user_instance(
    const rtps::EntityId& writer, const rtps::KeyHash& key,
    const std::optional<rtps::Time>& timestamp) {
    auto written = core_->write_sample(writer, {}, key, timestamp, Batching::SendNow,
                                       rtps::ChangeKind::Unregistered);
    if (written) core_->note_write(writer);
    return written;
}

Result<void, DdsError> DcpsRuntime::remove_user_writer(const rtps::EntityId& writer) {
    return core_->remove_writer(writer);
}

Result<void, DdsError> DcpsRuntime::remove_user_reader(const rtps::EntityId& reader) {
    return core_->remove_reader(reader);
}

Result<void, DdsError> DcpsRuntime::flush_user_writer(const rtps::EntityId& writer) {
    return core_->flush_writer(writer);
}

Result<bool, DdsError> DcpsRuntime::wait_user_writer_outstanding(const rtps::EntityId& writer,
                                                                 std::size_t max_outstanding,
                                                                 common::Duration timeout) {
    return core_->wait_outstanding(writer, max_outstanding, timeout);
}

EndpointStatus DcpsRuntime::writer_status(const rtps::EntityId& id) const {
    EndpointStatus s;
    if (auto w = core_->writer_slot(id)) {
        std::lock_guard lock(w->mu);
        s.matched = w->writer.reader_proxies().size();
        s.incompatible = w->incompatible;
        for (const auto& p : w->writer.reader_proxies()) {
            if (p.highest_acked < w->writer.last_sequence_number()) ++s.unacknowledged;
            if (p.reliable) ++s.reliable_matched;
            if (p.reliable && p.heard_from) ++s.heard_from;
        }
        s.outstanding = static_cast<std::uint64_t>(w->writer.outstanding());
        s.deadline_missed = w->deadline_missed;
        s.liveliness_lost = w->liveliness_lost;
    }
    return s;
}

EndpointStatus DcpsRuntime::reader_status(const rtps::EntityId& id) const {
    EndpointStatus s;
    if (auto r = core_->reader_slot(id)) {
        std::lock_guard lock(r->mu);
        s.matched = r->reader.writer_states().size();
        s.incompatible = r->incompatible;
        s.received = r->received;
        s.deadline_missed = r->deadline_missed;
        s.liveliness_lost = r->became_not_alive;
        s.dropped = r->channel->dropped();
    }
    return s;
}

std::uint64_t DcpsRuntime::inconsistent_topics() const { return core_->inconsistent_topics.load(); }

// ---- ignoring ---------------------------------------------------------------------------------

std::shared_ptr<IgnoreFilter> RuntimeCore::ignore_filter_or_new() {
    std::lock_guard lock(ignore_mu);
    if (!ignore) ignore = std::make_shared<IgnoreFilter>();
    return ignore;
}

void RuntimeCore::unmatch_ignored() {
    std::lock_guard lock(matching_mu);
    std::vector<rtps::Guid> readers_gone, writers_gone;
    for (const auto& w : writer_snapshot()) {
        std::lock_guard slot_lock(w->mu);
        std::vector<rtps::Guid> gone;
        for (const auto& p : w->writer.reader_proxies())
            if (ignored_remote(p.remote_reader_guid, w->data.topic_name, false)) gone.push_back(p.remote_reader_guid);
        for (const auto& g : gone) {
            w->writer.remove_reader_proxy(g);
            w->reader_accepts.erase(g);
        }
        if (!gone.empty() && w->waiting != 0) w->acked.notify_all();
        readers_gone.insert(readers_gone.end(), gone.begin(), gone.end());
    }
    for (const auto& r : reader_snapshot()) {
        std::lock_guard slot_lock(r->mu);
        std::vector<rtps::Guid> gone;
        for (const auto& st : r->reader.writer_states())
            if (ignored_remote(st.proxy.remote_writer_guid, r->data.topic_name, true)) gone.push_back(st.proxy.remote_writer_guid);
        for (const auto& g : gone) {
            r->reader.remove_writer_proxy(g);
            r->ownership.erase(g);
        }
        writers_gone.insert(writers_gone.end(), gone.begin(), gone.end());
    }
    for (const auto& g : readers_gone)
        unpair_reader(g);
    for (const auto& g : writers_gone)
        unpair_writer(g);
}

void DcpsRuntime::install_ignore_filter(std::shared_ptr<IgnoreFilter> filter) {
    {
        std::lock_guard lock(core_->ignore_mu);
        core_->ignore = std::move(filter);
    }
    core_->unmatch_ignored();
}

void DcpsRuntime::ignore_participant(const rtps::GuidPrefix& participant) {
    core_->ignore_filter_or_new()->ignore_participant(participant_handle(participant));
    // Everything known of it goes, as when it leaves; its announcements are not heard again.
    core_->forget_participant(participant, false);
}

void DcpsRuntime::ignore_topic(const std::string& topic_name) {
    core_->ignore_filter_or_new()->ignore_topic(topic_handle(topic_name));
    core_->unmatch_ignored();
}

void DcpsRuntime::ignore_publication(const rtps::Guid& writer) {
    core_->ignore_filter_or_new()->ignore_publication(instance_handle(writer));
    core_->unmatch_ignored();
}

void DcpsRuntime::ignore_subscription(const rtps::Guid& reader) {
    core_->ignore_filter_or_new()->ignore_subscription(instance_handle(reader));
    core_->unmatch_ignored();
}

UserTraffic DcpsRuntime::user_traffic() const {
    return UserTraffic{core_->user_socket.load(), core_->user_in_process.load(),
                       core_->user_same_host.load(), core_->user_same_host_fallback.load()};
}

std::vector<SameHostPair> DcpsRuntime::same_host_pairs() const {
    std::vector<SameHostPair> out;
    for (const auto& p : core_->same_host.snapshot()) {
        SameHostPair q;
        q.writer = p.writer;
        q.reader = p.reader;
        q.bound = p.state == SameHostTracker::State::Bound;
        q.reader_side = p.consumer;
        q.attached = p.ring && p.ring->consumer_attached();
        q.reason = p.reason;
        out.push_back(std::move(q));
    }
    return out;
}

}  // namespace halvora::dcps
