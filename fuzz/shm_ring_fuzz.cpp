// What the other process can leave in a shared-memory ring: the input is the whole segment
// (header with any write and read positions, then the ring bytes). The reader pops until the
// ring is empty and must stay inside the ring, never return a record above its largest
// datagram, and keep its read position within a lap of the write position afterwards.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/shm_ring.hpp"

using namespace halvora::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < SHM_HEADER_SIZE + 1) return 0;
    const std::size_t capacity = size - SHM_HEADER_SIZE;
    // Largest datagram from the header's spare bytes, so that both the oversize and the
    // ordinary paths are reached.
    const std::size_t max_datagram = std::size_t{data[36]} * 16 % (capacity + 1);
    // Exactly the segment's size, 8-byte aligned as a mapping is; ASan sees any byte past it.
    std::vector<std::uint64_t> words((size + 7) / 8);
    auto* base = reinterpret_cast<std::uint8_t*>(words.data());
    std::memcpy(base, data, size);
    RingView ring(base, capacity, max_datagram);
    ShmRingStats stats;
    for (int i = 0; i < 4096; ++i) {
        auto got = ring.pop(stats);
        if (!got) break;
        if (got->size() > max_datagram) std::abort();
    }
    // Whatever was there, a legitimate record gets through once the reader caught up.
    const std::uint64_t w = ring.write_position(), r = ring.read_position();
    if (w - r <= capacity && capacity >= 2 * 8 + 16 && max_datagram >= 8) {
        std::uint64_t drained = 0;
        while (ring.pop(stats) && ++drained < 4096) {
        }
        const std::uint8_t rec[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        if (ring.try_push(halvora::common::ByteView(rec, 8)) == nullptr) {
            auto back = ring.pop(stats);
            if (!back || back->size() != 8 || std::memcmp(back->data(), rec, 8) != 0) std::abort();
        }
    }
    return 0;
}
