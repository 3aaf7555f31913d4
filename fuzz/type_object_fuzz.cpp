// TypeObject, TypeInformation and type map decoding from untrusted bytes (type lookup replies,
// SEDP TYPE_INFORMATION): must never crash, must stay within bounded memory and depth, and a
// decoded value that re-encodes must decode to itself.

#include <cstdint>
#include <cstdlib>

#include "xtypes/type_information.hpp"

using namespace halvora::xtypes;

namespace {

template <typename T>
void check_round_trip(const T& value) {
    auto bytes = value.to_bytes_le();
    if (!bytes) return;
    auto back = T::from_bytes_le(*bytes);
    if (!back || !(*back == value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const halvora::cdr::ByteView input(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            if (auto o = TypeObject::from_bytes_le(input)) {
                check_round_trip(*o);
                (void)o->equivalence_hash();
            }
            break;
        case 1:
            if (auto i = TypeInformation::from_bytes_le(input)) check_round_trip(*i);
            break;
        default:
            if (auto m = TypeMapping::from_bytes_le(input)) check_round_trip(*m);
            break;
    }
    return 0;
}
