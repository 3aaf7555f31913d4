// The shared-memory ring: its record format over a plain buffer (including rings damaged on
// purpose), then real segments between two transports and a crashed process, and what stays in
// /dev/shm and the link directory afterwards.

#include "transport/shm_ring.hpp"
#include "transport/shm_user.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/hex.hpp"
#include "support.hpp"

namespace halvora::transport {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Builds a 16-byte id from two fixed leading bytes, the low 16 bits of the test process's pid in
// bytes 2 and 3, and the caller's tag in the last byte, with all other bytes zero. Equal tags give
// equal ids, which is how the owner and the consumer below name the same pair.
std::array<std::uint8_t, 16> guid(std::uint8_t tag) {
    // The test process's pid keeps parallel runs apart; fixed once, so forked children agree.
    static const pid_t pid = ::getpid();
    std::array<std::uint8_t, 16> g{};
    g[0] = 0x01;
    g[1] = 0x0F;
    g[2] = static_cast<std::uint8_t>(pid);
    g[3] = static_cast<std::uint8_t>(pid >> 8);
    g[15] = tag;
    return g;
}

// A ring in ordinary memory, 8-byte aligned like a mapping.
struct LocalRing {
    // Backing store kept in 64-bit words so that the buffer start is 8-byte aligned. The size is
    // header plus capacity, rounded up to whole words.
    std::vector<std::uint64_t> words;
    // Declared after `words` because members are built in declaration order: the view's
    // constructor takes `words.data()`, which would not yet exist if this field came first.
    RingView view;
    LocalRing(std::size_t capacity, std::size_t max_datagram)
        : words((SHM_HEADER_SIZE + capacity + 7) / 8),
          view(reinterpret_cast<std::uint8_t*>(words.data()), capacity, max_datagram) {
        // Writes the header that check_header later verifies and that try_push and pop start from,
        // leaving the ring empty.
        view.init_header();
    }
    std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(words.data()); }
    // memcpy writes at any byte offset with no alignment concern. The tests use these helpers to
    // plant damaged indices and lengths straight into the header or a record.
    void set_u64(std::size_t off, std::uint64_t v) { std::memcpy(bytes() + off, &v, 8); }
    void set_u32(std::size_t off, std::uint32_t v) { std::memcpy(bytes() + off, &v, 4); }
};

// With the default max of 1024 the capacity is 6144, above the 2 * max + 16 floor that open
// checks. The 1 ms default timeout makes recv on an empty ring return Timeout almost at once.
PosixShmConfig config_in(const std::string& dir, std::size_t max = 1024,
                         std::optional<std::chrono::nanoseconds> timeout = 1ms) {
    return PosixShmConfig{dir, timeout, 2 * max + 4096, max};
}

// Segment names start with '/', so plain concatenation yields a path under /dev/shm, where Linux
// shows POSIX shared-memory objects.
bool segment_exists(const ShmPairNames& n) { return fs::exists("/dev/shm" + n.segment_name); }

TEST(ShmRing, RecordsWrapAroundTheEndWithAMarker) {
    LocalRing ring(64, 24);
    ShmRingStats stats;
    // 20-byte records (24 with the length): two fit, the third would straddle the end at 48.
    for (std::uint8_t i = 0; i < 10; ++i) {
        // Each payload is filled with its own index, so a record read from the wrong lap would
        // compare unequal.
        const common::Bytes payload(20, i);
        // try_push returns nullptr on success and an error text otherwise.
        ASSERT_EQ(ring.view.try_push(payload), nullptr) << int(i);
        // Popping right after each push keeps at most one record in the ring, so the writer never
        // meets a full ring and only end-of-ring handling is exercised across the laps.
        auto got = ring.view.pop(stats);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, payload);
    }
    // The reader counts each end marker it jumps over. Zero resyncs shows the marker was
    // recognised and not read as a broken length.
    EXPECT_GT(stats.wraps_skipped, 0u);
    EXPECT_EQ(stats.resyncs, 0u);
    EXPECT_FALSE(ring.view.pop(stats).has_value());
}

