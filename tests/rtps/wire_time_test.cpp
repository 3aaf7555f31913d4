// Wire Time_t / Duration_t against nanoseconds.

#include "rtps/wire_time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace halvora::rtps {
namespace {

using std::chrono::nanoseconds;

// Wire seconds are a signed 32-bit field, so this is the seconds part of the largest finite value.
constexpr std::int32_t MAX_SECONDS = std::numeric_limits<std::int32_t>::max();

// The fraction counts 1/2^32 of a second, about 0.233 ns per step. 0x1999999A is 429496730 steps,
// or 100000000.09 ns, and 0x19999999 is 99999999.86 ns, so both round to 100 ms. {2, 0xFFFFFFFF}
// is 0.99999999977 s past 2 s, which rounds to a whole second and carries into the seconds.
// Negative values clamp to 0, and DURATION_INFINITE maps to nanoseconds::max().
TEST(WireTime, DurationToNanosRoundsToTheNearestAndSaturates) {
    struct Case {
        const char* why;
        Duration wire;
        nanoseconds expected;
    };
    const Case cases[] = {
        {"zero", {0, 0}, nanoseconds(0)},
        {"half a second is exact", {1, 0x80000000u}, nanoseconds(1'500'000'000)},
        {"a peer's 100 ms (0x1999999A) reads as 100 ms",
         {0, 0x1999999Au},
         nanoseconds(100'000'000)},
        {"truncated 100 ms (0x19999999) also reads as 100 ms",
         {0, 0x19999999u},
         nanoseconds(100'000'000)},
        {"one fraction is 0.23 ns: rounds down to 0", {0, 1}, nanoseconds(0)},
        {"three fractions are 0.70 ns: round up to 1", {0, 3}, nanoseconds(1)},
        {"the last fractions of a second carry into the next",
         {2, 0xFFFFFFFFu},
         nanoseconds(3'000'000'000)},
        {"largest finite duration",
         {MAX_SECONDS, 0},
         nanoseconds(std::int64_t{MAX_SECONDS} * 1'000'000'000)},
        {"infinite saturates high", DURATION_INFINITE, nanoseconds::max()},
        {"negative (malformed) saturates at zero", {-1, 0x80000000u}, nanoseconds(0)},
        {"most negative", {std::numeric_limits<std::int32_t>::min(), 0}, nanoseconds(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(to_nanos(c.wire), c.expected);
    }
}

// 1.999999999 s has a fraction of 0.999999999 × 2^32 = 4294967291.7. That rounds to 0xFFFFFFFC
// instead of reaching 2^32, so the seconds stay at 1. Any input at or past MAX_SECONDS seconds,
// even nanoseconds::max(), gives {MAX_SECONDS, 0}. time_from_nanos must give the same pair for
// every case, -1 ns included.
TEST(WireTime, NanosToDurationRoundsToTheNearestAndSaturates) {
    struct Case {
        const char* why;
        nanoseconds ns;
        Duration expected;
    };
    const Case cases[] = {
        {"zero", nanoseconds(0), {0, 0}},
        {"1.5 s", nanoseconds(1'500'000'000), {1, 0x80000000u}},
        {"100 ms to the nearest fraction", nanoseconds(100'000'000), {0, 0x1999999Au}},
        {"1 ns is 4.29 fractions", nanoseconds(1), {0, 4}},
        {"the last nanosecond of a second stays in it",
         nanoseconds(1'999'999'999),
         {1, 0xFFFFFFFCu}},
        {"negative gives zero", nanoseconds(-1), {0, 0}},
        {"2^31-1 s is the largest finite",
         nanoseconds(std::int64_t{MAX_SECONDS} * 1'000'000'000 + 7),
         {MAX_SECONDS, 0}},
        {"beyond saturates finite, never to infinite", nanoseconds::max(), {MAX_SECONDS, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(duration_from_nanos(c.ns), c.expected);
        EXPECT_EQ(time_from_nanos(c.ns), (Time{c.expected.seconds, c.expected.fraction}));
    }
}

// One fraction step is about 0.233 ns, under half a nanosecond. Each nanosecond therefore has its
// own nearest fraction, and rounding back recovers it exactly.
TEST(WireTime, NanosSurviveTheRoundTripExactly) {
    // Rounding to the nearest both ways loses nothing, where truncating loses a nanosecond on
    // most values: every sub-second value near the ends of a second, and a stride through it.
    auto check = [](std::int64_t ns) {
        const nanoseconds in(ns);
        ASSERT_EQ(to_nanos(duration_from_nanos(in)), in) << ns;
        ASSERT_EQ(to_nanos(time_from_nanos(in)), in) << ns;
    };
    for (std::int64_t ns = 0; ns < 100'000; ++ns)
        check(ns);
    for (std::int64_t ns = 999'900'000; ns < 1'000'100'000; ++ns)
        check(ns);
    // Adding 1.7 × 10^18 ns checks the round trip where the seconds field is large.
    for (std::int64_t ns = 0; ns < 1'000'000'000; ns += 9'973)
        check(1'700'000'000'000'000'000 + ns);
}

// Unlike a Duration, a Time is not clamped. {-2, 0x80000000} is -2 + 0.5 = -1.5 s, and the top
// fraction at MAX_SECONDS rounds up into the next second, past the largest finite Duration.
TEST(WireTime, TimeToNanosIsSignedAndLinear) {
    EXPECT_EQ(to_nanos(Time{1'700'000'000, 0x80000000u}), nanoseconds(1'700'000'000'500'000'000));
    EXPECT_EQ(to_nanos(Time{-2, 0x80000000u}), nanoseconds(-1'500'000'000));
    EXPECT_EQ(to_nanos(Time{MAX_SECONDS, 0xFFFFFFFFu}),
              nanoseconds((std::int64_t{MAX_SECONDS} + 1) * 1'000'000'000));
}

}  // namespace
}  // namespace halvora::rtps
