// Reliable writer -> reader in memory, loss-free: every message the writer returns is decoded
// and handed to the reader, as the runtime's receive path does, and every 1024 samples a
// heartbeat round and its acknowledgement run too. Each figure has its anchor in the same run:
// memcpy of the same bytes.
//
//   build/release/bench/bench_rtps_reliable

#include <benchmark/benchmark.h>

#include <cstring>
#include <variant>
#include <vector>

#include "rtps/datagram.hpp"
#include "rtps/reliable_reader.hpp"
#include "rtps/reliable_writer.hpp"

namespace {

using namespace halvora;
using namespace halvora::rtps;

// Benchmarks a reliable writer and reader joined in memory, each listing the other as its only
// proxy. Every datagram the writer emits is decoded and dispatched to the reader straight away.
// Every 1024 writes the clock advances, the writer's tick sends its heartbeat output, and the
// reader's acknowledgements are routed back to the writer. bytes_delivered checks afterwards that
// every payload byte arrived. Memcpy benchmarks of the same sizes run beside them as anchors.
GuidPrefix prefix(std::uint8_t n) {
    GuidPrefix p;
    p.bytes[0] = 0x01;
    p.bytes[1] = 0xF0;
    p.bytes[11] = n;
    return p;
}

// The two GUIDs differ in the last prefix byte (1 and 2) and in their entity ids.
const Guid WRITER{prefix(1), EntityId{{0, 0, 0x12}, 0x03}};
const Guid READER{prefix(2), EntityId{{0, 0, 0x13}, 0x04}};

struct Pair {
    ReliableWriter writer;
    ReliableReader reader;
    std::vector<OutboundDatagram> out;
    std::vector<DeliveredSample> delivered;
    common::Instant now;
    std::uint64_t bytes_delivered = 0;

    // The history depth is 64. A reader sample limit of 1 << 20 bytes lets the 64 KiB payloads be
    // reassembled from fragments.
    static Pair make(std::size_t fragment_size, std::size_t mtu) {
        ReliableWriterConfig wc;
        wc.writer_guid = WRITER;
        wc.history_depth = 64;
        wc.fragment_size = fragment_size;
        wc.mtu = mtu;
        ReaderProxy rp;
        rp.remote_reader_guid = READER;
        rp.unicast_locators = {Locator::udpv4({127, 0, 0, 1}, 7001)};
        wc.reader_proxies = {rp};
        ReliableReaderConfig rc;
        rc.reader_guid = READER;
        rc.assembler_limits.max_sample_size = 1 << 20;
        WriterProxy wp;
        wp.remote_writer_guid = WRITER;
        wp.unicast_locators = {Locator::udpv4({127, 0, 0, 1}, 7000)};
        rc.writer_proxies = {wp};
        auto w = ReliableWriter::create(wc);
        auto r = ReliableReader::create(rc);
        if (!w || !r) std::abort();
        return Pair{std::move(*w), std::move(*r), {}, {}, common::Instant{}, 0};
    }

    // What a receive thread does with one message.
    void receive(OutboundDatagram& d) {
        // The datagram's bytes are moved into a shared buffer, so d is empty afterwards. send_all
        // clears the vector anyway.
        auto parsed = decode_datagram(common::share_bytes(std::move(d.bytes)));
        if (!parsed) std::abort();
        // The time from an INFO_TS submessage applies to the DATA and DATA_FRAG submessages that
        // follow it in the same message.
        std::optional<Time> ts;
        for (const ParsedSubmessage& s : parsed->submessages) {
            if (const auto* info = std::get_if<InfoTimestamp>(&s)) {
                ts = info->timestamp;
            } else if (const auto* data = std::get_if<DataSubmessage>(&s)) {
                reader.handle_data(Guid{parsed->guid_prefix, data->writer_id}, *data, ts,
                                   delivered);
            } else if (const auto* frag = std::get_if<DataFragSubmessage>(&s)) {
                reader.handle_data_frag(Guid{parsed->guid_prefix, frag->writer_id}, *frag, ts, now,
                                        delivered);
            } else if (const auto* hb = std::get_if<HeartbeatSubmessage>(&s)) {
                reader.handle_heartbeat(Guid{parsed->guid_prefix, hb->writer_id}, *hb, now,
                                        delivered);
            } else if (const auto* ack = std::get_if<AckNackSubmessage>(&s)) {
                // An ACKNACK goes back to the writer, keyed by the reader's GUID.
                writer.handle_acknack(Guid{parsed->guid_prefix, ack->reader_id}, *ack);
            }
        }
        // delivered is cleared after each datagram, so every sample is counted exactly once.
        for (const DeliveredSample& s : delivered)
            bytes_delivered += s.payload.size();
        delivered.clear();
    }

