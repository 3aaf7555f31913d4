#pragma once
// A one-way ring of datagrams in a POSIX shared-memory segment between one writer endpoint (the
// owner side, which pushes) and one reader endpoint (the consumer side, which pops), usually in
// two processes of one host.
//
// The other process is not trusted: it can write any bytes into the shared header and ring.
// The reader checks every index and length against its own capacity before it touches the ring
// and resynchronises (skipping to the writer's position) on anything impossible; the writer
// treats an impossible read position as a full ring. Neither ever reads or writes outside the
// mapping.
//
// Segment layout (host byte order; both sides are on one host):
//   0 magic "HSHM" | 4 version 1 | 8 capacity | 16 write position (its low 32 bits are the futex
//   word) | 24 read position | 32 owner-terminated flag | 36 consumer-attached flag | 40 reader
//   sleeping flag | 44 wake-on-demand flag | 48..63 zero | 64.. ring
// The consumer-attached flag is 1 while a reader is reading the ring: only then does a writer
// send through the ring instead of the network (a segment of an older program keeps it 0, and
// its writers keep using the network).
// A reader that sets the wake-on-demand flag raises the sleeping flag before each futex wait
// (and looks at the write position once more after raising it); its writer then wakes the futex
// only while that flag is up, so that a busy reader costs its writer no system call. Without
// the wake-on-demand flag (a reader of an older program) every record wakes the futex.
// A reader whose datagrams come close together first watches the write position for a bounded
// spin before it raises the sleeping flag (see PosixShmConfig::spin).
// Records are a 4-byte length and that many bytes; 0xFFFFFFFE marks the unused tail of a lap.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "platform/fd.hpp"
#include "transport/transport.hpp"

namespace halvora::transport {

inline constexpr std::size_t SHM_HEADER_SIZE = 64;
inline constexpr std::uint32_t SHM_WRAP_MARKER = 0xFFFFFFFEu;

struct PosixShmConfig {
    std::string link_dir;
    // Absent: wait without limit (until a datagram, the owner's end, or close).
    std::optional<std::chrono::nanoseconds> recv_timeout;
    std::size_t capacity = 0;
    std::size_t max_datagram = 0;
    // Consumer side: how long an emptied ring is watched before the reader sleeps on the futex,
    // and only while datagrams have been coming closer together than that (see recv). Zero:
    // sleep at once.
    std::chrono::nanoseconds spin{0};
};

// The reader spin of rings: HALVORA_SHM_SPIN_US microseconds (0 to 1,000; 0 switches the spin
// off), else SHM_DEFAULT_SPIN.
inline constexpr std::chrono::microseconds SHM_DEFAULT_SPIN{20};
std::chrono::nanoseconds shm_reader_spin();

struct PosixShmError {
    enum class Kind : std::uint8_t { Mapping, Io, BadHeader, Config };
    Kind kind = Kind::Io;
    std::string message;
};

// What the reader found wrong in a ring, for tests and diagnostics.
struct ShmRingStats {
    std::uint64_t wraps_skipped = 0;
    std::uint64_t oversize_dropped = 0;  // a length above our largest datagram
    std::uint64_t resyncs = 0;           // impossible indices or a record past the data or ring
};

// The ring logic over memory that someone else may scribble on. Works on any buffer of
// SHM_HEADER_SIZE + capacity bytes, so that it can be tested and fuzzed without a segment.
class RingView {
  public:
    RingView(std::uint8_t* base, std::size_t capacity, std::size_t max_datagram)
        : base_(base), capacity_(capacity), max_datagram_(max_datagram) {}

    void init_header();
    // Checks magic, version and the header's capacity against ours.
    [[nodiscard]] Result<void, PosixShmError> check_header() const;

    // One attempt; nullptr on success, else the reason the record did not fit.
    const char* try_push(common::ByteView bytes);
    // Pops the next record; nullopt when the ring is (or was made) empty.
    std::optional<common::Bytes> pop(ShmRingStats& stats);

    std::uint32_t futex_value() const;
    std::uint32_t* futex_word() const;
    bool owner_terminated() const;
    void set_owner_terminated();
    bool consumer_attached() const;
    void set_consumer_attached(bool attached);
    void set_wake_on_demand(bool on);
    void set_reader_sleeping(bool sleeping);
    // Writer side, after a push: whether the reader needs a futex wake to see it.
    bool reader_needs_wake() const;
    std::uint64_t write_position() const;
    std::uint64_t read_position() const;
    std::size_t capacity() const { return capacity_; }

