#pragma once
// Wire Time_t and Duration_t (seconds and fractions of 2^-32 s) against nanoseconds: the one
// place the two are converted.
//
// Both directions round to the nearest unit. One fraction (0.23 ns) is finer than a nanosecond,
// so with rounding to the nearest, nanoseconds -> wire -> nanoseconds gives back exactly what
// went in; truncating loses up to a nanosecond on every trip (1 ns is 4.29 fractions, 4
// fractions 0.93 ns), and a peer's 100 ms (0x1999999A fractions) would read as 99.999999 ms.

#include <chrono>
#include <cstdint>
#include <limits>

#include "rtps/types.hpp"

namespace halvora::rtps {

// fraction / 2^32 s to the nearest nanosecond: 0 to 1'000'000'000 (the fractions of the last
// half nanosecond of a second round up to the whole second).
constexpr std::int64_t fraction_to_nanos(std::uint32_t fraction) {
    return static_cast<std::int64_t>(
        (std::uint64_t{fraction} * 1'000'000'000u + (std::uint64_t{1} << 31)) >> 32);
}

// Nanoseconds within a second (0 to 999'999'999) to the nearest fraction; never carries into
// the next second (999'999'999 ns is 0xFFFFFFFC).
constexpr std::uint32_t nanos_to_fraction(std::int64_t nanos_in_second) {
    return static_cast<std::uint32_t>(
        ((static_cast<std::uint64_t>(nanos_in_second) << 32) + 500'000'000u) / 1'000'000'000u);
}

// The duration in nanoseconds. DURATION_INFINITE gives nanoseconds::max() and a negative
// duration (malformed: durations are never negative) zero, so neither wraps in arithmetic that
// follows; callers that treat infinite apart compare with DURATION_INFINITE first.
constexpr std::chrono::nanoseconds to_nanos(const Duration& d) {
    if (d == DURATION_INFINITE) return std::chrono::nanoseconds::max();
    if (d.seconds < 0) return std::chrono::nanoseconds::zero();
    return std::chrono::nanoseconds(std::int64_t{d.seconds} * 1'000'000'000 +
                                    fraction_to_nanos(d.fraction));
}

// The time in nanoseconds since the Unix epoch. Every Time_t fits, so there is no special case:
// a time before the epoch is negative.
constexpr std::chrono::nanoseconds to_nanos(const Time& t) {
    return std::chrono::nanoseconds(std::int64_t{t.seconds} * 1'000'000'000 +
                                    fraction_to_nanos(t.fraction));
}

namespace wire_time_detail {
struct Split {
    std::int32_t seconds;
    std::uint32_t fraction;
};
// Saturating: nothing below zero, at most {2^31-1 s, 0}, the largest finite wire value.
constexpr Split split(std::chrono::nanoseconds ns) {
    constexpr std::int32_t max_seconds = std::numeric_limits<std::int32_t>::max();
    if (ns.count() <= 0) return {0, 0};
    const std::int64_t seconds = ns.count() / 1'000'000'000;
    if (seconds >= max_seconds) return {max_seconds, 0};
    return {static_cast<std::int32_t>(seconds), nanos_to_fraction(ns.count() % 1'000'000'000)};
}
}  // namespace wire_time_detail

// A span as a wire duration: a negative span gives zero, one of 2^31-1 s or more (also
// nanoseconds::max()) the largest finite duration {2^31-1 s, 0}. DURATION_INFINITE is only ever
// written on purpose, never reached by saturation.
constexpr Duration duration_from_nanos(std::chrono::nanoseconds ns) {
    const auto s = wire_time_detail::split(ns);
    return Duration{s.seconds, s.fraction};
}

// Nanoseconds since the Unix epoch as a wire time, saturating like duration_from_nanos: a time
// before the epoch gives zero, one from 2038-01-19 on {2^31-1 s, 0}.
constexpr Time time_from_nanos(std::chrono::nanoseconds since_epoch) {
    const auto s = wire_time_detail::split(since_epoch);
    return Time{s.seconds, s.fraction};
}

}  // namespace halvora::rtps
