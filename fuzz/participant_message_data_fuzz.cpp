// Writer-liveliness messages (ParticipantMessageData) from untrusted bytes.

#include "rtps/participant_message_data.hpp"
#include "rtps_builtin_fuzz.hpp"

using namespace halvora::rtps;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvora::fuzz::for_each_payload(data, size, [](halvora::common::ByteView payload) {
        auto decoded = ParticipantMessageData::from_cdr(payload);
        if (!decoded) return;
        for (bool little : {true, false}) {
            auto encoded = decoded->to_cdr(little);
            if (!encoded) {
                // Decoded data is never above MAX_DATA_LEN; the only kind refused is the one
                // that would read back as the full-GUID layout.
                if (decoded->kind != 0x000001C1) std::abort();
                continue;
            }
            halvora::fuzz::require_same(*decoded, ParticipantMessageData::from_cdr(*encoded));
        }
    });
    return 0;
}
