/*
 * Parses decimal integers of several widths from text. A leading sign is stripped first. One
 * routine then reads the digits into a 64-bit value bounded by the target type's limit, and the
 * caller narrows that value. Empty text, a bare sign, any non-digit (spaces included) and any
 * value past the limit all give nullopt.
 */
#include "common/parse.hpp"

#include <limits>

namespace halvora::common {
namespace {

// Parses the magnitude (digits only) into an unsigned 64-bit value no larger than `limit`.
std::optional<std::uint64_t> parse_magnitude(std::string_view digits, std::uint64_t limit) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before it can happen, since value*10+d <= limit exactly when value <=
        // (limit-d)/10. With limit 255 and d = 6, (255-6)/10 = 24, so a 6 after 25 is refused;
        // with d = 5 the bound is 25, so 255 is accepted.
        if (value > (limit - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

template <typename U>
std::optional<U> parse_unsigned(std::string_view text) {
    // Only '+' is stripped here, so a leading '-' reaches the digit loop and fails there.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    auto v = parse_magnitude(text, std::numeric_limits<U>::max());
    if (!v) return std::nullopt;
    return static_cast<U>(*v);
}

template <typename S>
std::optional<S> parse_signed(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    using U = std::make_unsigned_t<S>;
    // The magnitude of the most negative value is one more than the largest positive value.
    const std::uint64_t limit = negative ? static_cast<std::uint64_t>(std::numeric_limits<S>::max()) + 1
                                         : static_cast<std::uint64_t>(std::numeric_limits<S>::max());
    // For int32, "-2147483648" passes with limit 2147483648, while "2147483648" fails against
    // 2147483647.
    auto v = parse_magnitude(text, limit);
    if (!v) return std::nullopt;
    // Negating in the unsigned type wraps, so a magnitude of 2^31 becomes the bit pattern of the
    // minimum without signed overflow.
    if (negative) return static_cast<S>(static_cast<U>(0) - static_cast<U>(*v));
    return static_cast<S>(*v);
}

}  // namespace

std::optional<std::uint8_t> parse_u8(std::string_view text) { return parse_unsigned<std::uint8_t>(text); }
std::optional<std::uint16_t> parse_u16(std::string_view text) { return parse_unsigned<std::uint16_t>(text); }
std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }
std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }
std::optional<std::size_t> parse_usize(std::string_view text) { return parse_unsigned<std::size_t>(text); }
std::optional<std::int32_t> parse_i32(std::string_view text) { return parse_signed<std::int32_t>(text); }
std::optional<std::int64_t> parse_i64(std::string_view text) { return parse_signed<std::int64_t>(text); }

}  // namespace halvora::common
