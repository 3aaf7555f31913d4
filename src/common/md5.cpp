/*
 * Computes MD5 incrementally. update gathers input in a 64-byte buffer and passes each full block,
 * whether from the buffer or straight from the input, to block, which mixes it into the four-word
 * state. finish builds the padding and bit length and sends them through update, so the last
 * blocks take the same path. It then writes the state out low byte first. length_ counts every
 * byte given to update, padding included, and length_ mod 64 is the number of bytes waiting in the
 * buffer.
 */
#include "common/md5.hpp"

#include <bit>
#include <cstring>

namespace halvora::common {

namespace {

// Per-round shift amounts and the sine-derived constants of RFC 1321, section 3.4.
constexpr std::array<std::uint32_t, 64> SHIFT = {
    7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
    14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
    4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};

constexpr std::array<std::uint32_t, 64> K = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Assembles a little-endian word byte by byte, so the result does not depend on the host's byte
// order.
std::uint32_t load_le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

}  // namespace

Md5::Md5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

void Md5::block(const std::uint8_t* p) {
    std::array<std::uint32_t, 16> m{};
    for (std::size_t i = 0; i < 16; ++i)
        m[i] = load_le32(p + 4 * i);
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    // Runs 64 steps in four rounds of 16, each round with its own mixing function f and its own
    // message-word order g; for example, step 17 reads word (5*17+1)%16 = 6.
    for (std::uint32_t i = 0; i < 64; ++i) {
        std::uint32_t f = 0;
        std::uint32_t g = 0;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        f = f + a + K[i] + m[g];
        // Rotates the working registers: the step's result goes into b, and the old b, c and d
        // each move down one place.
        a = d;
        d = c;
        c = b;
        b = b + std::rotl(f, static_cast<int>(SHIFT[i]));
    }
    // The block's result is added to the previous state rather than replacing it, which is what
    // chains one block to the next.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

void Md5::update(ByteView bytes) {
    // Reads how many bytes are already buffered before length_ grows to include this call.
    std::size_t used = static_cast<std::size_t>(length_ % 64);
    length_ += bytes.size();
    std::size_t i = 0;
    if (used != 0) {
        const std::size_t take = std::min(bytes.size(), 64 - used);
        std::memcpy(buffer_.data() + used, bytes.data(), take);
        i = take;
        // The buffer is still short of a full block, so everything stays there until a later call.
        if (used + take < 64) return;
        block(buffer_.data());
    }
    for (; bytes.size() - i >= 64; i += 64)
        block(bytes.data() + i);
    // The remaining tail, shorter than 64 bytes, starts at buffer offset 0, because the buffer was
    // either empty or has just been flushed.
    if (i < bytes.size()) std::memcpy(buffer_.data(), bytes.data() + i, bytes.size() - i);
}

Md5Digest Md5::finish() {
    // The bit length is taken before this function's own update call adds the padding to length_.
    const std::uint64_t bits = length_ * 8;
    // Padding: 0x80, zeros up to 56 mod 64, then the bit length little-endian.
    std::array<std::uint8_t, 72> pad{};
    pad[0] = 0x80;
    const std::size_t used = static_cast<std::size_t>(length_ % 64);
    // For example, with 60 bytes buffered pad_len is 60, so 60 + 60 + 8 = 128 bytes, two full
    // blocks. The largest case, 56 bytes buffered, needs 64 + 8 bytes, which is exactly the size
    // of pad.
    const std::size_t pad_len = used < 56 ? 56 - used : 120 - used;
    for (std::size_t i = 0; i < 8; ++i)
        pad[pad_len + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    update(ByteView(pad.data(), pad_len + 8));
    Md5Digest out{};
    for (std::size_t i = 0; i < 4; ++i) {
        for (std::size_t j = 0; j < 4; ++j)
            out[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (8 * j));
    }
    return out;
}

// Computes a one-shot digest with a fresh Md5 object.
Md5Digest md5(ByteView bytes) {
    Md5 h;
    h.update(bytes);
    return h.finish();
}

}  // namespace halvora::common
