#pragma once
// Clocks. Protocol objects take a `common::Instant` (see instant.hpp) as an argument; only
// runtimes read the monotonic clock. Wall-clock time is read in exactly one place.

#include <chrono>
#include <cstdint>

#include "common/instant.hpp"

namespace halvora::common {

// Nanoseconds since the Unix epoch from the system clock.
std::uint64_t wall_clock_unix_nanos();

// A monotonic origin, taken when the runtime starts; `now()` is the instant on its timeline.
class MonotonicOrigin {
  public:
    MonotonicOrigin() : origin_(std::chrono::steady_clock::now()) {}
    Duration elapsed() const {
        return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - origin_);
    }
    Instant now() const { return Instant::from_start(elapsed()); }

  private:
    std::chrono::steady_clock::time_point origin_;
};

}  // namespace halvora::common
