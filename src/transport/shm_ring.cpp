#include "transport/shm_ring.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <limits>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/hex.hpp"
#include "common/parse.hpp"
#include "platform/env.hpp"

namespace halvora::transport {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::uint8_t, 4> MAGIC{'H', 'S', 'H', 'M'};
constexpr std::uint32_t VERSION = 1;
constexpr std::size_t OFF_CAPACITY = 8;
constexpr std::size_t OFF_WRITE = 16;
constexpr std::size_t OFF_READ = 24;
constexpr std::size_t OFF_TERMINATED = 32;
constexpr std::size_t OFF_ATTACHED = 36;
constexpr std::size_t OFF_SLEEPING = 40;
constexpr std::size_t OFF_WAKE_ON_DEMAND = 44;
constexpr int PUSH_ATTEMPTS = 1025;
// Iterations of skipping within one pop before it reports the ring empty; each advances the
// read position, so this only bounds the work a hostile writer can cause per call.
constexpr int POP_STEPS = 1024;
// Waits for another opener's brief exclusive lock, never indefinitely.
constexpr auto LOCK_WAIT = std::chrono::milliseconds(500);
// Without a receive timeout the reader still looks at its close flag this often.
constexpr auto MAX_WAIT_SLICE = std::chrono::milliseconds(200);
constexpr const char* SHM_DIR = "/dev/shm";

std::atomic_ref<std::uint64_t> u64_at(std::uint8_t* base, std::size_t off) {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(base + off));
}
std::atomic_ref<std::uint32_t> u32_at(std::uint8_t* base, std::size_t off) {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base + off));
}

PosixShmError error(PosixShmError::Kind kind, std::string text) {
    return PosixShmError{kind, std::move(text)};
}
PosixShmError os_error(PosixShmError::Kind kind, const std::string& what) {
    return PosixShmError{kind, what + ": " + std::strerror(errno)};
}

