#include "dds_security/token.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "dds_security/codec_internal.hpp"

namespace halvora::dds_security {

using Kind = MessageError::Kind;

const WireProperty* DataHolder::property(std::string_view name) const {
    for (const auto& p : properties) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

const BinaryProperty* DataHolder::binary_property(std::string_view name) const {
    for (const auto& p : binary_properties) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

namespace token {
namespace {

// Every string the encoder writes must read back whole: below the cap with its 0 byte,
// UTF-8, and without a 0 byte of its own that a C-string reader would stop at.
MessageResult<void> check_string(std::string_view s) {
    if (s.size() >= DataHolder::MAX_STRING_LENGTH) return fail(Kind::TokenStringAboveCap);
    if (s.find('\0') != std::string_view::npos) return fail(Kind::TokenStringInnerNul);
    if (!common::is_valid_utf8(s)) return fail(Kind::TokenStringNotUtf8);
    return {};
}

// Size of a string written at `pos` (already 4-aligned by the caller where it must be).
std::size_t string_size(std::string_view s) {
    return 4 + s.size() + 1;
}

MessageResult<std::string> read_string(detail::Cursor& c) {
    if (!c.align(4)) return fail(Kind::TokenTruncatedU32);
    auto length = c.u32();
    if (!length) return fail(Kind::TokenTruncatedU32);
    if (*length > DataHolder::MAX_STRING_LENGTH) return fail(Kind::TokenStringAboveCap);
    // Some writers send an empty string as length 0 with no terminator at all.
    if (*length == 0) return std::string();
    auto taken = c.take(*length);
    if (!taken) return fail(Kind::TokenTruncatedString);
    const common::ByteView bytes = *taken;
    if (bytes.back() != 0) return fail(Kind::TokenStringMissingNul);
    const std::string_view chars = common::as_text(bytes.first(bytes.size() - 1));
    if (!common::is_valid_utf8(chars)) return fail(Kind::TokenStringNotUtf8);
    return std::string(chars);
}

MessageResult<std::uint32_t> read_count(detail::Cursor& c) {
    if (!c.align(4)) return fail(Kind::TokenTruncatedU32);
    auto n = c.u32();
    if (!n) return fail(Kind::TokenTruncatedU32);
    return *n;
}

}  // namespace

MessageResult<std::size_t> encoded_size(const DataHolder& holder) {
    if (holder.properties.size() > DataHolder::MAX_PROPERTIES) {
        return fail(Kind::TokenPropertyCountAboveCap);
    }
    if (holder.binary_properties.size() > DataHolder::MAX_BINARY_PROPERTIES) {
        return fail(Kind::TokenBinaryPropertyCountAboveCap);
    }
    if (auto r = check_string(holder.class_id); !r) return unexpected(r.error());
    // Each term is bounded by a cap above, and there are at most 1 + 2 * 256 + 2 * 256 of them,
    // so the sum cannot overflow.
    std::size_t size = string_size(holder.class_id);
    size += detail::padding_to(size, 4) + 4;
    for (const auto& p : holder.properties) {
        for (const std::string* s : {&p.name, &p.value}) {
            if (auto r = check_string(*s); !r) return unexpected(r.error());
            size += detail::padding_to(size, 4) + string_size(*s);
        }
    }
    size += detail::padding_to(size, 4) + 4;
    for (const auto& p : holder.binary_properties) {
        if (auto r = check_string(p.name); !r) return unexpected(r.error());
        if (p.value.size() > DataHolder::MAX_BINARY_VALUE) {
            return fail(Kind::TokenBinaryValueAboveCap);
        }
        size += detail::padding_to(size, 4) + string_size(p.name);
        size += detail::padding_to(size, 4) + 4 + p.value.size();
    }
    size += detail::padding_to(size, 4);
    if (size > DataHolder::MAX_SPAN) return fail(Kind::TokenPayloadExceedsCap);
    return size;
}

MessageResult<std::size_t> encode_into(const DataHolder& holder, common::Bytes& out) {
    HV_ENFORCE(out.size() % 4 == 0, "a data holder starts 4-aligned");
    auto size = encoded_size(holder);
    if (!size) return unexpected(size.error());
    const std::size_t origin = out.size();
    out.reserve(origin + *size);
    detail::Writer w(out, origin);
    w.string(holder.class_id);
    w.pad(4);
    w.u32(static_cast<std::uint32_t>(holder.properties.size()));
    for (const auto& p : holder.properties) {
        w.string(p.name);
        w.pad(4);
        w.string(p.value);
        w.pad(4);
    }
    // Every text property ends padded, so the binary count is aligned already.
    w.u32(static_cast<std::uint32_t>(holder.binary_properties.size()));
    for (const auto& p : holder.binary_properties) {
        w.string(p.name);
        w.pad(4);
        w.u32(static_cast<std::uint32_t>(p.value.size()));
        w.bytes(p.value);
        w.pad(4);
    }
    HV_ASSERT(out.size() - origin == *size, "encoded_size agrees with the encoder");
    return out.size() - origin;
}

MessageResult<common::Bytes> encode(const DataHolder& holder) {
    common::Bytes out;
    auto r = encode_into(holder, out);
    if (!r) return unexpected(r.error());
    return out;
}

MessageResult<Decoded> decode_consumed(common::ByteView bytes) {
    if (bytes.size() > DataHolder::MAX_SPAN) return fail(Kind::TokenPayloadExceedsCap);
    detail::Cursor c(bytes);
    Decoded out;
    auto class_id = read_string(c);
    if (!class_id) return unexpected(class_id.error());
    out.holder.class_id = std::move(*class_id);

    auto count = read_count(c);
    if (!count) return unexpected(count.error());
    if (*count > DataHolder::MAX_PROPERTIES) return fail(Kind::TokenPropertyCountAboveCap);
    // A property takes at least 8 bytes (two empty strings), which bounds the reservation by
    // what the input can hold.
    out.holder.properties.reserve(std::min<std::size_t>(*count, c.remaining() / 8));
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto name = read_string(c);
        if (!name) return unexpected(name.error());
        auto value = read_string(c);
        if (!value) return unexpected(value.error());
        out.holder.properties.push_back(WireProperty{std::move(*name), std::move(*value)});
    }

    auto binary_count = read_count(c);
    if (!binary_count) return unexpected(binary_count.error());
    if (*binary_count > DataHolder::MAX_BINARY_PROPERTIES) {
        return fail(Kind::TokenBinaryPropertyCountAboveCap);
    }
    out.holder.binary_properties.reserve(std::min<std::size_t>(*binary_count, c.remaining() / 8));
    for (std::uint32_t i = 0; i < *binary_count; ++i) {
        auto name = read_string(c);
        if (!name) return unexpected(name.error());
        auto length = read_count(c);
        if (!length) return unexpected(length.error());
        if (*length > DataHolder::MAX_BINARY_VALUE) return fail(Kind::TokenBinaryValueAboveCap);
        auto value = c.take(*length);
        if (!value) return fail(Kind::TokenTruncatedBinary);
        out.holder.binary_properties.push_back(
            BinaryProperty{std::move(*name), common::Bytes(value->begin(), value->end())});
    }
    // The padding after the last value is ours to write but not to demand: a holder may end
    // its message, and a payload need not be padded.
    if (!c.align(4)) (void)c.take(c.remaining());
    out.consumed = c.position();
    return out;
}

MessageResult<DataHolder> decode(common::ByteView bytes) {
    auto decoded = decode_consumed(bytes);
    if (!decoded) return unexpected(decoded.error());
    return std::move(decoded->holder);
}

}  // namespace token
}  // namespace halvora::dds_security
