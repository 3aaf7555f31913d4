#pragma once
// The clocks. Only runtimes and the I/O modules read them; protocol objects get the time as an
// argument. Wall-clock time is read in exactly one place.

#include <chrono>
#include <cstdint>

#include "common/time.hpp"

namespace halvora::platform {

// Nanoseconds since the Unix epoch from the system clock.
std::uint64_t wall_clock_unix_nanos();

// A monotonic origin; `elapsed()` gives the time since it was taken.
class MonotonicOrigin {
  public:
    MonotonicOrigin() : origin_(std::chrono::steady_clock::now()) {}
    common::Duration elapsed() const {
        return std::chrono::duration_cast<common::Duration>(std::chrono::steady_clock::now() -
                                                            origin_);
    }
    // The instant on the timeline that starts at this origin.
    common::Instant now() const { return common::Instant::from_start(elapsed()); }
    std::chrono::steady_clock::time_point origin() const { return origin_; }

  private:
    std::chrono::steady_clock::time_point origin_;
};

}  // namespace halvora::platform
