// Data holders (tokens) from untrusted bytes. A datagram input feeds every DATA payload's
// holders (after a generic message head) and every SPDP token parameter; any other input is a
// holder itself. A decoded holder must re-encode and decode back to itself, and never claim
// more bytes than it was given.

#include <cstdlib>

#include "dds_security/generic_message.hpp"
#include "dds_security/token.hpp"
#include "rtps/builtin_topic_data.hpp"
#include "rtps/parameter_list.hpp"
#include "rtps_builtin_fuzz.hpp"

using namespace halvora::dds_security;

namespace {

bool has_inner_nul(const DataHolder& h) {
    auto nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    if (nul(h.class_id)) return true;
    for (const auto& p : h.properties) {
        if (nul(p.name) || nul(p.value)) return true;
    }
    for (const auto& p : h.binary_properties) {
        if (nul(p.name)) return true;
    }
    return false;
}

void check(halvora::common::ByteView bytes) {
    auto decoded = token::decode_consumed(bytes);
    if (!decoded) return;
    if (decoded->consumed > bytes.size()) std::abort();
    auto encoded = token::encode(decoded->holder);
    if (!encoded) {
        // Besides inner 0 bytes, bare zero-length strings grow by their terminator and may push
        // the holder past its cap.
        const bool grew = encoded.error().kind == MessageError::Kind::TokenPayloadExceedsCap;
        if (!grew && !has_inner_nul(decoded->holder)) std::abort();
        return;
    }
    auto again = token::decode_consumed(*encoded);
    if (!again || !(again->holder == decoded->holder) || again->consumed != encoded->size()) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvora::fuzz::for_each_payload(data, size, [](halvora::common::ByteView payload) {
        // Tokens inside discovery records (PID_IDENTITY_TOKEN and its kin).
        if (payload.size() >= 4 && payload[0] == 0 && payload[1] == 3) {
            if (auto list = halvora::rtps::ParameterList::from_bytes(payload.subspan(4), true)) {
                for (const auto& p : list->parameters()) {
                    if (p.pid == halvora::rtps::PID_IDENTITY_TOKEN ||
                        p.pid == halvora::rtps::PID_PERMISSIONS_TOKEN ||
                        p.pid == halvora::rtps::PID_IDENTITY_STATUS_TOKEN) {
                        check(p.value);
                    }
                }
            }
            return;
        }
        // The holder of a generic message starts 128 bytes in (after encapsulation, identities,
        // GUIDs and the class id of a handshake); the decoder is also given the payload as is.
        if (payload.size() > 128) check(payload.subspan(128));
        check(payload);
    });
    return 0;
}
