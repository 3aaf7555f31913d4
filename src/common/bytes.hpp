#pragma once
// Byte buffers shared across the code base.
//
// `Bytes` owns; `SharedBytes` is an immutable buffer shared between threads (received datagrams,
// sample payloads, history entries); `ByteView` borrows.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace halvora::common {

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;
using ByteView = std::span<const std::uint8_t>;

// Wraps owned bytes into an immutable shared buffer without copying them.
inline SharedBytes share_bytes(Bytes&& bytes) {
    return std::make_shared<const Bytes>(std::move(bytes));
}

// Copies a view into a new immutable shared buffer.
inline SharedBytes share_copy(ByteView view) {
    return std::make_shared<const Bytes>(view.begin(), view.end());
}

inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view as_text(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace halvora::common
