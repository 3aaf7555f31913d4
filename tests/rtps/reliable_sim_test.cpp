// A writer and its readers joined by an in-memory link that drops, duplicates and reorders
// messages, driven by a fake clock. Every run is seeded; HALVORA_SIM_SEED replays one, and a
// failing run prints its seed.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "reliable_harness.hpp"

using namespace halvora;
using namespace halvora::rtps;
using namespace halvora::rtps::testing;
using namespace std::chrono_literals;

namespace {

std::uint64_t seed_for(std::uint64_t fallback) {
    // A set HALVORA_SIM_SEED overrides the default seed of every test, read as a decimal number;
    // strtoull gives 0 for text that is not a number.
    if (const char* s = std::getenv("HALVORA_SIM_SEED")) return std::strtoull(s, nullptr, 10);
    return fallback;
}

// Deterministic payload of one sample: its sequence number in the first 8 bytes, then a pattern.
common::Bytes make_payload(SequenceNumber sn, std::size_t size) {
    common::Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) {
        // Filler that depends on both sn and position; sizes under 8 bytes keep only the low bytes
        // of sn, and size 0 gives an empty payload.
        b[i] = static_cast<std::uint8_t>((static_cast<std::uint64_t>(sn) * 131 + i * 7) >> (i % 3));
    }
    for (std::size_t i = 0; i < 8 && i < size; ++i) {
        // The first 8 bytes hold sn least significant byte first, so a mixed-up sample differs
        // from the start.
        b[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(sn) >> (8 * i));
    }
    return b;
}

// loss and duplicate are probabilities from 0 to 1; max_jitter bounds a random delay added to the
// fixed 1 ms transit time.
struct Direction {
    double loss = 0;
    double duplicate = 0;
    common::Duration max_jitter{0};
};

// Messages in flight, keyed by arrival time; ties keep send order.
class Link {
  public:
    // The same generator also draws payload sizes in run_sim, so one seed fixes the whole run.
    explicit Link(std::uint64_t seed) : rng_(seed) {}

    // Keyed by destination port; send reads it through operator[], so a port that was never set
    // gets the default: no loss, no duplicates, no jitter.
    void set_direction(std::uint32_t port, Direction d) { directions_[port] = d; }

    // Each target of each datagram is lost or duplicated on its own, and every copy draws its own
    // jitter, so duplicates can arrive out of order. The list is cleared afterwards so the caller
    // can reuse it as the next output buffer.
    void send(std::vector<OutboundDatagram>& datagrams, common::Instant now) {
        for (OutboundDatagram& d : datagrams) {
            for (const Locator& to : *d.targets) {
                const Direction& dir = directions_[to.port];
                if (chance(dir.loss)) {
                    ++dropped_;
                    continue;
                }
                const int copies = chance(dir.duplicate) ? 2 : 1;
                for (int c = 0; c < copies; ++c) {
                    auto bytes = std::make_shared<const common::Bytes>(d.bytes);
                    queue_.push(InFlight{now + 1ms + jitter(dir.max_jitter), order_++, to.port,
                                         std::move(bytes)});
                }
            }
        }
        datagrams.clear();
    }

    struct InFlight {
        common::Instant at;
        std::uint64_t order;
        std::uint32_t port;
        std::shared_ptr<const common::Bytes> bytes;
        // std::greater turns the priority queue into a min-heap: earliest arrival first, and
        // messages arriving at the same instant come out in the order they were queued.
        bool operator>(const InFlight& o) const { return at != o.at ? at > o.at : order > o.order; }
    };

    bool next_due(common::Instant now, InFlight& out) {
        // Only messages due at or before now are handed out; later ones wait for a later
        // millisecond.
        if (queue_.empty() || queue_.top().at > now) return false;
        out = queue_.top();
        queue_.pop();
        return true;
    }

    std::mt19937_64& rng() { return rng_; }
    std::uint64_t dropped() const { return dropped_; }

  private:
    bool chance(double p) {
        // A zero probability returns before drawing, so a direction without loss or duplicates
        // uses no random numbers.
        return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p;
    }
    common::Duration jitter(common::Duration max) {
        // Uniform in 0..max nanoseconds, both ends included; a zero or negative max gives no
        // jitter.
        if (max.count() <= 0) return common::Duration{0};
        return common::Duration{std::uniform_int_distribution<std::int64_t>(0, max.count())(rng_)};
    }

