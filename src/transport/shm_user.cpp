/*
 * Keeps one pair of shared-memory rings per remote participant: an owner ring this side pushes
 * into, and a consumer ring read by a dedicated thread. Both are held in maps under mu_. Sends
 * open the pair on demand. recv drains a bounded queue that the reader threads fill, and while
 * idle it periodically scans the link directory for rings others opened toward us. Whenever
 * open_mu_ and mu_ are both held, open_mu_ is taken first. Every path that removes a Reader stops
 * it (closes its ring's receive and joins its thread) before releasing it, because the thread
 * holds only a raw pointer to it.
 */
#include "transport/shm_user.hpp"

#include <dirent.h>

#include <algorithm>
#include <cstdio>

#include "common/hex.hpp"
#include "platform/env.hpp"

namespace halvora::transport {
namespace {

using Clock = std::chrono::steady_clock;

// Turns exactly 32 lowercase hex digits into 16 bytes. Any other length or character, uppercase
// included, gives nullopt. For example, a string starting "0a" makes the first byte 0 * 16 + 10 =
// 10.
std::optional<ShmIdentifier> parse_id(std::string_view hex) {
    if (hex.size() != 32) return std::nullopt;
    ShmIdentifier id{};
    for (std::size_t i = 0; i < 16; ++i) {
        unsigned v = 0;
        for (std::size_t k = 0; k < 2; ++k) {
            const char c = hex[2 * i + k];
            unsigned d;
            if (c >= '0' && c <= '9') {
                d = static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                d = static_cast<unsigned>(c - 'a' + 10);
            } else {
                return std::nullopt;
            }
            v = v * 16 + d;
        }
        id[i] = static_cast<std::uint8_t>(v);
    }
    return id;
}

// The four hex digits of the remote's first two bytes fit buf with its terminator; bytes 0xab and
// 0x01 give "hlvr-shm-recv-ab01".
std::string thread_name(const ShmIdentifier& remote) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02x%02x", remote[0], remote[1]);
    return std::string("hlvr-shm-recv-") + buf;
}

}  // namespace

// One consumer ring and the thread that reads it. The thread sets ended when its loop stops, which
// lets open_reader and scan_links tell a finished reader from a live one.
struct ShmUserTransport::Reader {
    std::shared_ptr<PosixShmTransport> ring;
    platform::NamedThread thread;
    std::atomic<bool> ended{false};

    // Closing the ring's receive wakes the thread's recv and makes later receives fail, so the
    // thread can leave its loop before the join.
    void stop() {
        ring->close_receive();
        thread.join();
    }
};

PosixShmConfig ShmUserTransport::default_config() {
    // A service with a private /tmp (systemd's PrivateTmp) points this elsewhere, so that local
    // programs of its user find the rings it opened toward them.
    std::string link_dir = platform::env_var("HALVORA_SHM_DIR").value_or("/tmp/halvora/shm");
    // The capacity of 1048576 and the largest datagram of 65536 pass the check in create, which
    // needs 2 * 65536 + 16 = 131088.
    return PosixShmConfig{std::move(link_dir), std::nullopt, 1048576, 65536, shm_reader_spin()};
}

ShmIdentifier ShmUserTransport::identifier(const std::array<std::uint8_t, 12>& prefix,
                                           std::uint32_t domain_id) {
    // Example: domain id 258 (0x00000102) puts 0, 0, 1, 2 into bytes 12 to 15, after the twelve
    // prefix bytes.
    ShmIdentifier id{};
    std::copy(prefix.begin(), prefix.end(), id.begin());
    id[12] = static_cast<std::uint8_t>(domain_id >> 24);
    id[13] = static_cast<std::uint8_t>(domain_id >> 16);
    id[14] = static_cast<std::uint8_t>(domain_id >> 8);
    id[15] = static_cast<std::uint8_t>(domain_id);
    return id;
}

ShmUserTransport::ShmUserTransport(const ShmIdentifier& local, PosixShmConfig config,
                                   ShmUserLimits limits)
    : local_id_(local), config_(std::move(config)), limits_(limits) {
    local_.kind = rtps::LocatorKind::Shm;
    local_.address = local;
    // The rings' readers wait without a limit; closing wakes them.
    config_.recv_timeout.reset();
}

Result<std::shared_ptr<ShmUserTransport>, PosixShmError> ShmUserTransport::create(
    const ShmIdentifier& local, PosixShmConfig config, ShmUserLimits limits) {
    // The ring must hold two of the largest datagrams plus 16 bytes. A failure here, or from the
    // directory check, returns before any ring is opened.
    if (config.capacity < 2 * config.max_datagram + 16) {
        return unexpected(PosixShmError{PosixShmError::Kind::Config,
                                        "capacity must be >= 2 * max_datagram + 16"});
    }
    if (auto d = ensure_private_dir(config.link_dir); !d) return unexpected(d.error());
    (void)sweep_dead_segments(config.link_dir);
    return std::shared_ptr<ShmUserTransport>(new ShmUserTransport(local, std::move(config), limits));
}

