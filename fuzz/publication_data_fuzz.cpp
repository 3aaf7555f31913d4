// SEDP publication records from untrusted bytes.

#include "rtps/publication_data.hpp"
#include "rtps_builtin_fuzz.hpp"

using namespace halvora::rtps;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvora::fuzz::for_each_payload(data, size, [](halvora::common::ByteView payload) {
        auto decoded = PublicationBuiltinTopicData::from_pl_cdr_le(payload);
        if (!decoded) return;
        // A received TypeIdentifier the encoder refuses (an invalid SCC) ends the check here.
        auto encoded = decoded->to_pl_cdr_le();
        if (!encoded) return;
        halvora::fuzz::require_same(*decoded,
                                    PublicationBuiltinTopicData::from_pl_cdr_le(*encoded));
    });
    return 0;
}
