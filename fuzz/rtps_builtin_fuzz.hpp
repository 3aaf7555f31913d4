#pragma once
// Shared by the builtin-topic fuzz targets. An input that is a whole RTPS datagram (the captured
// fixtures are the seeds) feeds every DATA payload in it to the decoder under test; any other
// input is fed to it as the payload itself.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <variant>

#include "common/bytes.hpp"
#include "rtps/datagram.hpp"

namespace halvora::fuzz {

template <typename F>
void for_each_payload(const std::uint8_t* data, std::size_t size, F&& fn) {
    const common::ByteView input(data, size);
    if (size >= 4 && std::memcmp(data, "RTPS", 4) == 0) {
        if (auto datagram = rtps::decode_datagram(input)) {
            for (const auto& sm : datagram->submessages) {
                if (const auto* d = std::get_if<rtps::DataSubmessage>(&sm)) {
                    fn(d->serialized_payload.view());
                }
            }
            return;
        }
    }
    fn(input);
}

// Aborts unless `again` holds a value equal to `original`: a decoded value that re-encodes must
// decode to itself.
template <typename T, typename R>
void require_same(const T& original, const R& again) {
    if (!again || !(*again == original)) std::abort();
}

}  // namespace halvora::fuzz
