// SPDP participant records from untrusted bytes.

#include "rtps/participant_data.hpp"
#include "rtps_builtin_fuzz.hpp"

using namespace halvora::rtps;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvora::fuzz::for_each_payload(data, size, [](halvora::common::ByteView payload) {
        auto decoded = ParticipantBuiltinTopicData::from_pl_cdr_le(payload);
        if (!decoded) return;
        // The encoder leaves out a property list it cannot write (a name with an inner 0 byte,
        // or one too long for a parameter once its binary count is added back).
        ParticipantBuiltinTopicData expected = *decoded;
        auto props = expected.properties.encode(true);
        if (!props || props->size() > MAX_PARAMETER_VALUE) expected.properties = {};
        halvora::fuzz::require_same(
            expected, ParticipantBuiltinTopicData::from_pl_cdr_le(decoded->to_pl_cdr_le()));
    });
    return 0;
}