TEST(ShmRing, TailsUnderFourBytesAreSkippedByBothSides) {
    LocalRing ring(30, 10);
    ShmRingStats stats;
    // 4 + 9 = 13: two records end at 26, leaving a 4-byte tail (marker); then 2-byte tails.
    for (std::uint8_t i = 0; i < 12; ++i) {
        // Payload sizes cycle 9, 8, 7 (records of 13, 12 and 11 bytes with the length), so the
        // space left before the end differs from lap to lap.
        const common::Bytes payload(static_cast<std::size_t>(9 - (i % 3)), i);
        ASSERT_EQ(ring.view.try_push(payload), nullptr);
        auto got = ring.view.pop(stats);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, payload);
    }
    // A tail too short for a length field cannot hold a marker, so writer and reader must skip it
    // by the same rule; had they disagreed, the reader would have resynced.
    EXPECT_EQ(stats.resyncs, 0u);
}

TEST(ShmRing, FullRingRefusesAndDamagedReadPositionCountsAsFull) {
    LocalRing ring(64, 24);
    // Two 24-byte records fill 48 of 64 bytes. A third needs 24 while only 16 remain, and nothing
    // is popped in between.
    EXPECT_EQ(ring.view.try_push(common::Bytes(20, 1)), nullptr);
    EXPECT_EQ(ring.view.try_push(common::Bytes(20, 2)), nullptr);
    EXPECT_STREQ(ring.view.try_push(common::Bytes(20, 3)), "shm ring full, reader too slow");
    // A reader that claims to have read more than was written must not make room.
    ring.set_u64(24, 1000);
    // Header offset 24 holds the read index. At 1000 it lies past the write index of 48, and even
    // a 1-byte record is refused rather than free space being computed from that value.
    EXPECT_STREQ(ring.view.try_push(common::Bytes(1, 3)), "shm ring full, reader too slow");
}

TEST(ShmRing, ReaderSurvivesDamagedIndicesAndLengths) {
    // Each case plants a write index, a read index and the length word at the read offset, then
    // names the ShmRingStats counter the reader is expected to bump.
    struct Case {
        const char* name;
        std::uint64_t write, read;
        std::uint32_t length;  // at the read offset
        std::uint64_t ShmRingStats::*counter;
    };
    // In the last case 34 bytes were written and the length says 30, so 4 + 30 = 34 is a complete
    // record. Its payload is above the 24-byte max_datagram, so it is dropped and counted as
    // oversize, not as damage.
    const Case cases[] = {
        {"more than a lap written", 1000, 0, 8, &ShmRingStats::resyncs},
        {"write behind read", 8, 40, 8, &ShmRingStats::resyncs},
        {"length past the end of the ring", 60, 0, 200, &ShmRingStats::resyncs},
        {"length past what was written", 12, 0, 40, &ShmRingStats::resyncs},
        {"length near 4 GiB", 64, 0, 0xFFFFFFF0u, &ShmRingStats::resyncs},
        {"a whole record above our limit", 34, 0, 30, &ShmRingStats::oversize_dropped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalRing ring(64, 24);
        // Offsets 16 and 24 of the header hold the write and read indices as growing byte counts.
        // The record sits at the read index modulo the capacity of 64.
        ring.set_u64(16, c.write);
        ring.set_u64(24, c.read);
        ring.set_u32(SHM_HEADER_SIZE + c.read % 64, c.length);
        ShmRingStats stats;
        // The first pop detects the damage and realigns; the later ones must see an empty ring
        // without counting again, which is why the counter must end at exactly one.
        for (int i = 0; i < 4; ++i)
            EXPECT_FALSE(ring.view.pop(stats).has_value());
        EXPECT_EQ(stats.*c.counter, 1u);
        // Back in step with the writer: its next record arrives whole.
        ASSERT_EQ(ring.view.try_push(common::Bytes{1, 2, 3}), nullptr);
        auto got = ring.view.pop(stats);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, (common::Bytes{1, 2, 3}));
    }
}

TEST(ShmRing, WriterWakesOnlyASleepingReaderThatAskedForIt) {
    struct Case {
        const char* name;
        bool wake_on_demand;
        bool sleeping;
        bool wake;
    };
    const Case cases[] = {
        {"a reader of an older program (flags 0) is woken for every record", false, false, true},
        {"an older reader that sleeps", false, true, true},
        {"a busy reader costs no wake", true, false, false},
        {"a sleeping reader is woken", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalRing ring(4096, 1024);
        // Only a reader that turned wake-on-demand on and is not asleep spares the writer a wake.
        ring.view.set_wake_on_demand(c.wake_on_demand);
        ring.view.set_reader_sleeping(c.sleeping);
        EXPECT_EQ(ring.view.reader_needs_wake(), c.wake);
    }
}

TEST(ShmRing, HeaderCapacityMustBeOurs) {
    LocalRing ring(4096, 1024);
    // A second view over the same bytes, with twice the capacity and max_datagram. The header
    // holds what init_header wrote, so this view must reject it.
    RingView other(ring.bytes(), 8192, 2048);
    auto r = other.check_header();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, PosixShmError::Kind::BadHeader);
    EXPECT_TRUE(ring.view.check_header().has_value());
    // Overwriting the first header byte makes the check fail even for the view that wrote the
    // header.
    ring.bytes()[0] = 'X';
    EXPECT_FALSE(ring.view.check_header().has_value());
}

