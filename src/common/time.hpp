#pragma once
// Time types. Protocol objects take `Elapsed` (time since the runtime started) as an argument;
// only runtimes read the monotonic clock. Wall-clock time is read in exactly one place.

#include <chrono>
#include <cstdint>

namespace halvora::common {

using Elapsed = std::chrono::nanoseconds;

// Nanoseconds since the Unix epoch from the system clock.
std::uint64_t wall_clock_unix_nanos();

// A monotonic origin; `elapsed()` gives the time since it was taken.
class MonotonicOrigin {
public:
    MonotonicOrigin() : origin_(std::chrono::steady_clock::now()) {}
    Elapsed elapsed() const {
        return std::chrono::duration_cast<Elapsed>(std::chrono::steady_clock::now() - origin_);
    }

private:
    std::chrono::steady_clock::time_point origin_;
};

}  // namespace halvora::common