ShmUserTransport::~ShmUserTransport() {
    close_receive();
    std::lock_guard lock(mu_);
    owners_.clear();  // the owners' ends mark their rings terminated
}

void ShmUserTransport::close_receive() {
    // Only the first call does the work. The readers are moved out under mu_ and stopped after it
    // is released, so the joins never run while mu_ is held.
    if (closed_.exchange(true)) return;
    std::map<ShmIdentifier, std::shared_ptr<Reader>> readers;
    {
        std::lock_guard lock(mu_);
        readers.swap(readers_);
    }
    for (auto& [id, r] : readers)
        r->stop();
    // Notifying under inbound_mu_ means a recv that has checked its predicate but not yet started
    // waiting cannot miss this wake.
    std::lock_guard lock(inbound_mu_);
    inbound_cv_.notify_all();
}

bool ShmUserTransport::deliver_directly(ReceiveHandler handler) {
    // Holding open_mu_ keeps any reader from being opened meanwhile. Once a reader thread exists,
    // the handler can no longer be set, because those threads read handler_ without a lock; the
    // call then returns false.
    std::lock_guard open_lock(open_mu_);
    std::lock_guard lock(mu_);
    if (!readers_.empty()) return false;
    handler_ = std::move(handler);
    return true;
}

std::size_t ShmUserTransport::pairs() const {
    std::lock_guard lock(mu_);
    // A remote with both its rings open counts twice.
    return owners_.size() + readers_.size();
}

void ShmUserTransport::enqueue(ReceivedDatagram d) {
    const std::size_t size = d.data->size();
    std::uint64_t displaced = 0;
    {
        std::lock_guard lock(inbound_mu_);
        // The oldest datagrams are dropped until the new one fits both the entry limit and the
        // byte limit. An empty queue always takes the new datagram, even one larger than
        // queue_bytes.
        while (!queue_.empty() &&
               (queue_.size() >= limits_.queue_entries || queue_bytes_ + size > limits_.queue_bytes)) {
            queue_bytes_ -= queue_.front().data->size();
            queue_.pop_front();
            ++displaced;
        }
        queue_bytes_ += size;
        queue_.push_back(std::move(d));
    }
    inbound_cv_.notify_one();
    if (displaced) dropped_.fetch_add(displaced);
}

Result<void, SendError> ShmUserTransport::open_reader(const ShmIdentifier& remote) {
    // Caller holds open_mu_.
    {
        std::lock_guard lock(mu_);
        auto it = readers_.find(remote);
        // A reader still running is kept as it is; only an ended one is replaced.
        if (it != readers_.end() && !it->second->ended.load()) return {};
    }
    std::shared_ptr<Reader> old;
    {
        std::lock_guard lock(mu_);
        if (auto it = readers_.find(remote); it != readers_.end()) {
            old = it->second;
            readers_.erase(it);
        }
    }
    if (old) {
        // Drop it before opening anew: as the last user we remove the finished segment, so the
        // open below makes a fresh one instead of reading the old one's end again.
        old->stop();
        old.reset();
    }
    if (closed_.load()) return unexpected(SendError::io("shm transport closed"));
    // consumer is true: here the remote is the writer and we are the reader.
    auto ring = PosixShmTransport::open(remote, local_id_, config_, true);
    if (!ring) return unexpected(SendError::io("shm open_consumer failed"));
    auto reader = std::make_shared<Reader>();
    reader->ring = *ring;
    Reader* raw = reader.get();
    auto t = platform::NamedThread::spawn(thread_name(remote), [this, raw] {
        // The rings' recv timeout is cleared in the constructor, so recv blocks until a datagram
        // or an error arrives. Failures of any kind other than Io keep the loop going.
        while (true) {
            auto r = raw->ring->recv();
            if (r) {
                if (handler_) {
                    handler_(std::move(*r));
                } else {
                    enqueue(std::move(*r));
                }
                continue;
            }
            // The writer ended ("shm owner terminated") or we are closing: this pair is done.
            if (r.error().kind == RecvError::Kind::Io) break;
        }
        raw->ended.store(true);
    });
    // When the thread cannot be spawned, the new ring goes with reader on return, and no entry is
    // recorded for remote.
    if (!t) return unexpected(SendError::io("shm recv thread spawn failed"));
    reader->thread = std::move(*t);
    std::lock_guard lock(mu_);
    readers_[remote] = std::move(reader);
    return {};
}

Result<void, SendError> ShmUserTransport::open_pair(const ShmIdentifier& remote) {
    std::lock_guard open_lock(open_mu_);
    if (closed_.load()) return unexpected(SendError::io("shm transport closed"));
    bool have_owner = false;
    {
        std::lock_guard lock(mu_);
        have_owner = owners_.count(remote) != 0;
        // The peer limit counts owner rings only, and it applies only to a remote without one. A
        // remote that already has an owner still gets its ended reader reopened below.
        if (!have_owner && owners_.size() >= limits_.max_peers) {
            return unexpected(SendError::io("shm peer limit reached"));
        }
    }
    if (!have_owner) {
        // Here we are the writer and remote is the reader.
        auto owner = PosixShmTransport::open(local_id_, remote, config_, false);
        if (!owner) return unexpected(SendError::io("shm open_owner failed"));
        std::lock_guard lock(mu_);
        owners_[remote] = *owner;
    }
    return open_reader(remote);
}