TEST(PosixShmTransport, CapacityMustHoldTwoLargestDatagrams) {
    test_support::TempDir dir;
    // 2 * 65536 + 16 = 131088, so 131087 is one byte short and open fails; 131088 is the smallest
    // capacity accepted.
    PosixShmConfig c{dir.path() + "/links", 1ms, 131087, 65536};
    auto r = PosixShmTransport::open(guid(1), guid(2), c, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "capacity must be >= 2 * max_datagram + 16");
    c.capacity = 131088;
    EXPECT_TRUE(PosixShmTransport::open(guid(1), guid(2), c, false).has_value());
}

TEST(PosixShmTransport, OwnerToConsumerThenTerminatedAndNothingLeft) {
    test_support::TempDir dir;
    const auto cfg = config_in(dir.path() + "/links");
    // The last argument picks the role. false opens the owner, which only sends; true opens the
    // consumer, which only receives, as the send and recv errors below show.
    auto owner = PosixShmTransport::open(guid(1), guid(2), cfg, false);
    ASSERT_TRUE(owner.has_value()) << owner.error().message;
    auto consumer = PosixShmTransport::open(guid(1), guid(2), cfg, true);
    ASSERT_TRUE(consumer.has_value()) << consumer.error().message;
    const ShmPairNames names = (*owner)->names();
    EXPECT_EQ(names.segment_name.substr(0, 4), "/hl-");
    EXPECT_TRUE(segment_exists(names));
    EXPECT_TRUE(fs::exists(names.link_file));
    // Only the owning user may read, write or enter the link directory.
    EXPECT_EQ(fs::status(dir.path() + "/links").permissions() & fs::perms::all, fs::perms::owner_all);

    // Locators: the owner's remote is the reader.
    const rtps::Locator to = (*owner)->remote_locator();
    // The locator carries the Shm kind and the consumer's id, guid(2), as its address.
    EXPECT_EQ(to.kind, rtps::LocatorKind::Shm);
    EXPECT_EQ(to.address, guid(2));
    // Changing one byte of the address makes it a locator this pair does not serve.
    rtps::Locator wrong = to;
    wrong.address[15] = 9;
    EXPECT_EQ((*owner)->send(wrong, common::Bytes{1}).error().kind,
              SendError::Kind::UnsupportedLocator);
    // 1025 bytes is one above the max_datagram of 1024 set by config_in.
    EXPECT_EQ((*owner)->send(to, common::Bytes(1025)).error().kind,
              SendError::Kind::PayloadTooLarge);
    EXPECT_STREQ((*consumer)->send(to, common::Bytes{1}).error().step,
                 "shm consumer cannot send on this segment");
    EXPECT_STREQ((*owner)->recv().error().step, "shm owner cannot recv on this segment");
    // Nothing was written and the timeout is 1 ms, so an empty ring gives Timeout rather than an
    // error.
    EXPECT_EQ((*consumer)->recv().error().kind, RecvError::Kind::Timeout);

    for (std::uint8_t i = 0; i < 3; ++i)
        ASSERT_TRUE((*owner)->send(to, common::Bytes(100, i)).has_value());
    // Destroying the owner transport ends its side while the consumer still maps the segment.
    owner->reset();
    // The consumer drains what was left, then learns the owner is gone.
    for (std::uint8_t i = 0; i < 3; ++i) {
        auto got = (*consumer)->recv();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got->data, common::Bytes(100, i));
        // Every record is reported as coming from the owner's id, guid(1).
        EXPECT_EQ(got->source.address, guid(1));
    }
    // Once the ring is drained, recv reports the owner's end instead of timing out.
    EXPECT_STREQ((*consumer)->recv().error().step, "shm owner terminated");
    EXPECT_TRUE(segment_exists(names));  // still in use by the consumer
    consumer->reset();
    // The last user to close removes the segment as well as both files in the link directory.
    EXPECT_FALSE(segment_exists(names));
    EXPECT_FALSE(fs::exists(names.link_file));
    EXPECT_FALSE(fs::exists(names.lock_file));
}

