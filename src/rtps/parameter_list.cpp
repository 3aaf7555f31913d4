/*
 * Encodes and decodes RTPS parameter lists. Each parameter is a 16-bit pid, a 16-bit length padded
 * to a multiple of 4, and the value, and a sentinel closes the list. write_to checks every value
 * before appending anything, and to_bytes wraps it. decode_prefix is the one reader, with
 * from_bytes dropping its byte count. validate_must_understand_in_data_pipeline checks flagged
 * pids against the fixed table in understood().
 */
#include "rtps/parameter_list.hpp"

#include "rtps/wire_internal.hpp"

namespace halvora::rtps {

namespace {

// Rounds up to a multiple of 4: 0 stays 0, 5 becomes 8, and 8 stays 8.
constexpr std::size_t padded(std::size_t n) {
    return (n + 3u) & ~std::size_t{3};
}

// Pids (with the must-understand bit masked off) that the data path understands.
bool understood(std::uint16_t p) {
    if (p >= 0x2B && p <= 0x33) return true;
    if (p >= 0x56 && p <= 0x5A) return true;
    if (p >= 0x60 && p <= 0x64) return true;
    if (p >= 0x73 && p <= 0x75) return true;
    if (p >= 0x80 && p <= 0x83) return true;
    if (p >= 0x1004 && p <= 0x1006) return true;
    if (p >= 0x1010 && p <= 0x1013) return true;
    if (p >= 0x05 && p <= 0x07) return true;
    switch (p) {
        case 0x01:
        case 0x02:
        case 0x0F:
        case 0x15:
        case 0x16:
        case 0x1A:
        case 0x1B:
        case 0x1D:
        case 0x1F:
        case 0x23:
        case 0x29:
        case 0x35:
        case 0x48:
        case 0x50:
        case 0x70:
        case 0x71:
        case 0x1001:
        case 0x1002:
        case 0x3F03:
            return true;
        default:
            return false;
    }
}

}  // namespace

void ParameterList::push(std::uint16_t pid, common::ByteView value) {
    parameters_.push_back(Parameter{pid, common::Bytes(value.begin(), value.end())});
}

const Parameter* ParameterList::find(std::uint16_t pid) const {
    for (const auto& p : parameters_) {
        if (p.pid == pid) return &p;
    }
    return nullptr;
}

std::size_t ParameterList::encoded_size() const {
    // Starts at 4 for the sentinel. A single 5-byte value gives 4 + (4 + 8) = 16.
    std::size_t n = 4;
    for (const auto& p : parameters_)
        n += 4 + padded(p.value.size());
    return n;
}

WireResult<void> ParameterList::write_to(common::Bytes& out, bool little_endian) const {
    for (const auto& p : parameters_) {
        // Every value is checked before writing, so a failure leaves `out` unchanged; since 65532
        // is a multiple of 4, a value that passes still has a padded length that fits the u16.
        if (p.value.size() > MAX_PARAMETER_VALUE) {
            return unexpected(
                WireError::value_out_of_range("ParameterList value exceeds 65532 bytes"));
        }
    }
    out.reserve(out.size() + encoded_size());
    common::ByteWriter w(out, detail::order_of(little_endian));
    for (const auto& p : parameters_) {
        std::size_t len = padded(p.value.size());
        w.u16(p.pid);
        w.u16(static_cast<std::uint16_t>(len));
        w.bytes(p.value);
        w.zeros(len - p.value.size());
    }
    w.u16(PID_SENTINEL);
    w.u16(0);
    return {};
}

WireResult<common::Bytes> ParameterList::to_bytes(bool little_endian) const {
    common::Bytes out;
    if (auto r = write_to(out, little_endian); !r) return unexpected(r.error());
    return out;
}

WireResult<ParameterList::Decoded> ParameterList::decode_prefix(common::ByteView bytes,
                                                                bool little_endian) {
    detail::Cursor c(bytes, little_endian);
    Decoded out;
    for (;;) {
        // Each iteration needs a full 4-byte header, so input that runs out before a sentinel is
        // an UnexpectedEof and a list without a sentinel never decodes.
        if (auto r = c.need(4); !r) return unexpected(r.error());
        std::uint16_t pid = c.u16();
        std::uint16_t len = c.u16();
        // The sentinel's length is not examined: some stacks write garbage there.
        if (pid == PID_SENTINEL) break;
        if (len % 4 != 0) {
            return unexpected(
                WireError::value_out_of_range("ParameterList length not 4-byte aligned"));
        }
        if (auto r = c.need(len); !r) return unexpected(r.error());
        common::ByteView value = c.rest().first(len);
        c.skip(len);
        // Skipped padding is consumed but is neither stored nor counted toward MAX_PARAMETERS.
        if (pid == PID_SKIPPED) continue;
        // Checked before the push, so the 4097th stored parameter fails the whole decode.
        if (out.list.parameters_.size() >= MAX_PARAMETERS) {
            return unexpected(
                WireError::value_out_of_range("ParameterList exceeds MAX_PARAMETERS cap"));
        }
        // The value is copied, so the decoded list does not borrow from `bytes`.
        out.list.parameters_.push_back(Parameter{pid, common::Bytes(value.begin(), value.end())});
    }
    // This is the position just past the sentinel, so callers can find what follows the list.
    out.consumed = c.position();
    return out;
}

WireResult<ParameterList> ParameterList::from_bytes(common::ByteView bytes, bool little_endian) {
    auto decoded = decode_prefix(bytes, little_endian);
    if (!decoded) return unexpected(decoded.error());
    return std::move(decoded->list);
}

WireResult<void> ParameterList::validate_must_understand_in_data_pipeline(
    const ParameterList& list) {
    for (const auto& p : list.parameters_) {
        // Vendor-specific pids (0x8000) never have to be understood (DDSI-RTPS 9.6.2.2.1).
        if ((p.pid & 0x4000) == 0 || (p.pid & 0x8000) != 0) continue;
        // The 0x3FFF mask clears both flag bits before the table lookup; an empty list passes.
        if (!understood(static_cast<std::uint16_t>(p.pid & 0x3FFF))) {
            return unexpected(WireError::value_out_of_range(
                "ParameterList contains unknown must-understand PID"));
        }
    }
    return {};
}

}  // namespace halvora::rtps
