// What a TCP peer can send to the accepting side: the first input byte picks how the stream is
// cut into reads, the next 16 are the hello, the rest is the frame stream. Frames are decoded
// until the stream ends or is refused; the decoder must never hold more than the bytes that
// arrived (rounded up to its first chunk) and never return a frame of another length.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

#include "transport/tcp_wire.hpp"

using namespace halvora::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 + TCP_HANDSHAKE_SIZE) return 0;
    const std::size_t chunk = std::size_t{data[0]} * 97 + 1;
    std::array<std::uint8_t, TCP_HANDSHAKE_SIZE> hello{};
    std::copy_n(data + 1, TCP_HANDSHAKE_SIZE, hello.begin());
    const HelloVerdict verdict = judge_hello(hello);
    if (verdict.error) (void)verdict.error->message();
    (void)judge_response(hello);
    if (!verdict.accept) return 0;

    const halvora::common::ByteView stream(data + 1 + TCP_HANDSHAKE_SIZE,
                                           size - 1 - TCP_HANDSHAKE_SIZE);
    FrameDecoder decoder;
    std::size_t fed = 0;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        const auto piece = stream.subspan(at, std::min(chunk, stream.size() - at));
        std::size_t used = 0;
        while (true) {
            const auto status = decoder.feed(piece, used);
            if (status == FrameDecoder::Status::FrameTooLarge) {
                if (decoder.announced() <= TCP_MAX_FRAME) std::abort();
                return 0;
            }
            if (status == FrameDecoder::Status::NeedMore) break;
            const std::uint32_t announced = decoder.announced();
            if (decoder.take_frame().size() != announced) std::abort();
        }
        fed += piece.size();
        if (decoder.held() > std::max<std::size_t>(2 * fed, 64 * 1024)) std::abort();
    }
    return 0;
}
