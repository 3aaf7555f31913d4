// TypeIdentifier decoding from untrusted bytes (SEDP TYPE_IDENTIFIER, type lookup bodies): must
// never crash, and a decoded identifier that re-encodes must decode to itself.

#include <cstdint>
#include <cstdlib>

#include "xtypes/type_identifier.hpp"

using namespace halvora::xtypes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the stream settings, as the callers of this decoder vary them.
    const bool little = (data[0] & 1) != 0;
    const std::size_t max_align = (data[0] & 2) != 0 ? 4 : 8;
    BufferReader reader(halvora::cdr::ByteView(data + 1, size - 1), max_align, little);
    auto id = TypeIdentifier::decode(reader);
    if (!id) return 0;
    BufferWriter writer(max_align, little);
    if (!id->encode_into(writer)) return 0;
    BufferReader again(writer.bytes(), max_align, little);
    auto back = TypeIdentifier::decode(again);
    if (!back || !(*back == *id) || again.remaining() != 0) std::abort();
    return 0;
}
