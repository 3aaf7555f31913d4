/*
 * Reads the system clock and returns nanoseconds since the Unix epoch, clamping times before the
 * epoch to zero.
 */
#include "platform/clock.hpp"

namespace halvora::platform {

std::uint64_t wall_clock_unix_nanos() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace halvora::platform