TEST(PosixShmTransport, DifferentLargestDatagramsDoNotShareARing) {
    test_support::TempDir dir;
    // Both opens derive the same names from the same ids, but the rings differ in size: 1024 gives
    // capacity 6144 and 4096 gives 12288. The consumer checks the owner's header against its own
    // sizes and refuses it.
    auto owner = PosixShmTransport::open(guid(1), guid(2), config_in(dir.path(), 1024), false);
    ASSERT_TRUE(owner.has_value());
    auto consumer = PosixShmTransport::open(guid(1), guid(2), config_in(dir.path(), 4096), true);
    ASSERT_FALSE(consumer.has_value());
    EXPECT_EQ(consumer.error().kind, PosixShmError::Kind::BadHeader);
}

TEST(PosixShmTransport, ConcurrentProducersNeverInterleaveRecords) {
    test_support::TempDir dir;
    // A 1 s timeout lets recv wait out busy producers instead of breaking the count.
    const auto cfg = config_in(dir.path(), 1024, 1000ms);
    auto owner = PosixShmTransport::open(guid(1), guid(2), cfg, false);
    auto consumer = PosixShmTransport::open(guid(1), guid(2), cfg, true);
    ASSERT_TRUE(owner && consumer);
    constexpr int THREADS = 4, EACH = 2000;
    std::atomic<int> lost{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < THREADS; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                // Sizes run from 10 to 209 bytes. Each payload is filled with one byte, t * 50 + i
                // % 50 (at most 199), so a record mixing bytes from two pushes would hold more
                // than one value.
                const common::Bytes b(static_cast<std::size_t>(10 + (i % 200)),
                                      static_cast<std::uint8_t>(t * 50 + i % 50));
                // push_frame fails while the ring is full; the producer yields and retries, so
                // every record is written in the end and exactly 8000 arrive.
                while (!(*owner)->push_frame(b))
                    std::this_thread::yield();
            }
        });
    }
    // The main thread reads all THREADS * EACH records before joining. Producers waiting on a full
    // ring depend on these reads to make room.
    for (int n = 0; n < THREADS * EACH; ++n) {
        auto got = (*consumer)->recv();
        ASSERT_TRUE(got.has_value());
        const common::Bytes& b = *got->data;
        if (!std::all_of(b.begin(), b.end(), [&](std::uint8_t x) { return x == b[0]; })) ++lost;
    }
    for (auto& p : producers)
        p.join();
    EXPECT_EQ(lost.load(), 0);
    // Zero resyncs: the reader never met a length it had to realign from during the concurrent
    // pushes.
    EXPECT_EQ((*consumer)->stats().resyncs, 0u);
}

TEST(PosixShmTransport, CloseWakesAReaderWaitingWithoutTimeout) {
    test_support::TempDir dir;
    // With no timeout, recv would wait for ever unless close_receive ends it.
    const auto cfg = config_in(dir.path(), 1024, std::nullopt);
    auto owner = PosixShmTransport::open(guid(1), guid(2), cfg, false);
    auto consumer = PosixShmTransport::open(guid(1), guid(2), cfg, true);
    ASSERT_TRUE(owner && consumer);
    std::thread reader([&] {
        auto r = (*consumer)->recv();
        EXPECT_FALSE(r.has_value());
    });
    // Gives the reader time to block inside recv before the close.
    std::this_thread::sleep_for(50ms);
    const auto t0 = std::chrono::steady_clock::now();
    (*consumer)->close_receive();
    reader.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
}

TEST(PosixShmTransport, ASleepingReaderIsWokenByThePush) {
    test_support::TempDir dir;
    const auto cfg = config_in(dir.path(), 1024, std::nullopt);
    auto owner = PosixShmTransport::open(guid(1), guid(2), cfg, false);
    auto consumer = PosixShmTransport::open(guid(1), guid(2), cfg, true);
    ASSERT_TRUE(owner && consumer);
    // Three rounds, so a wake that works only the first time is caught.
    for (int round = 0; round < 3; ++round) {
        std::atomic<bool> got{false};
        std::chrono::steady_clock::time_point arrived{};
        std::thread reader([&] {
            auto r = (*consumer)->recv();
            arrived = std::chrono::steady_clock::now();
            got.store(r.has_value());
        });
        std::this_thread::sleep_for(30ms);  // asleep on the futex by now
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE((*owner)->push_frame(common::Bytes{1, 2, 3}));
        reader.join();
        EXPECT_TRUE(got.load());
        // Well below the reader's own look-again period (200 ms): the push woke it.
        EXPECT_LT(arrived - t0, 150ms) << "round " << round;
    }
}