    std::mt19937_64 rng_;
    std::map<std::uint32_t, Direction> directions_;
    std::priority_queue<InFlight, std::vector<InFlight>, std::greater<>> queue_;
    std::uint64_t order_ = 0;
    std::uint64_t dropped_ = 0;
};

struct SimReader {
    std::unique_ptr<ReliableReader> reader;
    // Sequence numbers in the order the reader handed them over, checked afterwards for order and
    // completeness.
    std::vector<SequenceNumber> delivered;
    std::size_t gaps_seen = 0;
    // Cleared once a skip-missing reader is seen holding a change after a message has been fed to
    // it.
    bool cache_always_empty = true;  // checked for skip-missing readers
};

struct SimOptions {
    std::uint64_t seed = 1;
    std::size_t samples = 10000;
    std::size_t writes_per_ms = 10;
    std::size_t reliable_readers = 2;
    bool best_effort_reader = false;
    Direction to_readers;
    Direction to_writer;
    Direction to_best_effort;
    Direction from_best_effort;
    HistoryKind history = HistoryKind::KeepAll;
    std::size_t depth = 0;
    // Simulated time after which run_sim stops, finished or not.
    common::Duration give_up_after = 60s;
};

struct SimResult {
    std::vector<SimReader> readers;
    // payloads[sn - 1] is the payload the writer sent as sn.
    std::vector<common::Bytes> payloads;  // index sn - 1
    common::Instant finished_at;
    bool finished = false;
    std::uint64_t dropped = 0;
};

// Sizes: mostly small, one in fifty fragmented at 1344 bytes and up to 200 KB.
std::vector<common::Bytes> mixed_payloads(std::size_t n, std::mt19937_64& rng) {
    std::vector<common::Bytes> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t size;
        // One draw in 50 gives 1345..200 KiB bytes, always above the 1344-byte fragment size and
        // so always fragmented; the rest get 0..600 bytes.
        if (std::uniform_int_distribution<int>(0, 49)(rng) == 0) {
            size = std::uniform_int_distribution<std::size_t>(1345, 200 * 1024)(rng);
        } else {
            size = std::uniform_int_distribution<std::size_t>(0, 600)(rng);
        }
        out.push_back(make_payload(static_cast<SequenceNumber>(i + 1), size));
    }
    return out;
}

