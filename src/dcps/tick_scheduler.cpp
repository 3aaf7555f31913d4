/*
 * Keeps at most one pending wake-up instant per event kind and lets the tick thread sleep on a
 * condition variable until the earliest of them, or at most IDLE_WAIT. raise and stop notify the
 * sleeper, and wait returns every event that is due at once.
 */
#include <algorithm>

#include "dcps/tick_scheduler_internal.hpp"

namespace halvora::dcps {

using common::Instant;

void TickScheduler::raise(Event e, Instant at) {
    {
        std::lock_guard lock(mu_);
        std::optional<Instant>& slot = e == Event::Tick ? tick_at_ : housekeep_at_;
        // A later or equal instant is dropped: with 100 ms pending, raising 150 ms keeps 100 ms,
        // while raising 80 ms moves it to 80 ms.
        if (slot && *slot <= at) return;
        slot = at;
    }
    cv_.notify_one();
}

void TickScheduler::stop() {
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
    }
    cv_.notify_all();
}

std::optional<TickScheduler::Due> TickScheduler::wait(const platform::MonotonicOrigin& origin) {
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
        // The instant is relative to origin, so it is turned into a clock time; the loop checks
        // everything again after any wake-up.
        cv_.wait_until(lock, origin.origin() + until.since_start());
    }
    return std::nullopt;
}

}  // namespace halvora::dcps
