// Type lookup bodies from untrusted bytes, in both forms (our vendor's and the standard RPC form
// Cyclone DDS speaks), read as the kind of request the caller says: must never crash, and what
// decodes and re-encodes must decode to itself.

#include <cstdint>
#include <cstdlib>

#include "xtypes/type_lookup.hpp"

using namespace halvora::xtypes;
using halvora::cdr::BufferReader;
using halvora::cdr::BufferWriter;

namespace {

template <typename T, typename... Args>
void check(const T& value, Args... args) {
    BufferWriter w(XCDR2_MAX_ALIGN);
    if (!value.encode_into(w, args...)) return;
    BufferReader r(w.bytes(), XCDR2_MAX_ALIGN);
    if constexpr (sizeof...(Args) == 0) {
        auto back = T::decode_from(r);
        if (!back || !(*back == value)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    BufferReader r(halvora::cdr::ByteView(data + 1, size - 1), XCDR2_MAX_ALIGN);
    const GuidLayout layout =
        (data[0] & 0x80) != 0 ? GuidLayout::LittleEndianWords : GuidLayout::Octets;
    const LookupKind kind =
        (data[0] & 0x40) != 0 ? LookupKind::GetTypeDependencies : LookupKind::GetTypes;
    // Selectors 12 and up: our vendor's request, told apart by its length, and our vendor's
    // reply, its request identity first and then the body of the kind the caller says.
    if ((data[0] & 0x0F) == 12) {
        if (auto v = decode_vendor_request(r)) {
            BufferWriter w(XCDR2_MAX_ALIGN);
            if (std::visit([&](const auto& b) { return b.encode_into(w).has_value(); }, *v)) {
                BufferReader again(w.bytes(), XCDR2_MAX_ALIGN);
                auto back = decode_vendor_request(again);
                if (!back || !(*back == *v)) std::abort();
            }
        }
        return 0;
    }
    if ((data[0] & 0x0F) >= 13) {
        auto identity = decode_vendor_reply_identity(r);
        if (!identity) return 0;
        if (auto v = decode_vendor_reply(kind, r)) {
            VendorReplyMessage message{*identity, *v};
            BufferWriter w(XCDR2_MAX_ALIGN);
            if (message.encode_into(w)) {
                BufferReader again(w.bytes(), XCDR2_MAX_ALIGN);
                auto id_back = decode_vendor_reply_identity(again);
                auto back = decode_vendor_reply(kind, again);
                if (!id_back || !(*id_back == *identity) || !back || !(*back == *v)) std::abort();
            }
        }
        return 0;
    }
    switch ((data[0] & 0x0F) % 6) {
        case 0:
            if (auto v = GetTypesRequest::decode_from(r)) check(*v);
            break;
        case 1:
            if (auto v = GetTypesReply::decode_from(r)) check(*v);
            break;
        case 2:
            if (auto v = GetTypeDependenciesRequest::decode_from(r)) check(*v);
            break;
        case 3:
            if (auto v = GetTypeDependenciesReply::decode_from(r)) check(*v);
            break;
        case 4:
            if (auto v = TypeLookupRequest::decode_from(r, layout)) {
                BufferWriter w(XCDR2_MAX_ALIGN);
                if (v->encode_into(w, layout)) {
                    BufferReader again(w.bytes(), XCDR2_MAX_ALIGN);
                    auto back = TypeLookupRequest::decode_from(again, layout);
                    if (!back || !(*back == *v)) std::abort();
                }
            }
            break;
        default:
            if (auto v = TypeLookupReply::decode_from(r, kind, layout)) {
                BufferWriter w(XCDR2_MAX_ALIGN);
                if (v->encode_into(w, layout)) {
                    BufferReader again(w.bytes(), XCDR2_MAX_ALIGN);
                    auto back = TypeLookupReply::decode_from(again, kind, layout);
                    if (!back || !(*back == *v)) std::abort();
                }
            }
            break;
    }
    return 0;
}
