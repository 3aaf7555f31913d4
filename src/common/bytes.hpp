#pragma once
// Byte buffers shared across the code base.
//
// `Bytes` owns; `SharedBytes` is an immutable buffer shared between threads (received datagrams,
// sample payloads, history entries); `ByteView` borrows.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/assert.hpp"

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

// A range inside an immutable shared buffer: a sample payload or fragment that stays inside the
// received datagram it came in, so that handing it on costs a reference count, not a copy.
// Equality compares the bytes in range, not the buffers they live in.
class SharedSlice {
  public:
    SharedSlice() = default;
    explicit SharedSlice(SharedBytes whole) : buffer_(std::move(whole)) {
        length_ = buffer_ ? buffer_->size() : 0;
    }
    SharedSlice(SharedBytes buffer, std::size_t offset, std::size_t length)
        : buffer_(std::move(buffer)), offset_(offset), length_(length) {
        HV_ENFORCE(buffer_ ? offset <= buffer_->size() && length <= buffer_->size() - offset
                           : offset == 0 && length == 0,
                   "SharedSlice range outside its buffer");
    }

    ByteView view() const {
        return buffer_ ? ByteView(*buffer_).subspan(offset_, length_) : ByteView{};
    }
    std::size_t size() const { return length_; }
    bool empty() const { return length_ == 0; }
    std::size_t offset() const { return offset_; }
    const SharedBytes& buffer() const { return buffer_; }

    // A narrower range of the same buffer; [offset, offset + length) must lie inside this one.
    SharedSlice subslice(std::size_t offset, std::size_t length) const {
        HV_ENFORCE(offset <= length_ && length <= length_ - offset,
                   "SharedSlice::subslice outside its range");
        return SharedSlice(buffer_, offset_ + offset, length);
    }

    friend bool operator==(const SharedSlice& a, const SharedSlice& b) {
        ByteView x = a.view();
        ByteView y = b.view();
        return std::equal(x.begin(), x.end(), y.begin(), y.end());
    }

  private:
    SharedBytes buffer_;
    std::size_t offset_ = 0;
    std::size_t length_ = 0;
};

inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view as_text(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace halvora::common
