// Participant generic messages from untrusted bytes. A datagram input feeds each DATA payload
// to the decoder as the stateless reader would; any other input is a payload itself. A decoded
// message must re-encode (the encoder refuses only inner NUL bytes, which decode) and decode
// back to itself. The encoder may also refuse a message that grows past a cap on the way: a
// string sent as a bare zero length comes back with its terminator.

#include <cstdlib>

#include "dds_security/generic_message.hpp"
#include "rtps_builtin_fuzz.hpp"

using namespace halvora::dds_security;

namespace {

bool has_inner_nul(const ParticipantGenericMessage& m) {
    auto nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    if (nul(m.message_class_id)) return true;
    for (const auto& h : m.message_data) {
        if (nul(h.class_id)) return true;
        for (const auto& p : h.properties) {
            if (nul(p.name) || nul(p.value)) return true;
        }
        for (const auto& p : h.binary_properties) {
            if (nul(p.name)) return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvora::fuzz::for_each_payload(data, size, [](halvora::common::ByteView payload) {
        auto decoded = decode_generic_message(payload);
        if (!decoded) return;
        auto encoded = encode_generic_message(*decoded);
        if (!encoded) {
            using K = MessageError::Kind;
            const K kind = encoded.error().kind;
            const bool grew =
                kind == K::TokenPayloadExceedsCap || kind == K::MessagePayloadExceedsCap;
            if (!grew && !has_inner_nul(*decoded)) std::abort();
            return;
        }
        halvora::fuzz::require_same(*decoded, decode_generic_message(*encoded));
    });
    return 0;
}
