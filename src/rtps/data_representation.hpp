#pragma once
// Choosing the data representation of a match (DDS-XTypes 7.6.3.1.1 DataRepresentationQosPolicy).

#include <cstdint>
#include <span>
#include <utility>

namespace halvora::rtps::data_representation {

// An empty list on either side stands for [XCDR]. With pick_any false the writer's first offered
// id is the candidate: (accepted contains it, candidate). With pick_any true: the first offered id
// the accepted list contains, with true; else false with the last offered id.
std::pair<bool, std::int16_t> negotiate(std::span<const std::int16_t> offered,
                                        std::span<const std::int16_t> accepted, bool pick_any);

}  // namespace halvora::rtps::data_representation
