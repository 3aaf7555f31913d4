// Decoding and building the two messages the data path sees most: INFO_TS + one 64-byte DATA,
// and HEARTBEAT + ACKNACK. Every row carries its anchor from the same run (memcpy of the same
// message, `memcpy_ns`), the ratio to it (`x_memcpy`) and the heap allocations per call
// (`allocs`), counted by the replaced global operator new below. Read the CPU column: on a
// shared machine the Time column also holds the time other processes had the core.
//
//   build/release/bench/bench_rtps_wire

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "rtps/datagram.hpp"
#include "rtps/message_builder.hpp"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// GCC sees the malloc inside our operator new and the free inside our operator delete once both
// are inlined into a caller and reports them as mismatched; they are the matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    std::abort();  // the benchmark never runs out of memory; nothing here may throw
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using namespace halvora;
using namespace halvora::rtps;

const GuidPrefix LOCAL{{0x01, 0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
const EntityId WRITER{{0x00, 0x00, 0x01}, 0x03};
const EntityId READER{{0x00, 0x00, 0x01}, 0x04};
constexpr std::size_t MTU = 1472;  // one UDP datagram on a 1500-byte Ethernet link

struct Messages {
    DataSubmessage data;
    HeartbeatSubmessage heartbeat;
    AckNackSubmessage acknack;
    common::Bytes data_message;
    common::Bytes heartbeat_acknack_message;
};

const Messages& messages() {
    static const Messages m = [] {
        Messages out;
        out.data.writer_id = WRITER;
        out.data.writer_sn = 42;
        common::Bytes payload(64);
        for (std::size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<std::uint8_t>(i);
        payload[1] = 0x01;  // CDR_LE
        out.data.serialized_payload = common::SharedSlice(common::share_bytes(std::move(payload)));
        out.heartbeat.reader_id = READER;
        out.heartbeat.writer_id = WRITER;
        out.heartbeat.first_sn = 1;
        out.heartbeat.last_sn = 42;
        out.heartbeat.count = 7;
        out.acknack.reader_id = READER;
        out.acknack.writer_id = WRITER;
        out.acknack.reader_sn_state = SequenceNumberSet::from_missing(40, {40, 42});
        out.acknack.count = 3;

        auto targets = std::make_shared<const TargetList>();
        MessageBuilder d(LOCAL, VENDOR_ID_HALVORA, MTU, targets);
        d.try_add_info_ts(Time{1700000000, 0x80000000u});
        common::Bytes head;
        auto flags = out.data.write_body_head(head);
        d.try_add_submessage_split(submessage_id::DATA, *flags, head,
                                   out.data.serialized_payload.view());
        out.data_message = std::move(std::move(d).finish()->bytes);

        MessageBuilder h(LOCAL, VENDOR_ID_HALVORA, MTU, targets);
        common::Bytes body;
        std::uint8_t f = out.heartbeat.write_body(body);
        h.try_add_submessage(submessage_id::HEARTBEAT, f, body);
        body.clear();
        f = out.acknack.write_body(body);
        h.try_add_submessage(submessage_id::ACKNACK, f, body);
        out.heartbeat_acknack_message = std::move(std::move(h).finish()->bytes);
        return out;
    }();
    return m;
}

// CPU time of this thread: the machine is shared, so wall time would also count the time other
// processes held the core. Both the anchor and the ratio use it.
double thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// CPU nanoseconds per memcpy of `bytes` into a buffer, measured now, in this run: the best of
// several rounds, as other processes disturb single rounds.
double memcpy_ns(const common::Bytes& bytes) {
    std::vector<std::uint8_t> dst(bytes.size());
    constexpr int ROUNDS = 200'000;
    double best = 1e300;
    for (int round = 0; round < 10; ++round) {
        const double start = thread_cpu_ns();
        for (int i = 0; i < ROUNDS; ++i) {
            benchmark::DoNotOptimize(dst.data());
            std::memcpy(dst.data(), bytes.data(), bytes.size());
            benchmark::ClobberMemory();
        }
        best = std::min(best, (thread_cpu_ns() - start) / ROUNDS);
    }
    return best;
}

// Runs `body` as the timed loop and attaches the anchor, the ratio and the allocation count.
template <typename Body>
void measure(benchmark::State& state, const common::Bytes& message, Body&& body) {
    const double anchor = memcpy_ns(message);
    const std::uint64_t allocs_before = g_allocations.load(std::memory_order_relaxed);
    const double start = thread_cpu_ns();
    for (auto _ : state) {
        body();
    }
    const double cpu = thread_cpu_ns() - start;
    const auto iterations = static_cast<double>(state.iterations());
    const auto allocs =
        static_cast<double>(g_allocations.load(std::memory_order_relaxed) - allocs_before);
    state.counters["allocs"] = allocs / iterations;
    state.counters["memcpy_ns"] = anchor;
    state.counters["x_memcpy"] = cpu / iterations / anchor;
    state.counters["bytes"] = static_cast<double>(message.size());
}

void decode_info_ts_data64(benchmark::State& state) {
    const auto& m = messages();
    auto shared = common::share_copy(m.data_message);
    measure(state, m.data_message, [&] {
        auto d = decode_datagram(shared);
        benchmark::DoNotOptimize(d);
    });
}

void decode_heartbeat_acknack(benchmark::State& state) {
    const auto& m = messages();
    auto shared = common::share_copy(m.heartbeat_acknack_message);
    measure(state, m.heartbeat_acknack_message, [&] {
        auto d = decode_datagram(shared);
        benchmark::DoNotOptimize(d);
    });
}

// Building as the reliable writer does: a builder per message (one MTU-sized buffer), the head
// written into a scratch buffer that is reused, the payload appended straight from its buffer.
void build_info_ts_data64(benchmark::State& state) {
    const auto& m = messages();
    auto targets = std::make_shared<const TargetList>();
    common::Bytes head;
    head.reserve(64);
    measure(state, m.data_message, [&] {
        MessageBuilder b(LOCAL, VENDOR_ID_HALVORA, MTU, targets);
        b.try_add_info_ts(Time{1700000000, 0x80000000u});
        head.clear();
        auto flags = m.data.write_body_head(head);
        b.try_add_submessage_split(submessage_id::DATA, *flags, head,
                                   m.data.serialized_payload.view());
        auto out = std::move(b).finish();
        benchmark::DoNotOptimize(out);
    });
}

void build_heartbeat_acknack(benchmark::State& state) {
    const auto& m = messages();
    auto targets = std::make_shared<const TargetList>();
    common::Bytes body;
    body.reserve(64);
    measure(state, m.heartbeat_acknack_message, [&] {
        MessageBuilder b(LOCAL, VENDOR_ID_HALVORA, MTU, targets);
        body.clear();
        b.try_add_submessage(submessage_id::HEARTBEAT, m.heartbeat.write_body(body), body);
        body.clear();
        b.try_add_submessage(submessage_id::ACKNACK, m.acknack.write_body(body), body);
        auto out = std::move(b).finish();
        benchmark::DoNotOptimize(out);
    });
}

BENCHMARK(decode_info_ts_data64);
BENCHMARK(decode_heartbeat_acknack);
BENCHMARK(build_info_ts_data64);
BENCHMARK(build_heartbeat_acknack);

}  // namespace

BENCHMARK_MAIN();