  private:
    std::uint8_t* base_;
    std::size_t capacity_;
    std::size_t max_datagram_;
};

// Waits until the 32-bit word no longer holds `expected`, a wake, or the timeout.
void futex_wait_shared(std::uint32_t* word, std::uint32_t expected,
                       std::optional<std::chrono::nanoseconds> timeout);
void futex_wake_shared(std::uint32_t* word);

// The names of one (writer, reader) pair, computed from the two GUIDs alone.
struct ShmPairNames {
    std::string stem;          // hex(writer) "-" hex(reader)
    std::string link_file;     // link_dir / stem ".shm"
    std::string lock_file;     // link_dir / stem ".lock"
    std::string segment_name;  // "/hl-" stem
    static ShmPairNames of(const std::string& link_dir, const std::array<std::uint8_t, 16>& writer,
                           const std::array<std::uint8_t, 16>& reader);
};

// Creates `path` and its missing parents with mode 0700 and checks every component: no
// symbolic links, directories only, each owned by us or by root. Our own final directory loses
// any group or other access.
[[nodiscard]] Result<void, PosixShmError> ensure_private_dir(const std::string& path);

// Removes the segments of ours (and their link and lock files in `link_dir`) whose users are all
// gone: nobody holds the segment's lock. Returns how many were removed.
std::size_t sweep_dead_segments(const std::string& link_dir);

class PosixShmTransport final : public Transport {
  public:
    // Opens the pair's segment, or creates it when there is none alive. A segment left behind by
    // processes that are all gone is removed first; a live one is never removed.
    [[nodiscard]] static Result<std::shared_ptr<PosixShmTransport>, PosixShmError> open(
        const std::array<std::uint8_t, 16>& writer, const std::array<std::uint8_t, 16>& reader,
        const PosixShmConfig& config, bool consumer);
    ~PosixShmTransport() override;
    PosixShmTransport(const PosixShmTransport&) = delete;
    PosixShmTransport& operator=(const PosixShmTransport&) = delete;

    [[nodiscard]] Result<void, SendError> send(const rtps::Locator& dest,
                                               common::ByteView bytes) override;
    [[nodiscard]] Result<void, SendError> push_frame(common::ByteView bytes);
    [[nodiscard]] Result<ReceivedDatagram, RecvError> recv() override;
    rtps::Locator local_locator() const override { return local_; }
    rtps::Locator remote_locator() const { return remote_; }
    // Wakes a reader waiting in recv; later receives fail at once.
    void close_receive() override;
    // Consumer side: tells the writer that someone now reads this ring (cleared when the
    // consumer closes). Owner side: whether a reader said so.
    void mark_consumer_attached();
    bool consumer_attached() const { return ring_.consumer_attached(); }

    ShmRingStats stats() const;
    const ShmPairNames& names() const { return names_; }
    std::size_t max_datagram() const { return config_.max_datagram; }

  private:
    // Watches the write position for up to config_.spin; true when a record came meanwhile.
    bool spin_for_data(std::uint32_t noted);
    PosixShmTransport(PosixShmConfig config, ShmPairNames names, platform::UniqueFd segment,
                      std::uint8_t* map, std::size_t map_size, bool consumer,
                      rtps::Locator local, rtps::Locator remote);

    PosixShmConfig config_;
    ShmPairNames names_;
    platform::UniqueFd segment_;  // holds a shared lock for as long as we use the segment
    std::uint8_t* map_;
    std::size_t map_size_;
    RingView ring_;
    bool consumer_;
    rtps::Locator local_;
    rtps::Locator remote_;
    std::atomic<bool> closed_{false};
    bool attached_ = false;  // consumer side: we set the attached flag
    std::mutex push_mu_;  // one producer at a time, whatever the number of sending threads
    std::mutex pop_mu_;
    ShmRingStats stats_;  // under pop_mu_
    // Consumer side, for the spin (recv is called by one thread at a time): when the last
    // datagram was taken, and whether it came within the spin of the one before.
    std::chrono::steady_clock::time_point last_pop_{};
    bool dense_ = false;
};

}  // namespace halvora::transport