// Each simulated millisecond writes up to writes_per_ms samples, delivers the due messages to the
// writer (port 7000) or to reader n (port 7000 + n), then ticks the writer and every reader,
// checking that each sends exactly when its deadline has come. The run stops once every reliable
// reader has delivered the last sample.
SimResult run_sim(const SimOptions& o) {
    SimResult r;
    Link link(o.seed);
    r.payloads = mixed_payloads(o.samples, link.rng());

    // The best-effort reader, when there is one, comes after the reliable ones, so it takes the
    // last port and the last slot in readers.
    const std::size_t reader_count = o.reliable_readers + (o.best_effort_reader ? 1 : 0);
    ReliableWriterConfig wc = writer_config(reader_count);
    wc.history_kind = o.history;
    // KeepAll keeps all the samples, so the writer can always repair a loss; KeepLast keeps only
    // depth samples.
    wc.history_depth = o.history == HistoryKind::KeepAll ? o.samples : o.depth;
    wc.max_samples = o.samples + 1;
    wc.mtu = 1472;
    // A 1344-byte fragment size within a 1472-byte MTU.
    wc.fragment_size = 1344;
    auto writer = ReliableWriter::create(wc);
    EXPECT_TRUE(writer.has_value());
    if (!writer) return r;

    link.set_direction(7000, o.to_writer);
    for (std::size_t i = 0; i < reader_count; ++i) {
        const auto n = static_cast<std::uint8_t>(i + 1);
        ReliableReaderConfig rc = reader_config(n);
        // Room to hold many changes behind a missing one under heavy loss.
        rc.max_samples_per_writer = 4096;
        rc.heartbeat_response_delay = 5ms;
        auto reader = ReliableReader::create(rc);
        EXPECT_TRUE(reader.has_value());
        if (!reader) return r;
        SimReader sr;
        sr.reader = std::make_unique<ReliableReader>(std::move(*reader));
        const bool best_effort = i >= o.reliable_readers;
        // Skip-missing is what makes this reader best effort; its replies are also dropped below.
        sr.reader->set_skip_missing(best_effort);
        link.set_direction(7000u + n, best_effort ? o.to_best_effort : o.to_readers);
        r.readers.push_back(std::move(sr));
    }
    if (o.best_effort_reader) link.set_direction(7000, o.to_writer);

    std::vector<OutboundDatagram> out;
    std::vector<DeliveredSample> delivered;
    std::size_t written = 0;
    // now starts at the default Instant; the limit is inclusive.
    for (common::Instant now; now <= at(o.give_up_after); now += 1ms) {
        for (std::size_t k = 0; k < o.writes_per_ms && written < o.samples; ++k, ++written) {
            // Each sample's source timestamp is its write index in seconds.
            const Time ts{static_cast<std::int32_t>(written), 0};
            auto sn = writer->write_stamped(r.payloads[written], ts, out);
            EXPECT_TRUE(sn.has_value()) << sn.error().message();
            if (!sn) return r;
            link.send(out, now);
        }

        Link::InFlight msg;
        while (link.next_due(now, msg)) {
            if (msg.port == 7000) {
                feed_writer(*writer, *msg.bytes, now, out);
                link.send(out, now);
                continue;
            }
            // Port 7001 is readers[0], so port 7000 + n is reader n.
            SimReader& sr = r.readers[msg.port - 7001];
            const bool best_effort = sr.reader->skip_missing();
            // The best-effort reader's answers never arrive: nothing repairs its losses.
            feed_reader(*sr.reader, *msg.bytes, now, delivered, out, &sr.gaps_seen);
            // Discarding the replies means the writer never learns of this reader's losses.
            if (best_effort) out.clear();
            link.send(out, now);
            for (DeliveredSample& d : delivered) {
                // The index is bounds-checked before the payload is compared, so a stray sequence
                // number fails the check instead of reading past the end.
                const std::size_t index = static_cast<std::size_t>(d.sequence_number - 1);
                EXPECT_TRUE(index < r.payloads.size() &&
                            d.payload.view().size() == r.payloads[index].size() &&
                            std::equal(d.payload.view().begin(), d.payload.view().end(),
                                       r.payloads[index].begin()))
                    << "corrupt payload for sn " << d.sequence_number;
                sr.delivered.push_back(d.sequence_number);
            }
            delivered.clear();
            // Only one writer is matched, so front() is its state; a held change means the reader
            // waited for a missing sample.
            if (best_effort && !sr.reader->writer_states().front().cache.empty()) {
                sr.cache_always_empty = false;
            }
        }

        // Polled every millisecond, the endpoints must send exactly when their deadline says
        // so: then a scheduler that wakes them only at their deadlines sends the same.
        const std::optional<common::Instant> writer_due = writer->next_deadline();
        auto ticked = writer->tick(now, out);
        EXPECT_TRUE(ticked.has_value()) << ticked.error().message();
        // Sending without a due deadline, or staying silent at one, fails the run at once.
        if (!out.empty() != (writer_due && *writer_due <= now)) {
            ADD_FAILURE() << "writer sent " << out.size() << " messages at "
                          << now.since_start().count() << " ns, deadline "
                          << (writer_due ? writer_due->since_start().count() : -1);
            return r;
        }
        link.send(out, now);
        for (SimReader& sr : r.readers) {
            const std::optional<common::Instant> reader_due = sr.reader->next_deadline();
            auto acks = sr.reader->tick_outbound(now);
            EXPECT_TRUE(acks.has_value());
            if ((acks && !acks->empty()) != (reader_due && *reader_due <= now)) {
                ADD_FAILURE() << "reader answered at " << now.since_start().count()
                              << " ns, deadline "
                              << (reader_due ? reader_due->since_start().count() : -1);
                return r;
            }
            // A skip-missing reader's ACKNACKs are never sent, matching its discarded replies
            // above.
            if (acks && !sr.reader->skip_missing()) link.send(*acks, now);
        }

        // Only the reliable readers must reach the last sample; the best-effort one may have lost
        // it for good.
        bool all_done = written == o.samples;
        for (std::size_t i = 0; i < o.reliable_readers; ++i) {
            const auto& d = r.readers[i].delivered;
            all_done = all_done && !d.empty() && d.back() == static_cast<SequenceNumber>(o.samples);
        }
        if (all_done) {
            r.dropped = link.dropped();
            r.finished = true;
            r.finished_at = now;
            break;
        }
    }
    return r;
}