// The segment of a pair mapped once more, as a third party: what the reader's flags say.
struct SegmentView {
    // MAP_FAILED marks "not mapped". The destructor unmaps only a real mapping, and `ring` stays
    // empty if shm_open or mmap failed.
    void* map = MAP_FAILED;
    std::size_t size = 0;
    std::optional<RingView> ring;
    SegmentView(const ShmPairNames& names, const PosixShmConfig& cfg)
        : size(SHM_HEADER_SIZE + cfg.capacity) {
        // Opens the existing object without O_CREAT, so it fails once the pair's segment is gone.
        const int fd = ::shm_open(names.segment_name.c_str(), O_RDWR, 0);
        if (fd < 0) return;
        map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        // The mapping stays valid after the descriptor is closed. The view reads the same header
        // flags the two transports share.
        if (map != MAP_FAILED) ring.emplace(static_cast<std::uint8_t*>(map), cfg.capacity, cfg.max_datagram);
    }
    ~SegmentView() {
        if (map != MAP_FAILED) ::munmap(map, size);
    }
    // Asleep on the futex: a push has to wake it.
    bool reader_asleep() const { return ring->reader_needs_wake(); }
};

TEST(PosixShmTransport, AReaderWatchesForTheNextDatagramOnlyWhileTheyComeClose) {
    test_support::TempDir dir;
    auto cfg = config_in(dir.path(), 1024, std::nullopt);
    cfg.spin = 1s;  // long, so that the states below are far apart whatever the machine's load
    auto owner = PosixShmTransport::open(guid(1), guid(2), cfg, false);
    auto consumer = PosixShmTransport::open(guid(1), guid(2), cfg, true);
    ASSERT_TRUE(owner && consumer);
    // Only reader_asleep is read through this view, so the test never moves the ring's indices
    // itself.
    SegmentView view((*owner)->names(), cfg);
    ASSERT_TRUE(view.ring.has_value());

    std::mutex mu;
    std::vector<std::pair<std::uint8_t, std::chrono::steady_clock::time_point>> got;
    // Records each datagram's first byte and arrival time until recv fails after close_receive.
    std::thread reader([&] {
        while (true) {
            auto r = (*consumer)->recv();
            if (!r) return;  // closed
            std::lock_guard lock(mu);
            got.emplace_back((*r->data)[0], std::chrono::steady_clock::now());
        }
    });
    // Polls every 1 ms for the nth arrival and returns its time, or an empty optional once
    // `within` has passed. n is at least 1 in every call, so got[n - 1] is valid.
    auto arrival = [&](std::size_t n, std::chrono::milliseconds within) {
        const auto until = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard lock(mu);
                if (got.size() >= n) return std::optional(got[n - 1].second);
            }
            std::this_thread::sleep_for(1ms);
        }
        return std::optional<std::chrono::steady_clock::time_point>{};
    };
    // Whether the reader is seen asleep within `within` (not seen: awake all that time).
    auto asleep_within = [&](std::chrono::milliseconds within) {
        const auto until = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < until) {
            if (view.reader_asleep()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    };

    // A lone datagram: the reader sleeps at once afterwards.
    ASSERT_TRUE((*owner)->push_frame(common::Bytes{1}));
    // The 5 s bound only guards against a hang; the datagram normally arrives at once.
    const auto first = arrival(1, 5s);
    ASSERT_TRUE(first.has_value());
    // 700 ms is below the 1 s spin, so seeing the reader asleep here shows that no spin followed a
    // lone datagram.
    EXPECT_TRUE(asleep_within(700ms));
    // Two close together, after a pause longer than the spin: after the second the reader
    // watches the ring for the spin (awake), catches what comes meanwhile, and then sleeps.
    std::this_thread::sleep_until(*first + 1200ms);
    // The waits start from the first arrival plus 1200 ms, a gap longer than the spin, so the pair
    // that follows starts fresh.
    ASSERT_TRUE((*owner)->push_frame(common::Bytes{2}));
    ASSERT_TRUE((*owner)->push_frame(common::Bytes{3}));
    ASSERT_TRUE(arrival(3, 5s).has_value());
    // 400 ms lies well inside the 1 s spin started after the second datagram of the pair, so the
    // flags must show an awake reader the whole time.
    EXPECT_FALSE(asleep_within(400ms)) << "the reader slept during its spin";
    // Pushed while the reader spins, so it is caught without a wake.
    ASSERT_TRUE((*owner)->push_frame(common::Bytes{4}));
    ASSERT_TRUE(arrival(4, 5s).has_value());
    // The spin lasts 1 s; the 5 s window leaves margin for a loaded machine.
    EXPECT_TRUE(asleep_within(5s));
    // Asleep, it is still woken by the next push.
    ASSERT_TRUE((*owner)->push_frame(common::Bytes{5}));
    // Datagram 5 is pushed while the reader is seen asleep, so it can only arrive through a wake.
    EXPECT_TRUE(arrival(5, 5s).has_value());
    // Closing ends a spin as it ends a sleep.
    ASSERT_TRUE((*owner)->push_frame(common::Bytes{6}));
    ASSERT_TRUE(arrival(6, 5s).has_value());
    const auto t0 = std::chrono::steady_clock::now();
    (*consumer)->close_receive();
    reader.join();
    // Under 500 ms although the spin is 1 s, so close_receive must interrupt whichever wait the
    // reader is in.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    std::lock_guard lock(mu);
    // All six arrive exactly once and in push order, whether caught during a spin or after a wake.
    ASSERT_EQ(got.size(), 6u);
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i].first, i + 1);
}

