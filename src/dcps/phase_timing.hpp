#pragma once
// Optional timing of the user data path, for finding where a write or a receive spends its
// time: on when HALVORA_PHASE_TIMING is exactly "1" (read once per process); the sums are
// printed on standard error when a runtime is destroyed and HALVORA_PHASE_DUMP is exactly "1".

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace halvora::dcps {

struct PhaseTimes {
    std::atomic<std::uint64_t> write_user_ns{0};
    std::atomic<std::uint64_t> write_user_calls{0};
    std::atomic<std::uint64_t> handle_user_ns{0};
    std::atomic<std::uint64_t> handle_user_calls{0};
    // Slot lookup, slot lock acquisition, writer write and framing, dispatch.
    std::array<std::atomic<std::uint64_t>, 4> write_sub_ns{};
    std::atomic<std::uint64_t> handle_sub_ns{0};
};

// The process-wide sums.
PhaseTimes& phase_times();
bool phase_timing_enabled();
// The dump lines, as printed.
std::string phase_dump_text();
void phase_dump_if_asked();

// Nanoseconds since `start`, for adding to a sum.
inline std::uint64_t nanos_since(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                             start)
            .count());
}

}  // namespace halvora::dcps
