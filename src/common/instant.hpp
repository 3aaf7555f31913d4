#pragma once
// Durations and instants of the runtime's monotonic timeline.
//
// A `Duration` is a span of time. An `Instant` is a point on the runtime's monotonic timeline,
// measured from the runtime's start. They are distinct types so that passing one where the other
// is meant does not compile: Instant + Duration is an Instant, Instant - Instant a Duration, and
// there is no Instant + Instant. Protocol objects take instants as arguments and say when they
// are next due as instants; only the runtime reads the clock that makes them.

#include <chrono>
#include <compare>
#include <optional>

namespace halvora::common {

using Duration = std::chrono::nanoseconds;

class Instant {
  public:
    // The runtime's start.
    constexpr Instant() = default;

    static constexpr Instant from_start(Duration since_start) { return Instant(since_start); }
    static constexpr Instant min() { return Instant(Duration::min()); }
    static constexpr Instant max() { return Instant(Duration::max()); }

    constexpr Duration since_start() const { return since_start_; }

    // The time from `earlier` to this instant; zero when `earlier` is in fact later, so that
    // instants passed out of order count as no time rather than as a negative span.
    constexpr Duration saturating_since(Instant earlier) const {
        return *this > earlier ? *this - earlier : Duration::zero();
    }

    // Arithmetic saturates at min() and max(): a deadline beyond anything the runtime will reach
    // stays in the far future instead of wrapping into the past.
    friend constexpr Instant operator+(Instant at, Duration d) {
        return Instant(add_saturating(at.since_start_, d));
    }
    friend constexpr Instant operator+(Duration d, Instant at) { return at + d; }
    friend constexpr Instant operator-(Instant at, Duration d) {
        return Instant(subtract_saturating(at.since_start_, d));
    }
    friend constexpr Duration operator-(Instant a, Instant b) {
        return subtract_saturating(a.since_start_, b.since_start_);
    }
    constexpr Instant& operator+=(Duration d) { return *this = *this + d; }
    constexpr Instant& operator-=(Duration d) { return *this = *this - d; }

    friend constexpr auto operator<=>(const Instant&, const Instant&) = default;

  private:
    explicit constexpr Instant(Duration since_start) : since_start_(since_start) {}

    static constexpr Duration add_saturating(Duration a, Duration b) {
        if (b > Duration::zero() && a > Duration::max() - b) return Duration::max();
        if (b < Duration::zero() && a < Duration::min() - b) return Duration::min();
        return a + b;
    }
    static constexpr Duration subtract_saturating(Duration a, Duration b) {
        // -min() does not exist; a - min() fits exactly when a is negative.
        if (b == Duration::min()) return a < Duration::zero() ? a - b : Duration::max();
        return add_saturating(a, -b);
    }

    Duration since_start_{0};
};

// The earlier of two deadlines, either of which may be absent.
constexpr std::optional<Instant> earliest(std::optional<Instant> a, std::optional<Instant> b) {
    if (!a) return b;
    if (!b) return a;
    return *b < *a ? b : a;
}

}  // namespace halvora::common
