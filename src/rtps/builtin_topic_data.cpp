/*
 * Encodes and decodes the parameter values of PL_CDR discovery records. open_pl_record yields a
 * ParameterList and the byte order the value readers must then be given; the readers check each
 * value's size and answer nullopt or a WireError rather than reading short. The writers always
 * emit little-endian with CDR padding to 4, matching the fixed little-endian header
 * close_pl_record writes. The public helpers build on these to read a lone CDR string, append the
 * shared-memory locator to an encoded record and carry a GUID as a serialized key.
 */
#include "rtps/builtin_topic_data.hpp"

#include <algorithm>
#include <limits>

#include "common/utf8.hpp"
#include "rtps/builtin_topic_internal.hpp"
#include "rtps/wire_internal.hpp"

namespace halvora::rtps {

namespace detail {

namespace {

constexpr std::size_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// Rounds up to a multiple of 4: 5 becomes 8, 8 stays 8.
constexpr std::size_t align4(std::size_t n) {
    return (n + 3u) & ~std::size_t{3};
}

}  // namespace

WireResult<PlRecord> open_pl_record(common::ByteView payload) {
    if (payload.size() < 4) return unexpected(WireError::unexpected_eof(4, 0));
    // Only the first two header bytes choose the byte order; the two option bytes are not checked.
    const std::array<std::uint8_t, 2> encapsulation{payload[0], payload[1]};
    bool little_endian;
    if (encapsulation == ENCAPSULATION_PL_CDR_LE) {
        little_endian = true;
    } else if (encapsulation == ENCAPSULATION_PL_CDR_BE) {
        little_endian = false;
    } else {
        return unexpected(WireError::unsupported_encapsulation(encapsulation));
    }
    auto list = ParameterList::from_bytes(payload.subspan(4), little_endian);
    if (!list) return unexpected(list.error());
    return PlRecord{std::move(*list), little_endian};
}

WireResult<common::Bytes> close_pl_record(const ParameterList& list) {
    // Options are written as zero and the list always little-endian, so reading this output back
    // takes the little-endian branch of open_pl_record.
    common::Bytes out{ENCAPSULATION_PL_CDR_LE[0], ENCAPSULATION_PL_CDR_LE[1], 0x00, 0x00};
    if (auto r = list.write_to(out, true); !r) return unexpected(r.error());
    return out;
}

std::uint32_t load_u32(common::ByteView v, std::size_t offset, bool little_endian) {
    common::ByteReader r(v.subspan(offset), order_of(little_endian));
    // Yields 0 when fewer than 4 bytes remain at offset, so callers check the value's size first.
    return r.u32().value_or(0);
}

std::optional<std::uint32_t> value_u32(const Parameter* p, bool little_endian, bool exact) {
    if (p == nullptr) return std::nullopt;
    // exact demands a 4-byte value; otherwise longer values pass and only their first 4 bytes are
    // read.
    if (exact ? p->value.size() != 4 : p->value.size() < 4) return std::nullopt;
    return load_u32(p->value, 0, little_endian);
}

std::optional<Duration> value_duration(const Parameter* p, std::size_t offset, std::size_t min_size,
                                       bool little_endian) {
    // The value must hold both min_size bytes and 8 bytes from offset: with offset 4 and min_size
    // 8 it needs 12 bytes, seconds at 4 and fraction at 8.
    if (p == nullptr || p->value.size() < min_size || p->value.size() < offset + 8) {
        return std::nullopt;
    }
    return Duration{static_cast<std::int32_t>(load_u32(p->value, offset, little_endian)),
                    load_u32(p->value, offset + 4, little_endian)};
}

std::optional<Guid> value_guid(const Parameter* p) {
    if (p == nullptr || p->value.size() != 16) return std::nullopt;
    std::array<std::uint8_t, 16> raw{};
    std::copy_n(p->value.begin(), 16, raw.begin());
    return Guid::from_bytes(raw);
}

std::optional<Locator> value_locator(const Parameter& p, bool little_endian) {
    if (p.value.size() != 24) return std::nullopt;
    // Layout: kind at 0, port at 4, the 16-byte address at 8; an unknown kind drops the locator.
    const auto kind = static_cast<std::int32_t>(load_u32(p.value, 0, little_endian));
    if (!is_known_locator_kind(kind)) return std::nullopt;
    Locator l;
    l.kind = static_cast<LocatorKind>(kind);
    l.port = load_u32(p.value, 4, little_endian);
    std::copy_n(p.value.begin() + 8, 16, l.address.begin());
    return l;
}

std::optional<common::Bytes> value_octets(const Parameter* p, bool little_endian) {
    if (p == nullptr || p->value.size() < 4) return std::nullopt;
    const std::size_t n = load_u32(p->value, 0, little_endian);
    // The size is at least 4 here, so the subtraction cannot wrap; a 10-byte value allows a length
    // of at most 6.
    if (n > p->value.size() - 4) return std::nullopt;
    return common::Bytes(p->value.begin() + 4, p->value.begin() + 4 + static_cast<long>(n));
}

WireResult<std::string> read_cdr_string(common::ByteView v, std::size_t& pos, bool little_endian,
                                        std::size_t max_len) {
    // Clamping keeps pos within the value after alignment, so a short tail fails the check below:
    // pos 5 in a 6-byte value becomes 6 and reports EOF.
    pos = std::min(align4(pos), v.size());
    if (v.size() - pos < 4) return unexpected(WireError::unexpected_eof(4, pos));
    const std::size_t n = load_u32(v, pos, little_endian);
    pos += 4;
    // Zero is refused before n - 1 is taken, since n - 1 would wrap around and pass the max_len
    // test.
    if (n == 0) {
        return unexpected(
            WireError::value_out_of_range("CDR string length 0 (missing null terminator)"));
    }
    if (n - 1 > max_len) {
        return unexpected(
            WireError::value_out_of_range("CDR string exceeds MAX_PROPERTY_STRING_LEN"));
    }
    if (v.size() - pos < n) return unexpected(WireError::unexpected_eof(n, pos));
    common::ByteView chars = v.subspan(pos, n);
    // pos moves past the characters before the terminator and UTF-8 checks, so it already points
    // past the string on those errors. Example, little-endian: 04 00 00 00 'a' 'b' 'c' 00 gives
    // "abc" with pos 8.
    pos += n;
    if (chars.back() != 0) {
        return unexpected(WireError::value_out_of_range("CDR string missing null terminator"));
    }
    std::string_view text = common::as_text(chars.first(n - 1));
    if (!common::is_valid_utf8(text)) {
        return unexpected(WireError::value_out_of_range("CDR string is not valid UTF-8"));
    }
    return std::string(text);
}

std::optional<std::vector<std::string>> read_string_seq(common::ByteView v, std::size_t& pos,
                                                        bool little_endian) {
    pos = std::min(align4(pos), v.size());
    if (v.size() - pos < 4) return std::nullopt;
    const std::size_t count = load_u32(v, pos, little_endian);
    pos += 4;
    // Every string takes at least 5 bytes, so a count beyond that cannot be honest.
    if (count > (v.size() - pos) / 5) return std::nullopt;
    std::vector<std::string> out;
    // The count bound above keeps this reservation within a fifth of the remaining bytes.
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto s = read_cdr_string(v, pos, little_endian);
        if (!s) return std::nullopt;
        out.push_back(std::move(*s));
    }
    return out;
}

void put_u32(common::Bytes& out, std::uint32_t v) {
    // Writers here are always little-endian, whatever order the record was read in.
    le_writer(out).u32(v);
}

void put_duration(common::Bytes& out, const Duration& d) {
    auto w = le_writer(out);
    w.i32(d.seconds);
    w.u32(d.fraction);
}

common::Bytes guid_value(const Guid& g) {
    auto raw = g.to_bytes();
    return common::Bytes(raw.begin(), raw.end());
}

common::Bytes locator_value(const Locator& l) {
    common::Bytes out;
    out.reserve(24);
    auto w = le_writer(out);
    w.i32(static_cast<std::int32_t>(l.kind));
    w.u32(l.port);
    w.bytes(l.address);
    return out;
}

void pad4(common::Bytes& out) {
    out.resize(align4(out.size()), 0);
}

WireResult<void> put_string(common::Bytes& out, std::string_view s) {
    // The stored length counts the terminator, so a size of U32_MAX would not fit.
    if (s.size() >= U32_MAX) {
        return unexpected(WireError::value_out_of_range("CDR string length exceeds u32::MAX"));
    }
    // Padding first aligns the length to 4; padding after leaves out ready for the next aligned
    // field. "abc" adds 04 00 00 00, the three characters and a 0, with no padding needed.
    pad4(out);
    put_u32(out, static_cast<std::uint32_t>(s.size() + 1));
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
    pad4(out);
    return {};
}

WireResult<void> put_octets(common::Bytes& out, common::ByteView bytes) {
    // No terminator is added here, so the full u32 range is allowed.
    if (bytes.size() > U32_MAX) {
        return unexpected(WireError::value_out_of_range("octet sequence length exceeds u32::MAX"));
    }
    pad4(out);
    put_u32(out, static_cast<std::uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
    pad4(out);
    return {};
}

WireResult<void> put_string_seq(common::Bytes& out, const std::vector<std::string>& strings,
                                std::string_view count_error) {
    if (strings.size() > U32_MAX) return unexpected(WireError::value_out_of_range(count_error));
    pad4(out);
    put_u32(out, static_cast<std::uint32_t>(strings.size()));
    for (const auto& s : strings) {
        // A failing string returns at once, leaving the strings already written in out.
        if (auto r = put_string(out, s); !r) return r;
    }
    return {};
}

}  // namespace detail

WireResult<std::string> decode_cdr_string(common::ByteView value, bool little_endian) {
    std::size_t pos = 0;
    return detail::read_cdr_string(value, pos, little_endian);
}

WireResult<common::Bytes> inject_pid_shm_locator(common::ByteView serialized_pl,
                                                 common::ByteView locator_bytes) {
    static constexpr std::array<std::uint8_t, 4> SENTINEL_LE{0x01, 0x00, 0x00, 0x00};
    if (serialized_pl.size() < 4) {
        return unexpected(WireError::value_out_of_range("inject_pid_shm_locator: bytes too short"));
    }
    // The record must end in the 4-byte little-endian sentinel header; it is cut off and appended
    // again after the new parameter.
    if (!std::equal(SENTINEL_LE.begin(), SENTINEL_LE.end(), serialized_pl.end() - 4)) {
        return unexpected(
            WireError::value_out_of_range("inject_pid_shm_locator: missing PID_SENTINEL trailer"));
    }
    // The u16 length field holds the padded size: a 21-byte locator gives 24, written with 3 zero
    // bytes; the +3 check keeps the rounded length within 0xFFFF.
    if (locator_bytes.size() + 3 > 0xFFFF) {
        return unexpected(
            WireError::value_out_of_range("inject_pid_shm_locator: locator > u16::MAX"));
    }
    const std::size_t padded = (locator_bytes.size() + 3) & ~std::size_t{3};
    common::Bytes out(serialized_pl.begin(), serialized_pl.end() - 4);
    out.reserve(out.size() + 4 + padded + 4);
    auto w = detail::le_writer(out);
    w.u16(PID_SHM_LOCATOR);
    w.u16(static_cast<std::uint16_t>(padded));
    w.bytes(locator_bytes);
    w.zeros(padded - locator_bytes.size());
    w.bytes(SENTINEL_LE);
    return out;
}

std::optional<Guid> guid_from_serialized_key(common::ByteView payload, std::uint16_t pid) {
    auto record = detail::open_pl_record(payload);
    // Also nullopt when the parameter is present but not 16 bytes long.
    if (!record) return std::nullopt;
    return detail::value_guid(record->list.find(pid));
}

common::Bytes serialized_key_payload(const Guid& guid, std::uint16_t pid) {
    ParameterList list;
    const auto bytes = guid.to_bytes();
    list.push(pid, common::ByteView(bytes));
    auto closed = detail::close_pl_record(list);
    // An encoding failure yields empty bytes, not an error.
    return closed ? std::move(*closed) : common::Bytes{};
}

}  // namespace halvora::rtps
