// PID_PROPERTY_LIST values from untrusted bytes. A datagram input feeds the property lists of
// its SPDP records; any other input is a value whose first byte picks the byte order.

#include "rtps/parameter_list.hpp"
#include "rtps/participant_data.hpp"
#include "rtps/property_list.hpp"
#include "rtps_builtin_fuzz.hpp"

using namespace halvora::rtps;

namespace {

void check(halvora::common::ByteView value, bool little) {
    auto decoded = WirePropertyList::decode(value, little);
    if (!decoded) return;
    // Names or values with an inner 0 byte decode but cannot be written again.
    auto encoded = decoded->encode(little);
    if (!encoded) return;
    halvora::fuzz::require_same(*decoded, WirePropertyList::decode(*encoded, little));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= 4 && std::memcmp(data, "RTPS", 4) == 0) {
        halvora::fuzz::for_each_payload(data, size, [](halvora::common::ByteView payload) {
            if (payload.size() < 4 || payload[0] != 0 || (payload[1] != 2 && payload[1] != 3)) {
                return;
            }
            const bool little = payload[1] == 3;
            auto list = ParameterList::from_bytes(payload.subspan(4), little);
            if (!list) return;
            for (const auto& p : list->parameters()) {
                if (p.pid == PID_PROPERTY_LIST) check(p.value, little);
            }
        });
        return 0;
    }
    if (size == 0) return 0;
    check(halvora::common::ByteView(data + 1, size - 1), (data[0] & 1) != 0);
    return 0;
}