void ShmUserTransport::close_pair(const ShmIdentifier& remote) {
    std::shared_ptr<Reader> reader;
    std::shared_ptr<PosixShmTransport> owner;
    {
        std::lock_guard lock(mu_);
        if (auto it = readers_.find(remote); it != readers_.end()) {
            reader = it->second;
            readers_.erase(it);
        }
        if (auto it = owners_.find(remote); it != owners_.end()) {
            owner = it->second;
            owners_.erase(it);
        }
    }
    // Only the reader is stopped here. The owner ring is released when its last copy goes: at the
    // end of this call, or when a send already holding it finishes.
    if (reader) reader->stop();
}

void ShmUserTransport::scan_links() {
    // Link files are named writer hex, "-", reader hex, ".shm". Names ending in our own identifier
    // are rings others write toward us, and their first 32 characters name the writer. The
    // directory is read before any lock is taken.
    const std::string suffix = "-" + common::to_hex(common::ByteView(local_id_)) + ".shm";
    std::vector<ShmIdentifier> found;
    if (DIR* dir = ::opendir(config_.link_dir.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            const std::string_view name = e->d_name;
            if (name.size() != 32 + suffix.size() || name.substr(32) != suffix) continue;
            if (auto id = parse_id(name.substr(0, 32)); id && *id != local_id_) found.push_back(*id);
        }
        ::closedir(dir);
    }
    std::lock_guard open_lock(open_mu_);
    // Readers whose writer ended go first; their segments go with them.
    std::vector<std::shared_ptr<Reader>> ended;
    {
        std::lock_guard lock(mu_);
        for (auto it = readers_.begin(); it != readers_.end();) {
            if (it->second->ended.load()) {
                ended.push_back(it->second);
                it = readers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The listing was taken before these readers were reaped and may still name their finished
    // segments. Their remotes are therefore skipped this round; a later scan finds any fresh ring.
    std::vector<ShmIdentifier> reaped;
    for (auto& r : ended) {
        reaped.push_back(r->ring->remote_locator().address);
        r->stop();
    }
    ended.clear();
    for (const ShmIdentifier& remote : found) {
        if (std::find(reaped.begin(), reaped.end(), remote) != reaped.end()) continue;
        {
            std::lock_guard lock(mu_);
            if (readers_.count(remote) != 0) continue;
            // Scanning stops once the readers reach max_peers, whatever the number of owner rings.
            if (readers_.size() >= limits_.max_peers) return;
        }
        (void)open_reader(remote);
    }
}

Result<void, SendError> ShmUserTransport::send(const rtps::Locator& dest, common::ByteView bytes) {
    if (dest.kind != rtps::LocatorKind::Shm) return unexpected(SendError::unsupported());
    std::shared_ptr<PosixShmTransport> owner;
    {
        std::lock_guard lock(mu_);
        if (auto it = owners_.find(dest.address); it != owners_.end()) owner = it->second;
    }
    if (!owner) {
        // A missing pair is opened through open_pair, whose error is returned as it is. The owner
        // is then looked up again, because open_pair only stores it.
        if (auto r = open_pair(dest.address); !r) return r;
        std::lock_guard lock(mu_);
        if (auto it = owners_.find(dest.address); it != owners_.end()) owner = it->second;
        if (!owner) return unexpected(SendError::io("shm open_owner failed"));
    }
    return owner->send(owner->remote_locator(), bytes);
}

Result<ReceivedDatagram, RecvError> ShmUserTransport::recv() {
    // With the defaults, the deadline is 1000 ms away and each wait lasts at most 100 ms, so an
    // idle recv scans about ten times before it returns Timeout. last_scan_ starts at the clock's
    // epoch, so the first call scans at once. The queue is checked before the deadline, so a
    // datagram that is ready when time runs out is still returned.
    const auto deadline = Clock::now() + limits_.recv_timeout;
    while (true) {
        if (closed_.load()) return unexpected(RecvError::io("shm transport closed"));
        {
            std::unique_lock lock(inbound_mu_);
            if (!queue_.empty()) {
                ReceivedDatagram d = std::move(queue_.front());
                queue_.pop_front();
                queue_bytes_ -= d.data->size();
                return d;
            }
        }
        const auto now = Clock::now();
        if (now - last_scan_ >= limits_.scan_period) {
            last_scan_ = now;
            scan_links();
        }
        if (now >= deadline) return unexpected(RecvError::timeout());
        std::unique_lock lock(inbound_mu_);
        inbound_cv_.wait_until(lock, std::min(deadline, now + limits_.scan_period),
                               [&] { return !queue_.empty() || closed_.load(); });
    }
}

}  // namespace halvora::transport
