#pragma once
// Strict decimal parsers shared by the command line, the configuration file, the environment
// readers and the wire-facing text fields.
//
// Accepted: an optional single leading '+' (and '-' for the signed widths), then one or more
// ASCII digits, nothing else: no white space, no hexadecimal, no exponent. Overflow is an
// error, never a wrap. Every function returns nullopt on any violation.

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvora::common {

std::optional<std::uint8_t> parse_u8(std::string_view text);
std::optional<std::uint16_t> parse_u16(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::int32_t> parse_i32(std::string_view text);
std::optional<std::int64_t> parse_i64(std::string_view text);

// Plain usize parsing for sizes and counts read from the environment (same rules as parse_u64).
std::optional<std::size_t> parse_usize(std::string_view text);

}  // namespace halvora::common
