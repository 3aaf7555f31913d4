#pragma once
// When the runtime's tick thread wakes (runtime_threads.cpp). Not a public header.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "common/instant.hpp"
#include "platform/clock.hpp"

namespace halvora::dcps {

// The longest the tick sleeps with nothing due.
inline constexpr common::Duration IDLE_WAIT = std::chrono::milliseconds(250);

// Times the tick thread. At most one pending instant per event kind: raising an event earlier
// than the pending one moves it, later is a no-op, so wake-ups can never pile up.
//
// Thread safety: every member may be called from any thread.
class TickScheduler {
  public:
    enum class Event : std::uint8_t { Tick, Housekeep };

    void raise(Event e, common::Instant at);
    void stop();
    // Waits until an event is due (or IDLE_WAIT passes with nothing pending); returns the due
    // events, or nullopt once stopped.
    struct Due {
        bool tick = false;
        bool housekeep = false;
    };
    std::optional<Due> wait(const platform::MonotonicOrigin& origin);

  private:
    // A leaf lock: nothing else is taken under it, and it is taken under none but the runtime
    // locks that raise an event (a writer's slot lock when a lifespan starts).
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::optional<common::Instant> tick_at_;
    std::optional<common::Instant> housekeep_at_;
    bool stopped_ = false;
};

}  // namespace halvora::dcps
