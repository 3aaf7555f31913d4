/*
 * Picks the data representation a writer and reader agree on, with an empty list on either side
 * read as XCDR only.
 */
#include "rtps/data_representation.hpp"

#include <algorithm>

#include "rtps/builtin_topic_data.hpp"

namespace halvora::rtps::data_representation {

std::pair<bool, std::int16_t> negotiate(std::span<const std::int16_t> offered,
                                        std::span<const std::int16_t> accepted, bool pick_any) {
    static constexpr std::int16_t XCDR_ONLY[] = {XCDR_DATA_REPRESENTATION};
    if (offered.empty()) offered = XCDR_ONLY;
    if (accepted.empty()) accepted = XCDR_ONLY;
    auto accepts = [&](std::int16_t id) {
        return std::find(accepted.begin(), accepted.end(), id) != accepted.end();
    };
    // Example: offered [2, 0] and accepted [0] give (false, 2) here, while pick_any true gives
    // (true, 0).
    if (!pick_any) return {accepts(offered.front()), offered.front()};
    for (std::int16_t id : offered) {
        if (accepts(id)) return {true, id};
    }
    // With offered [2, 1] and accepted [0] the result is (false, 1).
    return {false, offered.back()};
}

}  // namespace halvora::rtps::data_representation
