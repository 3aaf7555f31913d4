/*
 * Keeps the process-wide timing sums of the user data path and turns them into text. The sums are
 * atomics that callers add to from any thread. The enabling flag is read from the environment
 * once. The dump flag is read again at each call, and then the sums are formatted and written to
 * standard error.
 */
#include "dcps/phase_timing.hpp"

#include <cstdio>
#include <string>

#include "platform/env.hpp"

namespace halvora::dcps {

PhaseTimes& phase_times() {
    // A function-local static gives one instance per process, built once even when first reached
    // from several threads.
    static PhaseTimes times;
    return times;
}

bool phase_timing_enabled() {
    // Only the exact value "1" enables timing. The value is captured on the first call, so later
    // changes to the environment have no effect.
    static const bool enabled = platform::env_var("HALVORA_PHASE_TIMING") == std::optional<std::string>("1");
    return enabled;
}

namespace {

std::string fixed(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

std::string line(const char* label, std::uint64_t calls, std::uint64_t ns) {
    // With zero calls the average is 0 instead of a division by zero. For example, 3 calls
    // totalling 4500 ns give avg=1.500us and total=0.0ms.
    const double avg_us = calls == 0 ? 0.0 : static_cast<double>(ns) / static_cast<double>(calls) / 1000.0;
    return std::string("[HALVORA_PHASE] ") + label + "  N=" + std::to_string(calls) +
           "  avg=" + fixed(avg_us, 3) + "us  total=" + fixed(static_cast<double>(ns) / 1e6, 1) +
           "ms\n";
}

}  // namespace

std::string phase_dump_text() {
    const PhaseTimes& t = phase_times();
    // Loaded once so that every sub-phase line divides by the same count. The atomics are read one
    // by one, so a dump taken while writes run can mix moments.
    const std::uint64_t writes = t.write_user_calls.load();
    std::string out = line("handle_user_datagram:", t.handle_user_calls.load(), t.handle_user_ns.load());
    out += line("write_user_sample:    ", writes, t.write_user_ns.load());
    static constexpr const char* SUB[4] = {"  ├─ slot_lookup       ", "  ├─ slot_lock_acquire ",
                                           "  ├─ writer.write+frame", "  └─ dispatch (UDP+...)"};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint64_t sum = t.write_sub_ns[i].load();
        // Sub-phases that were never timed, or with no writes at all, print no line.
        if (sum == 0 || writes == 0) continue;
        out += std::string("[HALVORA_PHASE] ") + SUB[i] + " avg=" +
               fixed(static_cast<double>(sum) / static_cast<double>(writes) / 1000.0, 3) +
               "us  total=" + fixed(static_cast<double>(sum) / 1e6, 1) + "ms\n";
    }
    return out;
}

void phase_dump_if_asked() {
    if (platform::env_var("HALVORA_PHASE_DUMP") != std::optional<std::string>("1")) return;
    const std::string text = phase_dump_text();
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace halvora::dcps