TEST(ShmReaderSpin, FromTheEnvironmentWithinBounds) {
    struct Case {
        const char* value;  // nullptr: unset
        std::chrono::nanoseconds spin;
    };
    // The variable is read as whole microseconds. Values from 0 to 1000 are taken as is; anything
    // above, negative, with a unit suffix or empty falls back to SHM_DEFAULT_SPIN.
    const Case cases[] = {
        {nullptr, SHM_DEFAULT_SPIN},
        {"0", 0us},
        {"50", 50us},
        {"1000", 1000us},
        {"1001", SHM_DEFAULT_SPIN},  // above the bound
        {"-5", SHM_DEFAULT_SPIN},
        {"20us", SHM_DEFAULT_SPIN},
        {"", SHM_DEFAULT_SPIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) {
            ::setenv("HALVORA_SHM_SPIN_US", c.value, 1);
        } else {
            ::unsetenv("HALVORA_SHM_SPIN_US");
        }
        // Called after each change of the variable, and each call must reflect the current value.
        EXPECT_EQ(shm_reader_spin(), c.spin);
    }
    ::unsetenv("HALVORA_SHM_SPIN_US");
}

TEST(PosixShmTransport, RefusesLinkDirectoriesOthersControl) {
    test_support::TempDir dir;
    fs::create_directory(dir.path() + "/real");
    fs::create_directory_symlink(dir.path() + "/real", dir.path() + "/link");
    fs::create_directory(dir.path() + "/theirs");
    // Giving the directory to another uid requires the right to chown, as root has; where that
    // fails, the ASSERT stops the test.
    ASSERT_EQ(::chown((dir.path() + "/theirs").c_str(), 12345, 12345), 0);
    struct Case {
        std::string dir;
        const char* error_start;
    };
    const Case cases[] = {
        {dir.path() + "/link/x", "flink_dir is a symlink"},
        {dir.path() + "/theirs/x", "flink_dir is owned by another user"},
        {dir.file("plain"), "flink_dir exists but is not a directory"},
    };
    (void)dir.write("plain", "x");
    // The link directories lie under a symlink or under a directory owned by uid 12345, or are
    // themselves a regular file. open must refuse each one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        auto r = PosixShmTransport::open(guid(1), guid(2), config_in(c.dir), false);
        ASSERT_FALSE(r.has_value());
        // rfind from position 0 matches only at the start, so this checks the message's prefix and
        // leaves the rest free.
        EXPECT_EQ(r.error().message.rfind(c.error_start, 0), 0u) << r.error().message;
    }
}

