// decode_publish_v over arbitrary bytes, both layouts. A packet that decodes must re-encode to
// bytes that decode back to the same packet; a property block the bridge reads must re-encode to
// one that reads back the same.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "mqtt/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    for (bool mqtt5 : {true, false}) {
        auto decoded = halvora::mqtt::decode_publish_v(bytes, mqtt5);
        if (!decoded) continue;
        auto wire = halvora::mqtt::encode_publish_v(decoded->packet, mqtt5);
        if (!wire) std::abort();
        auto again = halvora::mqtt::decode_publish_v(*wire, mqtt5);
        if (!again || !(again->packet == decoded->packet)) std::abort();
        if (auto props = halvora::mqtt::decode_publish_properties(decoded->packet.properties)) {
            auto block = halvora::mqtt::encode_publish_properties(*props);
            if (!block) std::abort();
            if (halvora::mqtt::decode_publish_properties(*block) != props) std::abort();
        }
    }
    return 0;
}