    void send_all() {
        for (OutboundDatagram& d : out)
            receive(d);
        out.clear();
    }

    void write(const common::Bytes& payload, std::uint64_t i) {
        // The source timestamp is seconds 1 with fraction i, truncated to 32 bits.
        if (!writer.write_stamped(payload, Time{1, static_cast<std::uint32_t>(i)}, out)) {
            std::abort();
        }
        send_all();
        // The block runs when the low ten bits are all set, so for i = 1023, 2047 and so on, which
        // is once per 1024 writes.
        if ((i & 1023) == 1023) {
            now += std::chrono::milliseconds(100);
            if (!writer.tick(now, out)) std::abort();
            send_all();
            auto acks = reader.tick_outbound(now);
            if (!acks) std::abort();
            // out was just emptied by send_all, so replacing it with the reader's acknowledgements
            // drops nothing.
            out = std::move(*acks);
            send_all();
        }
    }
};

void BM_WriterToReader64B(benchmark::State& state) {
    Pair pair = Pair::make(1344, 1472);
    const common::Bytes payload(64, 0xAB);
    std::uint64_t i = 0;
    for (auto _ : state)
        pair.write(payload, i++);
    // Each write carries 64 bytes, so any missing delivery shows up as a shortfall from i * 64.
    if (pair.bytes_delivered != i * 64) state.SkipWithError("samples lost");
    state.SetItemsProcessed(static_cast<std::int64_t>(i));
    state.SetBytesProcessed(static_cast<std::int64_t>(i * 64));
}
BENCHMARK(BM_WriterToReader64B);

void BM_Memcpy64B(benchmark::State& state) {
    const common::Bytes src(64, 0xAB);
    common::Bytes dst(64);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        // These calls keep the copy from being optimized away, so the anchor times a real memcpy.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 64);
}
BENCHMARK(BM_Memcpy64B);

// Argument: the fragment size (1344 on the network, 63000 between processes of one host).
void BM_WriterToReader64KiB(benchmark::State& state) {
    const auto fragment_size = static_cast<std::size_t>(state.range(0));
    // The MTU is 128 bytes above the fragment size. For example, 1344 gives 1472 and 63000 gives
    // 63128.
    Pair pair = Pair::make(fragment_size, fragment_size + 128);
    const common::Bytes payload(64 * 1024, 0xCD);
    std::uint64_t i = 0;
    for (auto _ : state)
        pair.write(payload, i++);
    if (pair.bytes_delivered != i * payload.size()) state.SkipWithError("samples lost");
    state.SetItemsProcessed(static_cast<std::int64_t>(i));
    state.SetBytesProcessed(static_cast<std::int64_t>(i * payload.size()));
}
// 1344 and 63000 are the two fragment sizes passed as the argument.
BENCHMARK(BM_WriterToReader64KiB)->Arg(1344)->Arg(63000);

void BM_Memcpy64KiB(benchmark::State& state) {
    const common::Bytes src(64 * 1024, 0xCD);
    common::Bytes dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(src.size()));
}
BENCHMARK(BM_Memcpy64KiB);

}  // namespace

BENCHMARK_MAIN();