TEST(PosixShmTransport, ACrashedOwnersSegmentIsReclaimedButALiveOneIsNot) {
    test_support::TempDir dir;
    const auto cfg = config_in(dir.path(), 1024);
    // Names of pair (7, 8), computed without opening it, so the parent can look for them after the
    // child is gone.
    const ShmPairNames names = ShmPairNames::of(dir.path(), guid(7), guid(8));
    const pid_t child = ::fork();
    // The child opens the owner, writes one record and kills itself with SIGKILL, so no destructor
    // runs and the segment and link file stay behind as after a crash.
    if (child == 0) {
        auto o = PosixShmTransport::open(guid(7), guid(8), cfg, false);
        if (o) (void)(*o)->send((*o)->remote_locator(), common::Bytes{1, 2, 3});
        ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    // The killed child left both the segment and the link file.
    ASSERT_TRUE(segment_exists(names));
    ASSERT_TRUE(fs::exists(names.link_file));

    // A live pair elsewhere must survive the sweep.
    auto live = PosixShmTransport::open(guid(1), guid(2), cfg, false);
    ASSERT_TRUE(live.has_value());
    // The crashed pair accounts for at least one reclaimed segment. The live pair in the same
    // directory is kept, as the checks below show.
    EXPECT_GE(sweep_dead_segments(dir.path()), 1u);
    EXPECT_FALSE(segment_exists(names));
    EXPECT_FALSE(fs::exists(names.link_file));
    EXPECT_TRUE(segment_exists((*live)->names()));

    // Without a sweep, the next open of a dead pair replaces it with a fresh, empty ring.
    const pid_t again = ::fork();
    // A second crashed owner of the same pair, again leaving a record in its ring.
    if (again == 0) {
        auto o = PosixShmTransport::open(guid(7), guid(8), cfg, false);
        if (o) (void)(*o)->send((*o)->remote_locator(), common::Bytes{1, 2, 3});
        ::raise(SIGKILL);
        ::_exit(1);
    }
    ASSERT_EQ(::waitpid(again, &status, 0), again);
    auto consumer = PosixShmTransport::open(guid(7), guid(8), cfg, true);
    ASSERT_TRUE(consumer.has_value()) << consumer.error().message;
    // The dead child's record is not delivered: the ring the consumer gets is empty, so recv times
    // out after 1 ms.
    EXPECT_EQ((*consumer)->recv().error().kind, RecvError::Kind::Timeout);
}

}  // namespace
}  // namespace halvora::transport

namespace halvora::transport {
namespace {

// File names in `dir`, or an empty list if the directory does not exist.
std::vector<std::string> dir_entries(const std::string& dir) {
    std::vector<std::string> out;
    if (fs::exists(dir)) {
        for (const auto& e : fs::directory_iterator(dir))
            out.push_back(e.path().filename());
    }
    return out;
}

// Counts /dev/shm entries whose names contain the identifier as hex text.
std::size_t segments_of(const ShmIdentifier& id) {
    const std::string hex = common::to_hex(common::ByteView(id));
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator("/dev/shm"))
        if (e.path().filename().string().find(hex) != std::string::npos) ++n;
    return n;
}

TEST(ShmUserTransport, AReaderThatNeverSendsStillReceivesAndNothingIsLeft) {
    test_support::TempDir dir;
    PosixShmConfig cfg = ShmUserTransport::default_config();
    cfg.link_dir = dir.path() + "/shm";
    // Two 12-byte prefixes that differ in their last byte; byte 0 takes the low pid byte so that
    // test processes running in parallel use different names.
    std::array<std::uint8_t, 12> pa{}, pb{};
    pa[11] = 1;
    pb[11] = 2;
    pa[0] = pb[0] = static_cast<std::uint8_t>(::getpid());
    // The check below shows that the second argument ends up in byte 15 of the 16-byte identifier.
    const ShmIdentifier ia = ShmUserTransport::identifier(pa, 7);
    const ShmIdentifier ib = ShmUserTransport::identifier(pb, 7);
    EXPECT_EQ(ia[15], 7);
    {
        // Both use the defaults, with the link directory moved into the temporary directory so its
        // contents can be checked at the end.
        auto a = ShmUserTransport::create(ia, cfg);
        auto b = ShmUserTransport::create(ib, cfg);
        ASSERT_TRUE(a && b);
        // A UDP locator is not one this transport serves.
        EXPECT_EQ((*a)->send(rtps::Locator::udpv4({127, 0, 0, 1}, 7400), common::Bytes{1})
                      .error()
                      .kind,
                  SendError::Kind::UnsupportedLocator);
        for (std::uint8_t i = 0; i < 5; ++i)
            ASSERT_TRUE((*a)->send((*b)->local_locator(), common::Bytes(300, i)).has_value());
        // b never sent to a: it finds a's ring by itself.
        for (std::uint8_t i = 0; i < 5; ++i) {
            // b receives a's five 300-byte datagrams in order, each with a's identifier as source.
            auto got = (*b)->recv();
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got->data, common::Bytes(300, i));
            EXPECT_EQ(got->source.address, ia);
        }
        // And back, over the ring pair a opened.
        ASSERT_TRUE((*b)->send((*a)->local_locator(), common::Bytes{42}).has_value());
        std::optional<ReceivedDatagram> back;
        // Up to five recv calls; results without data are skipped until the reply arrives.
        for (int i = 0; i < 5 && !back; ++i)
            if (auto r = (*a)->recv()) back = *r;
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back->data, common::Bytes{42});
        // Once traffic has gone both ways, two segments carry a's identifier in their names.
        EXPECT_EQ(segments_of(ia), 2u);

