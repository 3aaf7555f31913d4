/*
 * Computes the 64-bit FNV-1a hash, either from a seed or continuing a running value. Each byte is
 * XORed into the hash, which is then multiplied by the prime modulo 2^64. Everything is constexpr,
 * so a hash can be a compile-time constant.
 */
#pragma once
// 64-bit FNV-1a.

#include <cstdint>
#include <string_view>

#include "common/bytes.hpp"

namespace halvora::common {

inline constexpr std::uint64_t FNV1A64_OFFSET = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t FNV1A64_PRIME = 0x100000001b3ULL;

// Continues a running hash with more bytes; start from FNV1A64_OFFSET.
constexpr std::uint64_t fnv1a64_update(std::uint64_t hash, ByteView bytes) {
    for (std::uint8_t b : bytes) {
        hash ^= b;
        hash *= FNV1A64_PRIME;
    }
    return hash;
}

constexpr std::uint64_t fnv1a64(ByteView bytes) { return fnv1a64_update(FNV1A64_OFFSET, bytes); }

// Repeats the byte loop for text instead of calling as_bytes, whose reinterpret_cast cannot run in
// a constant expression; the same bytes give the same hash as the ByteView overload.
constexpr std::uint64_t fnv1a64(std::string_view text) {
    std::uint64_t hash = FNV1A64_OFFSET;
    for (char c : text) {
        hash ^= static_cast<std::uint8_t>(c);
        hash *= FNV1A64_PRIME;
    }
    return hash;
}

}  // namespace halvora::common