// Exactly once and in order: strictly increasing, and (for a full run) 1..n without holes.
void expect_strictly_increasing(const std::vector<SequenceNumber>& sns) {
    // Stops at the first out-of-order or repeated number, so one fault yields one failure.
    for (std::size_t i = 1; i < sns.size(); ++i) {
        if (sns[i] <= sns[i - 1]) {
            ADD_FAILURE() << "sn " << sns[i] << " delivered after " << sns[i - 1];
            return;
        }
    }
}

}  // namespace

TEST(ReliableSim, EveryReaderGetsEverySampleOnceInOrderUnder30PercentLoss) {
    SimOptions o;
    o.seed = seed_for(20261213);
    SCOPED_TRACE("seed " + std::to_string(o.seed) + " (replay with HALVORA_SIM_SEED)");
    // 30% loss and 5% duplication each way, with up to 3 ms of jitter, so messages also arrive out
    // of order.
    o.to_readers = {0.30, 0.05, 3ms};
    o.to_writer = {0.30, 0.05, 3ms};
    SimResult r = run_sim(o);
    EXPECT_TRUE(r.finished) << "not every sample arrived in time";
    // Checks that the loss really happened, so a finished run shows that repair works.
    EXPECT_GT(r.dropped, 1000u);
    std::printf("all delivered after %lld ms of simulated time, %llu messages dropped\n",
                static_cast<long long>(r.finished_at.since_start().count() / 1000000),
                static_cast<unsigned long long>(r.dropped));
    for (std::size_t i = 0; i < r.readers.size(); ++i) {
        SCOPED_TRACE("reader " + std::to_string(i + 1));
        const auto& got = r.readers[i].delivered;
        // Every reader, both reliable ones, must hold exactly 1..samples in order.
        ASSERT_EQ(got.size(), o.samples);
        for (std::size_t k = 0; k < got.size(); ++k) {
            ASSERT_EQ(got[k], static_cast<SequenceNumber>(k + 1));
        }
    }
}

TEST(ReliableSim, KeepLastReaderFallingBehindGetsGapsNeverDuplicatesOrDisorder) {
    SimOptions o;
    o.seed = seed_for(77);
    SCOPED_TRACE("seed " + std::to_string(o.seed) + " (replay with HALVORA_SIM_SEED)");
    o.samples = 2000;
    o.writes_per_ms = 2;
    o.reliable_readers = 1;
    o.history = HistoryKind::KeepLast;
    // A depth of 2 at 2 writes per ms: a sample leaves the writer's history about a millisecond
    // after it is written.
    o.depth = 2;
    // A slow, lossy path: the writer's history moves on long before repairs can arrive.
    o.to_readers = {0.40, 0.05, 25ms};
    o.to_writer = {0.40, 0.05, 25ms};
    SimResult r = run_sim(o);
    EXPECT_TRUE(r.finished) << "the last sample never arrived";
    const SimReader& reader = r.readers.front();
    // Samples that were no longer in the history reach the reader as GAPs.
    EXPECT_GT(reader.gaps_seen, 0u);
    expect_strictly_increasing(reader.delivered);
    // Fewer samples than were written, yet the run still finished, because the last sample always
    // arrives.
    EXPECT_LT(reader.delivered.size(), o.samples);  // it really fell behind
}

TEST(ReliableSim, SkipMissingReaderNeverStalls) {
    SimOptions o;
    o.seed = seed_for(4242);
    SCOPED_TRACE("seed " + std::to_string(o.seed) + " (replay with HALVORA_SIM_SEED)");
    o.samples = 3000;
    o.reliable_readers = 1;
    o.best_effort_reader = true;
    // The reliable reader has a perfect path, so the run ends as soon as it has everything.
    o.to_readers = {0.0, 0.0, 0ms};
    o.to_writer = {0.0, 0.0, 0ms};
    // No reordering on its path: a skip-missing reader drops whatever arrives behind a newer
    // sample, by design.
    o.to_best_effort = {0.30, 0.05, 0ms};
    SimResult r = run_sim(o);
    ASSERT_TRUE(r.finished);
    const SimReader& be = r.readers.back();
    expect_strictly_increasing(be.delivered);
    // Whatever arrived was handed over at once: nothing ever waited for a missing sample.
    EXPECT_TRUE(be.cache_always_empty);
    // With 30% loss, more than half of the samples should still arrive.
    EXPECT_GT(be.delivered.size(), o.samples / 2);
}
