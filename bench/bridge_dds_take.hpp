#pragma once
// The benchmark's two Cyclone DDS types side by side, chosen by the body layout: the topic's
// descriptor, writing a payload as one sample, and taking every sample a reader holds (the
// data-available callback of both the baseline bridge and the benchmark's consumer).

#include <dds/dds.h>

#include <cstddef>
#include <cstdint>

#include "bench.h"
#include "bridge_bench_support.hpp"

namespace halvora::bench::bridge {

inline const dds_topic_descriptor_t* topic_descriptor(const Layout& layout) {
    return layout.keyed ? &bench_KeyedMsg_desc : &bench_Msg_desc;
}

// One sample of instance `id` (ignored when keyless) whose payload sequence borrows `payload`.
inline dds_return_t write_payload(dds_entity_t writer, const Layout& layout, std::uint32_t id,
                                  const std::uint8_t* payload, std::size_t length) {
    dds_sequence_octet seq{};
    seq._length = seq._maximum = static_cast<std::uint32_t>(length);
    seq._buffer = const_cast<std::uint8_t*>(payload);
    seq._release = false;
    if (layout.keyed) {
        bench_KeyedMsg m{};
        m.id = id;
        m.payload = seq;
        return dds_write(writer, &m);
    }
    bench_Msg m{};
    m.payload = seq;
    return dds_write(writer, &m);
}

// Takes every valid sample `reader` holds, in batches, handing `f(id, payload, length)` each
// (id 0 when keyless).
template <class F>
void take_each(dds_entity_t reader, const Layout& layout, F&& f) {
    for (;;) {
        constexpr int BATCH = 64;
        void* samples[BATCH] = {};
        dds_sample_info_t infos[BATCH];
        const dds_return_t n = dds_take(reader, samples, infos, BATCH, BATCH);
        if (n <= 0) return;
        for (dds_return_t i = 0; i < n; ++i) {
            if (!infos[i].valid_data) continue;
            if (layout.keyed) {
                const auto& m = *static_cast<const bench_KeyedMsg*>(samples[i]);
                f(m.id, m.payload._buffer, std::size_t{m.payload._length});
            } else {
                const auto& m = *static_cast<const bench_Msg*>(samples[i]);
                f(std::uint32_t{0}, m.payload._buffer, std::size_t{m.payload._length});
            }
        }
        dds_return_loan(reader, samples, n);
    }
}

}  // namespace halvora::bench::bridge
