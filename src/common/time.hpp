#pragma once
// Time types. Protocol objects take `Elapsed` (time since the runtime started) as an argument;
// only runtimes read the monotonic clock (platform/clock.hpp).

#include <chrono>

namespace halvora::common {

using Elapsed = std::chrono::nanoseconds;

}  // namespace halvora::common
