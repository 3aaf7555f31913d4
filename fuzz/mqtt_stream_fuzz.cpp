// read_packet_inner over an arbitrary byte stream: the first input byte picks how the stream is
// cut into reads (so packets straddle reads at every position), the rest is the stream. Packets
// are read until the stream ends or fails; a PUBLISH is decoded as the session does.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "mqtt/client.hpp"

namespace {

using halvora::mqtt::ByteSource;
using halvora::mqtt::IoError;

class MemorySource final : public ByteSource {
  public:
    MemorySource(std::span<const std::uint8_t> data, std::size_t chunk)
        : data_(data), chunk_(chunk) {}
    halvora::Result<std::size_t, IoError> read_some(std::span<std::uint8_t> buf) override {
        if (pos_ == data_.size()) {
            return halvora::unexpected(
                IoError{IoError::Kind::UnexpectedEof, 0, "unexpected end of file"});
        }
        const std::size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
        std::copy_n(data_.data() + pos_, n, buf.data());
        pos_ += n;
        return n;
    }

  private:
    std::span<const std::uint8_t> data_;
    std::size_t chunk_;
    std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = std::size_t{data[0]} + 1;
    MemorySource source(std::span(data + 1, size - 1), chunk);
    halvora::mqtt::RxBuffer rx(4096);
    for (;;) {
        auto packet = halvora::mqtt::read_packet_inner(source, rx);
        if (!packet) {
            // Only a delimited packet of type 0 leaves the stream readable.
            if (packet.error().text == "unknown packet type 0") continue;
            break;
        }
        if (packet->body.size() != packet->remaining_length) std::abort();
        if (packet->packet_type == halvora::mqtt::ControlPacketType::Publish) {
            (void)halvora::mqtt::decode_publish_body(packet->flags, packet->body, true);
        }
    }
    return 0;
}
