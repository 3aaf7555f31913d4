// ParameterList::from_bytes on untrusted bytes (inline QoS, discovery payloads): must never
// crash, and a decoded list re-encodes to bytes that decode to the same list.

#include <cstdint>
#include <cstdlib>

#include "rtps/parameter_list.hpp"

using namespace halvora;
using namespace halvora::rtps;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the byte order, as the E flag or the encapsulation does on the wire.
    const bool little = (data[0] & 1) != 0;
    auto list = ParameterList::from_bytes(common::ByteView(data + 1, size - 1), little);
    if (!list) return 0;
    (void)ParameterList::validate_must_understand_in_data_pipeline(*list);
    auto bytes = list->to_bytes(little);
    if (!bytes) std::abort();  // every value read from the wire fits the 16-bit length
    auto back = ParameterList::decode_prefix(*bytes, little);
    if (!back || !(back->list == *list) || back->consumed != bytes->size()) std::abort();
    return 0;
}
