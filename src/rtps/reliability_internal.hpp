#pragma once
// Helpers shared by the history cache, the fragment assembler and the reliable endpoints.
// Private to the rtps module.

#include <cstdint>
#include <limits>

#include "rtps/types.hpp"

namespace halvora::rtps::detail {

inline constexpr SequenceNumber SN_MAX = std::numeric_limits<SequenceNumber>::max();

// Diagnostic counters saturate instead of wrapping.
inline void saturating_inc(std::uint64_t& n) {
    if (n != std::numeric_limits<std::uint64_t>::max()) ++n;
}

}  // namespace halvora::rtps::detail
