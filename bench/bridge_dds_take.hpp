#pragma once
// Takes every valid bench::KeyedMsg a Cyclone DDS reader holds, in batches, handing each to
// `f`: the data-available callback of both the baseline bridge and the benchmark's consumer.

#include <dds/dds.h>

#include "bench.h"

template <class F>
void take_each_keyed_msg(dds_entity_t reader, F&& f) {
    for (;;) {
        constexpr int BATCH = 64;
        void* samples[BATCH] = {};
        dds_sample_info_t infos[BATCH];
        const dds_return_t n = dds_take(reader, samples, infos, BATCH, BATCH);
        if (n <= 0) return;
        for (dds_return_t i = 0; i < n; ++i) {
            if (infos[i].valid_data) f(*static_cast<const bench_KeyedMsg*>(samples[i]));
        }
        dds_return_loan(reader, samples, n);
    }
}
