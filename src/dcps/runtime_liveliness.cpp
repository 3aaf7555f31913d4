// Writer liveliness in the runtime: how often our participant pulses, which writes assert it,
// and what the other participants pulse.

#include "dcps/runtime_core_internal.hpp"

namespace halvora::dcps {

namespace {

// Pulses a third of a lease apart, so that one lost pulse (repaired a heartbeat later) still
// arrives in time; never more often than this, whatever lease a writer asks for.
constexpr Duration MIN_PULSE_PERIOD = std::chrono::milliseconds(10);

Duration third_of(Duration lease) { return std::max(lease / 3, MIN_PULSE_PERIOD); }

}  // namespace

Duration RuntimeCore::wlp_period_for(const RuntimeConfig& c) {
    return c.wlp_period != Duration::zero() ? Duration(c.wlp_period) : Duration(c.lease_duration / 3);
}

void RuntimeCore::on_writer_registered(const rtps::EntityId& id, rtps::LivelinessKind kind,
                                       const rtps::Duration& lease) {
    const std::optional<Duration> finite = discovery::to_duration(lease);
    std::lock_guard lock(wlp_mu);
    auto shorter = [&](std::optional<Duration>& shortest) {
        if (finite && (!shortest || *finite < *shortest)) shortest = *finite;
    };
    if (kind == rtps::LivelinessKind::Automatic) {
        shorter(shortest_automatic_lease);
        // A reader of an automatic writer with a finite lease hears from it through our
        // automatic pulses (Fast DDS asserts such writers only on those and on data).
        if (shortest_automatic_lease) {
            wlp->set_period(std::min(wlp_period_for(config), third_of(*shortest_automatic_lease)));
        }
    } else if (kind == rtps::LivelinessKind::ManualByParticipant) {
        shorter(shortest_manual_lease);
        manual_writers.insert(id);
        any_manual_writer.store(true);
        wlp->set_manual_interval(shortest_manual_lease ? third_of(*shortest_manual_lease)
                                                       : wlp_period_for(config));
    }
}

void RuntimeCore::on_writer_removed(const rtps::EntityId& id) {
    // The shortest leases among the writers left (the removed one is out of the table).
    std::optional<Duration> automatic, manual;
    for (const auto& w : writer_snapshot()) {
        const std::optional<Duration> finite = discovery::to_duration(w->data.liveliness_lease_duration);
        if (!finite || w->data.liveliness == rtps::LivelinessKind::ManualByTopic) continue;
        auto& shortest = w->data.liveliness == rtps::LivelinessKind::Automatic ? automatic : manual;
        if (!shortest || *finite < *shortest) shortest = *finite;
    }
    std::lock_guard lock(wlp_mu);
    manual_writers.erase(id);
    any_manual_writer.store(!manual_writers.empty());
    shortest_automatic_lease = automatic;
    shortest_manual_lease = manual;
    wlp->set_period(automatic ? std::min(wlp_period_for(config), third_of(*automatic))
                              : wlp_period_for(config));
    wlp->set_manual_interval(manual ? third_of(*manual) : wlp_period_for(config));
}

void RuntimeCore::note_write(const rtps::EntityId& id) {
    if (!any_manual_writer.load(std::memory_order_relaxed)) return;
    {
        std::lock_guard lock(wlp_mu);
        if (!manual_writers.contains(id)) return;
        wlp->assert_manual();
    }
    raise_tick_wake();
}

void RuntimeCore::assert_participant_liveliness() {
    {
        std::lock_guard lock(wlp_mu);
        wlp->assert_manual();
    }
    raise_tick_wake();
}

void DcpsRuntime::assert_liveliness() { core_->assert_participant_liveliness(); }

std::vector<std::pair<rtps::GuidPrefix, discovery::RemoteLiveliness>>
DcpsRuntime::remote_liveliness() const {
    std::lock_guard lock(core_->wlp_mu);
    const auto& table = core_->wlp->remote_liveliness();
    return {table.begin(), table.end()};
}

std::uint64_t DcpsRuntime::liveliness_pulses_sent() const {
    std::lock_guard lock(core_->wlp_mu);
    return core_->wlp->pulses_sent();
}

}  // namespace halvora::dcps