// Takes `operation` (LOCK_EX or LOCK_SH) within LOCK_WAIT.
bool flock_bounded(int fd, int operation) {
    const auto until = Clock::now() + LOCK_WAIT;
    while (true) {
        if (::flock(fd, operation | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool same_file(int fd, const std::string& path) {
    struct stat a {}, b {};
    if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool owned_by_us(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
}

std::string shm_path(const std::string& segment_name) { return SHM_DIR + segment_name; }

// Removes a segment nobody uses any more; `fd` is open on it. True when it was dead.
bool unlink_if_dead(int fd, const std::string& segment_name) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    // The name may have been taken over by a fresh segment since we opened ours: remove it only
    // while it still names the dead one.
    if (same_file(fd, shm_path(segment_name))) ::shm_unlink(segment_name.c_str());
    return true;
}

}  // namespace

std::chrono::nanoseconds shm_reader_spin() {
    if (auto v = platform::env_var("HALVORA_SHM_SPIN_US")) {
        if (auto n = common::parse_u32(*v); n && *n <= 1000) return std::chrono::microseconds(*n);
    }
    return SHM_DEFAULT_SPIN;
}

// ---- ring ----------------------------------------------------------------------------------

void RingView::init_header() {
    std::memset(base_, 0, SHM_HEADER_SIZE);
    std::memcpy(base_ + 4, &VERSION, 4);
    const std::uint64_t cap = capacity_;
    std::memcpy(base_ + OFF_CAPACITY, &cap, 8);
    // The magic last: an opener that sees it sees the rest.
    std::uint32_t magic = 0;
    std::memcpy(&magic, MAGIC.data(), 4);
    u32_at(base_, 0).store(magic, std::memory_order_release);
}

Result<void, PosixShmError> RingView::check_header() const {
    std::uint32_t magic = u32_at(base_, 0).load(std::memory_order_acquire);
    std::uint32_t version = 0;
    std::uint64_t cap = 0;
    std::memcpy(&version, base_ + 4, 4);
    std::memcpy(&cap, base_ + OFF_CAPACITY, 8);
    if (std::memcmp(&magic, MAGIC.data(), 4) != 0 || version != VERSION) {
        return unexpected(error(PosixShmError::Kind::BadHeader, "shm segment bad magic or version"));
    }
    // Two sides configured with different largest datagrams would index the ring differently.
    if (cap != capacity_) {
        return unexpected(error(PosixShmError::Kind::BadHeader,
                                "shm segment capacity " + std::to_string(cap) +
                                    " differs from ours " + std::to_string(capacity_)));
    }
    return {};
}

std::uint32_t* RingView::futex_word() const {
    // The low half of the write position.
    const std::size_t low = std::endian::native == std::endian::little ? 0 : 4;
    return reinterpret_cast<std::uint32_t*>(base_ + OFF_WRITE + low);
}

std::uint32_t RingView::futex_value() const {
    return std::atomic_ref<std::uint32_t>(*futex_word()).load(std::memory_order_acquire);
}

bool RingView::owner_terminated() const {
    return u32_at(base_, OFF_TERMINATED).load(std::memory_order_acquire) != 0;
}

void RingView::set_owner_terminated() {
    u32_at(base_, OFF_TERMINATED).store(1, std::memory_order_release);
}

bool RingView::consumer_attached() const {
    return u32_at(base_, OFF_ATTACHED).load(std::memory_order_acquire) != 0;
}

void RingView::set_consumer_attached(bool attached) {
    u32_at(base_, OFF_ATTACHED).store(attached ? 1 : 0, std::memory_order_release);
}

void RingView::set_wake_on_demand(bool on) {
    u32_at(base_, OFF_WAKE_ON_DEMAND).store(on ? 1 : 0, std::memory_order_release);
}

void RingView::set_reader_sleeping(bool sleeping) {
    // Ordered before the reader's next look at the write position, as the writer's look at this
    // flag is ordered after its store of the write position: one of the two sees the other.
    u32_at(base_, OFF_SLEEPING).store(sleeping ? 1 : 0, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

bool RingView::reader_needs_wake() const {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return u32_at(base_, OFF_WAKE_ON_DEMAND).load(std::memory_order_relaxed) == 0 ||
           u32_at(base_, OFF_SLEEPING).load(std::memory_order_seq_cst) != 0;
}

std::uint64_t RingView::write_position() const {
    return u64_at(base_, OFF_WRITE).load(std::memory_order_acquire);
}

std::uint64_t RingView::read_position() const {
    return u64_at(base_, OFF_READ).load(std::memory_order_acquire);
}

const char* RingView::try_push(common::ByteView bytes) {
    std::uint8_t* ring = base_ + SHM_HEADER_SIZE;
    const std::uint64_t record = bytes.size() + 4;
    while (true) {
        const std::uint64_t w = u64_at(base_, OFF_WRITE).load(std::memory_order_relaxed);
        const std::uint64_t r = u64_at(base_, OFF_READ).load(std::memory_order_acquire);
        // A read position ahead of ours or more than a lap behind is impossible: the reader's
        // side is broken, and the ring counts as full rather than being overwritten.
        if (r > w || w - r > capacity_) return "shm ring full, reader too slow";
        const std::uint64_t free = capacity_ - (w - r);
        if (record > free) return "shm ring full, reader too slow";
        const std::size_t offset = static_cast<std::size_t>(w % capacity_);
        const std::size_t room = capacity_ - offset;
        if (room >= record) {
            const auto length = static_cast<std::uint32_t>(bytes.size());
            std::memcpy(ring + offset, &length, 4);
            if (!bytes.empty()) std::memcpy(ring + offset + 4, bytes.data(), bytes.size());
            u64_at(base_, OFF_WRITE).store(w + record, std::memory_order_release);
            return nullptr;
        }
        if (free < room + record) return "shm ring full near wraparound";
        // Skip the lap's tail; a tail of under 4 bytes has no room for a marker and both sides
        // skip it anyway.
        if (room >= 4) std::memcpy(ring + offset, &SHM_WRAP_MARKER, 4);
        u64_at(base_, OFF_WRITE).store(w + room, std::memory_order_release);
    }
}

std::optional<common::Bytes> RingView::pop(ShmRingStats& stats) {
    const std::uint8_t* ring = base_ + SHM_HEADER_SIZE;
    auto read = u64_at(base_, OFF_READ);
    for (int step = 0; step < POP_STEPS; ++step) {
        const std::uint64_t w = u64_at(base_, OFF_WRITE).load(std::memory_order_acquire);
        const std::uint64_t r = read.load(std::memory_order_relaxed);
        if (w == r) return std::nullopt;
        const std::uint64_t avail = w - r;
        if (avail > capacity_) {
            // More than a lap of data, or a write position behind ours: the indices are damaged.
            ++stats.resyncs;
            read.store(w, std::memory_order_release);
            return std::nullopt;
        }
        const std::size_t offset = static_cast<std::size_t>(r % capacity_);
        const std::size_t room = capacity_ - offset;
        if (room < 4) {
            read.store(r + room, std::memory_order_release);
            continue;
        }
        std::uint32_t length = 0;
        std::memcpy(&length, ring + offset, 4);
        if (length == SHM_WRAP_MARKER) {
            ++stats.wraps_skipped;
            read.store(r + room, std::memory_order_release);
            continue;
        }
        const std::uint64_t record = std::uint64_t{length} + 4;
        if (record > room || record > avail) {
            // A record that would run past the end of the ring or past what was written.
            ++stats.resyncs;
            read.store(w, std::memory_order_release);
            return std::nullopt;
        }
        if (length > max_datagram_) {
            // Well-formed but larger than we take (a writer with a larger limit): skip it alone.
            ++stats.oversize_dropped;
            read.store(r + record, std::memory_order_release);
            continue;
        }
        common::Bytes out(ring + offset + 4, ring + offset + 4 + length);
        read.store(r + record, std::memory_order_release);
        return out;
    }
    return std::nullopt;
}

void futex_wait_shared(std::uint32_t* word, std::uint32_t expected,
                       std::optional<std::chrono::nanoseconds> timeout) {
    timespec ts{};
    timespec* tp = nullptr;
    if (timeout) {
        const auto ns = std::max<std::int64_t>(0, timeout->count());
        ts.tv_sec = static_cast<time_t>(ns / 1000000000);
        ts.tv_nsec = static_cast<long>(ns % 1000000000);
        tp = &ts;
    }
    (void)::syscall(SYS_futex, word, FUTEX_WAIT, expected, tp, nullptr, 0);
}

void futex_wake_shared(std::uint32_t* word) {
    (void)::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// ---- names and directories -------------------------------------------------------------------

ShmPairNames ShmPairNames::of(const std::string& link_dir,
                              const std::array<std::uint8_t, 16>& writer,
                              const std::array<std::uint8_t, 16>& reader) {
    ShmPairNames n;
    n.stem = common::to_hex(common::ByteView(writer)) + "-" + common::to_hex(common::ByteView(reader));
    n.link_file = link_dir + "/" + n.stem + ".shm";
    n.lock_file = link_dir + "/" + n.stem + ".lock";
    n.segment_name = "/hl-" + n.stem;
    return n;
}

Result<void, PosixShmError> ensure_private_dir(const std::string& path) {
    if (path.empty() || path.front() != '/') {
        return unexpected(error(PosixShmError::Kind::Config, "flink_dir must be absolute"));
    }
    std::string at;
    std::size_t pos = 1;
    while (pos <= path.size()) {
        const std::size_t next = std::min(path.find('/', pos), path.size());
        if (next > pos) {
            at += "/" + path.substr(pos, next - pos);
            struct stat st {};
            if (::lstat(at.c_str(), &st) != 0) {
                if (errno != ENOENT) return unexpected(os_error(PosixShmError::Kind::Io, at));
                if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
                    return unexpected(os_error(PosixShmError::Kind::Io, "mkdir " + at));
                }
                if (::lstat(at.c_str(), &st) != 0) {
                    return unexpected(os_error(PosixShmError::Kind::Io, at));
                }
            }
            if (S_ISLNK(st.st_mode)) {
                return unexpected(
                    error(PosixShmError::Kind::Config, "flink_dir is a symlink — refused: " + at));
            }
            if (!S_ISDIR(st.st_mode)) {
                return unexpected(error(PosixShmError::Kind::Config,
                                        "flink_dir exists but is not a directory: " + at));
            }
            if (st.st_uid != ::geteuid() && st.st_uid != 0) {
                return unexpected(error(PosixShmError::Kind::Config,
                                        "flink_dir is owned by another user: " + at));
            }
        }
        pos = next + 1;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
        (void)::chmod(path.c_str(), 0700);
    }
    return {};
}

std::size_t sweep_dead_segments(const std::string& link_dir) {
    std::size_t removed = 0;
    DIR* dir = ::opendir(SHM_DIR);
    if (dir == nullptr) return 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.rfind("hl-", 0) != 0) continue;
        const std::string segment = "/" + name;
        platform::UniqueFd fd(::shm_open(segment.c_str(), O_RDWR | O_NOFOLLOW, 0));
        if (!fd || !owned_by_us(fd.get())) continue;
        if (!unlink_if_dead(fd.get(), segment)) continue;
        ++removed;
        // Temporary names ("hl-<stem>.<pid>.<n>") of an interrupted creation have no link file.
        const std::string stem = name.substr(3);
        if (stem.find('.') == std::string::npos && !link_dir.empty()) {
            (void)::unlink((link_dir + "/" + stem + ".shm").c_str());
            (void)::unlink((link_dir + "/" + stem + ".lock").c_str());
        }
    }
    ::closedir(dir);
    // Link and lock files whose segment is gone (removed by a sweep that looked in another link
    // directory, or never made): a lock file only while nobody holds it.
    if (DIR* links = link_dir.empty() ? nullptr : ::opendir(link_dir.c_str())) {
        while (const dirent* e = ::readdir(links)) {
            const std::string name = e->d_name;
            const bool link = name.size() > 4 && name.ends_with(".shm");
            const bool lock = name.size() > 5 && name.ends_with(".lock");
            if (!link && !lock) continue;
            const std::string stem = name.substr(0, name.size() - (link ? 4 : 5));
            struct stat st {};
            if (::stat(shm_path("/hl-" + stem).c_str(), &st) == 0) continue;
            const std::string path = link_dir + "/" + name;
            platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd || !owned_by_us(fd.get())) continue;
            if (lock && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
            (void)::unlink(path.c_str());
        }
        ::closedir(links);
    }
    return removed;
}

// ---- the transport -------------------------------------------------------------------------

PosixShmTransport::PosixShmTransport(PosixShmConfig config, ShmPairNames names,
                                     platform::UniqueFd segment, std::uint8_t* map,
                                     std::size_t map_size, bool consumer, rtps::Locator local,
                                     rtps::Locator remote)
    : config_(std::move(config)),
      names_(std::move(names)),
      segment_(std::move(segment)),
      map_(map),
      map_size_(map_size),
      ring_(map, config_.capacity, config_.max_datagram),
      consumer_(consumer),
      local_(local),
      remote_(remote) {
    if (consumer_) ring_.set_wake_on_demand(true);
}

Result<std::shared_ptr<PosixShmTransport>, PosixShmError> PosixShmTransport::open(
    const std::array<std::uint8_t, 16>& writer, const std::array<std::uint8_t, 16>& reader,
    const PosixShmConfig& config, bool consumer) {
    if (config.max_datagram > (std::numeric_limits<std::size_t>::max() - 16) / 2 ||
        config.capacity < 2 * config.max_datagram + 16) {
        return unexpected(
            error(PosixShmError::Kind::Config, "capacity must be >= 2 * max_datagram + 16"));
    }
    if (auto d = ensure_private_dir(config.link_dir); !d) return unexpected(d.error());
    ShmPairNames names = ShmPairNames::of(config.link_dir, writer, reader);
    const std::size_t size = config.capacity + SHM_HEADER_SIZE;
    rtps::Locator local, remote;
    local.kind = remote.kind = rtps::LocatorKind::Shm;
    local.address = consumer ? reader : writer;
    remote.address = consumer ? writer : reader;

    // Serialises opens of this pair by processes that share the link directory; the segment's
    // own lock below is what proves liveness, whatever directory each side uses.
    platform::UniqueFd lock(::open(names.lock_file.c_str(),
                                   O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) return unexpected(os_error(PosixShmError::Kind::Io, "shm lock file"));
    if (!owned_by_us(lock.get())) {
        return unexpected(error(PosixShmError::Kind::Io, "shm lock file owned by another user"));
    }
    if (!flock_bounded(lock.get(), LOCK_EX)) {
        return unexpected(error(PosixShmError::Kind::Io, "shm lock file busy"));
    }

    auto map_fd = [&](int fd) -> Result<std::uint8_t*, PosixShmError> {
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) return unexpected(os_error(PosixShmError::Kind::Mapping, "shm mmap"));
        return static_cast<std::uint8_t*>(p);
    };

    static std::atomic<std::uint32_t> temp_sequence{0};
    for (int attempt = 0; attempt < 4; ++attempt) {
        platform::UniqueFd fd(
            ::shm_open(names.segment_name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0));
        if (fd) {
            if (!owned_by_us(fd.get())) {
                return unexpected(
                    error(PosixShmError::Kind::Mapping, "shm segment owned by another user"));
            }
            if (unlink_if_dead(fd.get(), names.segment_name)) {
                (void)::unlink(names.link_file.c_str());
                continue;  // create it anew
            }
            if (!flock_bounded(fd.get(), LOCK_SH)) {
                return unexpected(error(PosixShmError::Kind::Io, "shm segment lock busy"));
            }
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0) {
                return unexpected(os_error(PosixShmError::Kind::Io, "shm fstat"));
            }
            // Another size means another capacity (the other side runs with another largest
            // datagram): indexing it with ours would corrupt both.
            if (static_cast<std::size_t>(st.st_size) != size) {
                return unexpected(error(PosixShmError::Kind::BadHeader,
                                        "shm segment size " + std::to_string(st.st_size) +
                                            " differs from ours " + std::to_string(size)));
            }
            auto p = map_fd(fd.get());
            if (!p) return unexpected(p.error());
            RingView view(*p, config.capacity, config.max_datagram);
            if (auto h = view.check_header(); !h) {
                ::munmap(*p, size);
                return unexpected(h.error());
            }
            return std::shared_ptr<PosixShmTransport>(new PosixShmTransport(
                config, names, std::move(fd), *p, size, consumer, local, remote));
        }
        if (errno != ENOENT) return unexpected(os_error(PosixShmError::Kind::Mapping, "shm_open"));

        // Build the segment under a private name and move it into place only once it is locked
        // and initialised, so that nobody ever sees a half-made segment or mistakes it for dead.
        const std::string temp = names.segment_name + "." + std::to_string(::getpid()) + "." +
                                 std::to_string(temp_sequence.fetch_add(1));
        platform::UniqueFd created(::shm_open(
            temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!created) return unexpected(os_error(PosixShmError::Kind::Mapping, "shm create"));
        if (::flock(created.get(), LOCK_SH | LOCK_NB) != 0 ||
            ::ftruncate(created.get(), static_cast<off_t>(size)) != 0) {
            ::shm_unlink(temp.c_str());
            return unexpected(os_error(PosixShmError::Kind::Mapping, "shm size"));
        }
        auto p = map_fd(created.get());
        if (!p) {
            ::shm_unlink(temp.c_str());
            return unexpected(p.error());
        }
        RingView(*p, config.capacity, config.max_datagram).init_header();
        if (::renameat2(AT_FDCWD, shm_path(temp).c_str(), AT_FDCWD,
                        shm_path(names.segment_name).c_str(), RENAME_NOREPLACE) != 0) {
            const int e = errno;
            ::munmap(*p, size);
            ::shm_unlink(temp.c_str());
            if (e == EEXIST) continue;  // someone else was faster: open theirs
            errno = e;
            return unexpected(os_error(PosixShmError::Kind::Mapping, "shm rename"));
        }
        platform::UniqueFd link(::open(names.link_file.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (link && owned_by_us(link.get())) {
            (void)!::write(link.get(), names.segment_name.data(), names.segment_name.size());
        }
        return std::shared_ptr<PosixShmTransport>(new PosixShmTransport(
            config, names, std::move(created), *p, size, consumer, local, remote));
    }
    return unexpected(error(PosixShmError::Kind::Mapping, "shm segment keeps changing"));
}

PosixShmTransport::~PosixShmTransport() {
    if (!consumer_) {
        ring_.set_owner_terminated();
        futex_wake_shared(ring_.futex_word());
    } else {
        close_receive();
        if (attached_) ring_.set_consumer_attached(false);
        ring_.set_wake_on_demand(false);
    }
    ::munmap(map_, map_size_);
    // The last user of the segment removes it, its link file and its lock file: our shared lock
    // turns exclusive only when nobody else holds one.
    if (::flock(segment_.get(), LOCK_EX | LOCK_NB) == 0 &&
        same_file(segment_.get(), shm_path(names_.segment_name))) {
        ::shm_unlink(names_.segment_name.c_str());
        (void)::unlink(names_.link_file.c_str());
        (void)::unlink(names_.lock_file.c_str());
    }
}

void PosixShmTransport::close_receive() {
    closed_.store(true);
    futex_wake_shared(ring_.futex_word());
}

void PosixShmTransport::mark_consumer_attached() {
    if (!consumer_) return;
    attached_ = true;
    ring_.set_consumer_attached(true);
}

ShmRingStats PosixShmTransport::stats() const {
    std::lock_guard lock(const_cast<std::mutex&>(pop_mu_));
    return stats_;
}

Result<void, SendError> PosixShmTransport::send(const rtps::Locator& dest,
                                                common::ByteView bytes) {
    if (consumer_) return unexpected(SendError::io("shm consumer cannot send on this segment"));
    if (dest != remote_) return unexpected(SendError::unsupported());
    if (bytes.size() > config_.max_datagram) {
        return unexpected(SendError::too_large(bytes.size(), config_.max_datagram));
    }
    return push_frame(bytes);
}

Result<void, SendError> PosixShmTransport::push_frame(common::ByteView bytes) {
    if (bytes.size() >= (std::uint64_t{1} << 32) - 4 || bytes.size() > config_.max_datagram) {
        return unexpected(SendError::too_large(bytes.size(), config_.max_datagram));
    }
    const char* failure = nullptr;
    {
        std::lock_guard lock(push_mu_);
        for (int attempt = 0; attempt < PUSH_ATTEMPTS; ++attempt) {
            failure = ring_.try_push(bytes);
            if (failure == nullptr) break;
            if (attempt + 1 < PUSH_ATTEMPTS) __builtin_ia32_pause();
        }
    }
    if (failure != nullptr) return unexpected(SendError::io(failure));
    if (ring_.reader_needs_wake()) futex_wake_shared(ring_.futex_word());
    return {};
}

Result<ReceivedDatagram, RecvError> PosixShmTransport::recv() {
    if (!consumer_) return unexpected(RecvError::io("shm owner cannot recv on this segment"));
    std::optional<Clock::time_point> deadline;
    if (config_.recv_timeout) deadline = Clock::now() + *config_.recv_timeout;
    while (true) {
        if (closed_.load()) return unexpected(RecvError::io("shm transport closed"));
        const std::uint32_t noted = ring_.futex_value();
        {
            std::lock_guard lock(pop_mu_);
            if (auto bytes = ring_.pop(stats_)) {
                if (config_.spin.count() > 0) {
                    const auto now = Clock::now();
                    dense_ = now - last_pop_ <= config_.spin;
                    last_pop_ = now;
                }
                return ReceivedDatagram{remote_, common::share_bytes(std::move(*bytes))};
            }
        }
        if (ring_.owner_terminated()) return unexpected(RecvError::io("shm owner terminated"));
        // While datagrams come closer together than the spin (a request and its answer, a
        // stream), the next one is watched for instead of slept for: a futex wake and the
        // switch to this thread cost more than the wait. Once one takes longer, the reader
        // sleeps at once again, so a quiet ring costs no processor time.
        if (dense_ && spin_for_data(noted)) continue;
        std::chrono::nanoseconds wait = MAX_WAIT_SLICE;
        if (deadline) {
            const auto left = *deadline - Clock::now();
            if (left <= std::chrono::nanoseconds::zero()) return unexpected(RecvError::timeout());
            wait = std::min<std::chrono::nanoseconds>(wait, left);
        }
        // The writer wakes us only while this flag is up; a record pushed before it went up is
        // seen by the futex itself, whose word then no longer holds `noted`.
        ring_.set_reader_sleeping(true);
        if (!closed_.load()) futex_wait_shared(ring_.futex_word(), noted, wait);
        ring_.set_reader_sleeping(false);
    }
}

bool PosixShmTransport::spin_for_data(std::uint32_t noted) {
    dense_ = false;
    const auto until = Clock::now() + config_.spin;
    // Yielding rather than pausing between looks: the writer we wait for is often woken onto
    // this very core (the scheduler places a woken thread near its waker), and with no core to
    // spare a pausing spin would keep it off until the spin ends, adding the whole spin to every
    // hop. With a core to spare the yield returns at once.
    while (true) {
        if (ring_.futex_value() != noted) return true;
        if (Clock::now() >= until || closed_.load(std::memory_order_relaxed)) return false;
        ::sched_yield();
    }
}

}  // namespace halvora::transport