        // A closed receive side returns at once, with its threads joined.
        const auto t0 = std::chrono::steady_clock::now();
        (*b)->close_receive();
        // After close_receive, recv fails with Io at once instead of waiting.
        EXPECT_EQ((*b)->recv().error().kind, RecvError::Kind::Io);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    }
    // Leaving the scope destroys both transports; their segments and link-directory entries are
    // gone.
    EXPECT_EQ(segments_of(ia), 0u);
    EXPECT_EQ(segments_of(ib), 0u);
    EXPECT_TRUE(dir_entries(dir.path() + "/shm").empty());
}

TEST(ShmUserTransport, DirectDeliveryHandsDatagramsOverOnTheReaderThreads) {
    test_support::TempDir dir;
    PosixShmConfig cfg = ShmUserTransport::default_config();
    cfg.link_dir = dir.path() + "/shm";
    std::array<std::uint8_t, 12> pa{}, pb{};
    pa[11] = 3;
    pb[11] = 4;
    pa[0] = pb[0] = static_cast<std::uint8_t>(::getpid());
    const ShmIdentifier ia = ShmUserTransport::identifier(pa, 7);
    const ShmIdentifier ib = ShmUserTransport::identifier(pb, 7);
    // A short receive timeout and scan period make the loop below turn quickly, so new rings
    // toward b are found within milliseconds.
    ShmUserLimits limits;
    limits.recv_timeout = 20ms;
    limits.scan_period = 5ms;
    auto a = ShmUserTransport::create(ia, cfg, limits);
    auto b = ShmUserTransport::create(ib, cfg, limits);
    ASSERT_TRUE(a && b);

    std::mutex mu;
    std::vector<common::Bytes> handed;
    std::vector<std::thread::id> threads;
    // Installed before any reader runs. The handler is called on b's reader threads, hence the
    // mutex around the shared vectors.
    ASSERT_TRUE((*b)->deliver_directly([&](ReceivedDatagram&& d) {
        EXPECT_EQ(d.source.address, ia);
        std::lock_guard lock(mu);
        handed.push_back(*d.data);
        threads.push_back(std::this_thread::get_id());
    }));
    for (std::uint8_t i = 0; i < 3; ++i)
        ASSERT_TRUE((*a)->send((*b)->local_locator(), common::Bytes(200, i)).has_value());
    // recv keeps looking for rings opened toward b; what they carry goes to the handler.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
        auto r = (*b)->recv();
        EXPECT_FALSE(r.has_value()) << "a datagram went through the queue";
        std::lock_guard lock(mu);
        if (handed.size() == 3) break;
    }
    {
        std::lock_guard lock(mu);
        ASSERT_EQ(handed.size(), 3u);
        for (std::uint8_t i = 0; i < 3; ++i)
            EXPECT_EQ(handed[i], common::Bytes(200, i));
        // No handler call ran on the test thread.
        for (const auto& id : threads)
            EXPECT_NE(id, std::this_thread::get_id());
    }
    // With a reader running, the way in can no longer change.
    EXPECT_FALSE((*b)->deliver_directly([](ReceivedDatagram&&) {}));
    (*b)->close_receive();
}

}  // namespace
}  // namespace halvora::transport
