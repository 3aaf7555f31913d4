// The runtime's public face for user writers and readers (dcps/runtime.hpp): each call hands over
// to the runtime's state; the work is done in user_registration.cpp, user_matching.cpp,
// user_write_path.cpp and user_receive_path.cpp.

#include "dcps/user_endpoints_internal.hpp"

namespace halvora::dcps {

// ---- the public face --------------------------------------------------------------------------

Result<rtps::EntityId, DdsError> DcpsRuntime::register_user_writer_kind(UserWriterConfig config,
                                                                        bool keyed) {
    // The liveliness settings are copied out before config is moved into register_writer.
    const rtps::LivelinessKind liveliness = config.liveliness_kind;
    const rtps::Duration lease = config.liveliness_lease;
    auto id = core_->register_writer(std::move(config), keyed);
    // Liveliness tracking starts only for a writer whose registration succeeded.
    if (id) core_->on_writer_registered(*id, liveliness, lease);
    return id;
}

Result<std::pair<rtps::EntityId, std::shared_ptr<SampleChannel>>, DdsError>
DcpsRuntime::register_user_reader_kind(UserReaderConfig config, bool keyed) {
    // On success the caller gets the reader's id and the channel its samples arrive on.
    return core_->register_reader(std::move(config), keyed);
}

Result<void, DdsError> DcpsRuntime::write_user_sample_keyed(
    const rtps::EntityId& writer, common::ByteView payload, const std::optional<rtps::KeyHash>& key,
    const std::optional<rtps::Time>& timestamp, Batching batching) {
    // Only a write that succeeded is passed on to note_write.
    auto written = core_->write_sample(writer, payload, key, timestamp, batching);
    if (written) core_->note_write(writer);
    return written;
}

Result<void, DdsError> DcpsRuntime::dispose_user_instance(
    const rtps::EntityId& writer, const rtps::KeyHash& key,
    const std::optional<rtps::Time>& timestamp) {
    // A dispose is an empty payload carrying the key and the Disposed change kind, always sent at
    // once rather than batched.
    auto written = core_->write_sample(writer, {}, key, timestamp, Batching::SendNow,
                                       rtps::ChangeKind::Disposed);
    if (written) core_->note_write(writer);
    return written;
}

Result<void, DdsError> DcpsRuntime::unregister_user_instance(
    const rtps::EntityId& writer, const rtps::KeyHash& key,
    const std::optional<rtps::Time>& timestamp) {
    // Like dispose, but with the Unregistered change kind.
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

// Forwards the writer, the outstanding limit and the timeout to the core; the bool result comes
// back from wait_outstanding unchanged.
Result<bool, DdsError> DcpsRuntime::wait_user_writer_outstanding(const rtps::EntityId& writer,
                                                                 std::size_t max_outstanding,
                                                                 common::Duration timeout) {
    return core_->wait_outstanding(writer, max_outstanding, timeout);
}

// An unknown id returns a default-constructed status. All fields are read under the slot lock, so
// they come from one moment.
EndpointStatus DcpsRuntime::writer_status(const rtps::EntityId& id) const {
    EndpointStatus s;
    if (auto w = core_->writer_slot(id)) {
        std::lock_guard lock(w->mu);
        s.matched = w->writer.reader_proxies().size();
        s.incompatible = w->incompatible;
        for (const auto& p : w->writer.reader_proxies()) {
            // Counts proxies acked below the writer's last sequence number. Example: last 10 and
            // acks of 10, 7 and 0 give unacknowledged 2.
            if (p.highest_acked < w->writer.last_sequence_number()) ++s.unacknowledged;
            if (p.reliable) ++s.reliable_matched;
            // heard_from counts only reliable proxies that have been heard from.
            if (p.reliable && p.heard_from) ++s.heard_from;
        }
        s.outstanding = static_cast<std::uint64_t>(w->writer.outstanding());
        s.deadline_missed = w->deadline_missed;
        s.liveliness_lost = w->liveliness_lost;
    }
    return s;
}

// An unknown id returns a default status; the same slot-lock snapshot as for writers applies.
EndpointStatus DcpsRuntime::reader_status(const rtps::EntityId& id) const {
    EndpointStatus s;
    if (auto r = core_->reader_slot(id)) {
        std::lock_guard lock(r->mu);
        s.matched = r->reader.writer_states().size();
        s.incompatible = r->incompatible;
        s.received = r->received;
        s.deadline_missed = r->deadline_missed;
        s.liveliness_lost = r->became_not_alive;
        // dropped is the channel's own eviction count, taken under its leaf lock while the slot
        // lock is held.
        s.dropped = r->channel->dropped();
    }
    return s;
}

std::uint64_t DcpsRuntime::inconsistent_topics() const {
    return core_->inconsistent_topics.load();
}

// ---- ignoring ---------------------------------------------------------------------------------

void DcpsRuntime::install_ignore_filter(std::shared_ptr<IgnoreFilter> filter) {
    {
        // The new filter replaces the old one outright. Existing matches it now covers are dropped
        // at once, since matching only checks new candidates.
        std::lock_guard lock(core_->ignore_mu);
        core_->ignore = std::move(filter);
    }
    core_->unmatch_ignored();
}

void DcpsRuntime::ignore_participant(const rtps::GuidPrefix& participant) {
    // The filter is created on first use.
    core_->ignore_filter_or_new()->ignore_participant(participant_handle(participant));
    // Everything known of it goes, as when it leaves; its announcements are not heard again.
    core_->forget_participant(participant, false);
}

void DcpsRuntime::ignore_topic(const std::string& topic_name) {
    // The topic is recorded in the filter, and current matches on it are then torn down.
    core_->ignore_filter_or_new()->ignore_topic(topic_handle(topic_name));
    core_->unmatch_ignored();
}

void DcpsRuntime::ignore_publication(const rtps::Guid& writer) {
    // Recording the publication keeps it from being matched again; unmatch_ignored drops the
    // matches already made.
    core_->ignore_filter_or_new()->ignore_publication(instance_handle(writer));
    core_->unmatch_ignored();
}

void DcpsRuntime::ignore_subscription(const rtps::Guid& reader) {
    // Same for a remote reader: recorded, then unmatched from local writers.
    core_->ignore_filter_or_new()->ignore_subscription(instance_handle(reader));
    core_->unmatch_ignored();
}

UserTraffic DcpsRuntime::user_traffic() const {
    // Each counter is loaded on its own, so the four values need not come from the same instant.
    return UserTraffic{core_->user_socket.load(), core_->user_in_process.load(),
                       core_->user_same_host.load(), core_->user_same_host_fallback.load()};
}

std::vector<SameHostPair> DcpsRuntime::same_host_pairs() const {
    std::vector<SameHostPair> out;
    for (const auto& p : core_->same_host.snapshot()) {
        SameHostPair q;
        q.writer = p.writer;
        q.reader = p.reader;
        // bound is true only in the Bound state; attached also requires a ring that is present.
        q.bound = p.state == SameHostTracker::State::Bound;
        q.reader_side = p.consumer;
        q.attached = p.ring && p.ring->consumer_attached();
        q.reason = p.reason;
        out.push_back(std::move(q));
    }
    return out;
}

}  // namespace halvora::dcps
