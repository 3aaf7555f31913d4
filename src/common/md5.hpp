#pragma once
// MD5 (RFC 1321). Used where a protocol names things by an MD5 digest (DDS-XTypes equivalence
// hashes, member name hashes and @hashid member ids): an identity function, not a security one,
// so it lives here rather than pulling a crypto library into the pure modules.

#include <array>
#include <cstdint>
#include <string_view>

#include "common/bytes.hpp"

namespace halvora::common {

using Md5Digest = std::array<std::uint8_t, 16>;

// Incremental MD5. Thread safety: distinct objects safe, shared objects unsafe.
class Md5 {
  public:
    Md5();
    void update(ByteView bytes);
    // The digest of everything passed to update(); the object must not be updated afterwards.
    Md5Digest finish();

  private:
    void block(const std::uint8_t* p);

    std::array<std::uint32_t, 4> state_;
    std::array<std::uint8_t, 64> buffer_{};
    std::uint64_t length_ = 0;  // bytes seen
};

Md5Digest md5(ByteView bytes);
inline Md5Digest md5(std::string_view text) {
    return md5(as_bytes(text));
}

}  // namespace halvora::common
