#pragma once
// Helpers shared by the XTypes codecs of this module: error propagation and the XCDR2 shapes
// (DHEADER-delimited bodies, sequences of non-primitive elements, optional members).
// Not to be included from outside src/xtypes.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "cdr/buffer.hpp"
#include "common/result.hpp"

#define XT_CONCAT_INNER(a, b) a##b
#define XT_CONCAT(a, b) XT_CONCAT_INNER(a, b)

// Returns the error of `expr` from the enclosing function. The temporary gets a unique name so
// that nested lambdas using the macro do not shadow each other.
#define XT_TRY(expr) XT_TRY_NAMED(XT_CONCAT(xt_r_, __COUNTER__), expr)
#define XT_TRY_NAMED(name, expr)                               \
    do {                                                       \
        if (auto name = (expr); !name) {                       \
            return ::std::unexpected(std::move(name).error()); \
        }                                                      \
    } while (0)

// Declares `var` as the value of `expr`, or returns its error from the enclosing function.
#define XT_LET(var, expr)                                          \
    auto var##_xt_res = (expr);                                    \
    if (!var##_xt_res) {                                           \
        return ::std::unexpected(std::move(var##_xt_res).error()); \
    }                                                              \
    auto& var = *var##_xt_res

namespace halvora::xtypes::detail {

using cdr::BufferReader;
using cdr::BufferWriter;
using cdr::DecodeError;
using cdr::EncodeError;
using EncodeResult = Result<void, EncodeError>;

inline constexpr std::string_view SEQUENCE_TOO_LONG = "sequence length exceeds u32::MAX";

// A hostile count reserves at most this many elements before they are actually read.
inline constexpr std::size_t MAX_SEQUENCE_RESERVE = 4096;

inline std::size_t reserve_for(std::size_t count, std::size_t remaining) {
    return std::min({count, remaining, MAX_SEQUENCE_RESERVE});
}

// An APPENDABLE (delimited) body: DHEADER, then the body.
template <typename F>
EncodeResult appendable(BufferWriter& w, F&& body) {
    return cdr::encode_appendable(w, std::forward<F>(body));
}

// Count and elements, without a DHEADER: sequences of primitive elements.
template <typename T, typename F>
EncodeResult write_plain_seq(BufferWriter& w, const std::vector<T>& items, F&& each) {
    XT_TRY(w.write_count(items.size(), SEQUENCE_TOO_LONG));
    for (const T& item : items)
        XT_TRY(each(w, item));
    return {};
}

template <typename T, typename F>
Result<std::vector<T>, DecodeError> read_plain_seq(BufferReader& r, F&& each) {
    XT_LET(count, r.read_u32());
    std::vector<T> out;
    out.reserve(reserve_for(count, r.remaining()));
    for (std::uint32_t i = 0; i < count; ++i) {
        XT_LET(item, each(r));
        out.push_back(std::move(item));
    }
    return out;
}

// XCDR2 sequences of non-primitive elements carry a DHEADER before the count.
template <typename T, typename F>
EncodeResult write_seq(BufferWriter& w, const std::vector<T>& items, F&& each) {
    return appendable(w, [&](BufferWriter& b) { return write_plain_seq(b, items, each); });
}

template <typename T, typename F>
Result<std::vector<T>, DecodeError> read_seq(BufferReader& r, F&& each) {
    return cdr::decode_appendable(
        r, [&](BufferReader& b) { return read_plain_seq<T>(b, std::forward<F>(each)); });
}

// An @optional member of a FINAL or APPENDABLE structure: a presence octet, then the value.
template <typename T, typename F>
EncodeResult write_optional(BufferWriter& w, const std::optional<T>& value, F&& each) {
    w.write_bool(value.has_value());
    if (value) return each(w, *value);
    return {};
}

template <typename T, typename F>
Result<std::optional<T>, DecodeError> read_optional(BufferReader& r, F&& each) {
    XT_LET(present, r.read_u8());
    if (present == 0) return std::optional<T>{};
    XT_LET(value, each(r));
    return std::optional<T>{std::move(value)};
}

}  // namespace halvora::xtypes::detail

namespace halvora::xtypes::detail {

// XCDR2 MUTABLE members (EMHEADER1): the must-understand flag, a 3-bit length code and a 28-bit
// member id. Length codes 0..3 say 1, 2, 4 or 8 bytes; 4 says a NEXTINT length follows; 5, 6
// and 7 say the NEXTINT is also the first word of the member (a DHEADER or a sequence count)
// and the member is 4 + NEXTINT, 4 + 4 * NEXTINT or 4 + 8 * NEXTINT bytes long.
inline constexpr std::uint32_t EMHEADER_MUST_UNDERSTAND = 0x80000000u;
inline constexpr std::uint32_t EMHEADER_ID_MASK = 0x0FFFFFFFu;
inline constexpr std::uint32_t LC_NEXTINT = 4;
inline constexpr std::uint32_t LC_NEXTINT_IS_DHEADER = 5;

struct MutableMember {
    std::uint32_t member_id;
    bool must_understand;
    BufferReader body;
};

// Writes one member whose body `body` writes; `lc` is LC_NEXTINT (a separate length word) or
// LC_NEXTINT_IS_DHEADER (the body starts with its own DHEADER or count, which doubles as the
// length word).
template <typename F>
EncodeResult write_member(BufferWriter& w, std::uint32_t member_id, bool must_understand,
                          std::uint32_t lc, F&& body) {
    BufferWriter inner(w.max_align(), w.little_endian(), 0);
    XT_TRY(body(inner));
    w.write_u32((must_understand ? EMHEADER_MUST_UNDERSTAND : 0u) | (lc << 28) |
                (member_id & EMHEADER_ID_MASK));
    if (lc == LC_NEXTINT) {
        if (inner.size() > 0xFFFFFFFFu) {
            return unexpected(
                EncodeError::value_out_of_range("appendable struct body exceeds u32::MAX"));
        }
        w.write_u32(static_cast<std::uint32_t>(inner.size()));
    }
    w.write_bytes(inner.bytes());
    return {};
}

// Reads the next member of a MUTABLE body; `r` must be at an EMHEADER. The member's bytes are
// consumed and handed back as a reader of their own. LengthExceeded when the announced length
// runs past the body.
inline Result<MutableMember, DecodeError> read_member(BufferReader& r) {
    XT_LET(em, r.read_u32());
    const std::uint32_t lc = (em >> 28) & 0x7u;
    const std::uint32_t id = em & EMHEADER_ID_MASK;
    const bool mu = (em & EMHEADER_MUST_UNDERSTAND) != 0;
    std::uint64_t length = std::uint64_t{1} << (lc & 3u);
    if (lc >= LC_NEXTINT) {
        // Lengths 5..7 keep the NEXTINT inside the member, so remember where it starts.
        BufferReader at_nextint = r;
        XT_LET(next, r.read_u32());
        if (lc == LC_NEXTINT) {
            length = next;
        } else {
            const std::uint64_t unit = lc == 5 ? 1 : lc == 6 ? 4 : 8;
            length = 4 + unit * next;
            r = at_nextint;
        }
    }
    if (length > r.remaining()) {
        return unexpected(DecodeError::length_exceeded(static_cast<std::size_t>(length),
                                                       r.remaining(), r.position()));
    }
    XT_LET(body, r.sub_reader(static_cast<std::size_t>(length)));
    return MutableMember{id, mu, std::move(body)};
}

}  // namespace halvora::xtypes::detail
