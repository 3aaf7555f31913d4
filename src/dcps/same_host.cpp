/*
 * Derives an identity for this host and user from the machine id, the boot id and the effective
 * user id, turns it into the 28-byte value announced to peers and back, builds the shared-memory
 * ring settings for a pair, and keeps the table of writer/reader pairs with their rings and
 * consumer threads. Every open and removal in SameHostTracker holds open_mu_ for its whole run, so
 * the slow ring open happens with mu_ released while mu_ still guards pairs_ and the consumer
 * count for snapshots. A pair is entered Pending before its ring is opened and becomes Bound or
 * Failed afterwards; a repeat call for the same key returns that outcome instead of opening again.
 */
#include "dcps/same_host.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "common/fnv.hpp"
#include "common/parse.hpp"
#include "platform/env.hpp"

namespace halvora::dcps {
namespace {

constexpr std::array<std::uint8_t, 4> TAG{'H', 'L', 'S', 'H'};
constexpr std::uint8_t VERSION = 1;
// 4 tag bytes, 1 version byte, 3 zero bytes, 16 host bytes and 4 uid bytes give 28, the shortest
// value decode_host_identity accepts.
constexpr std::size_t ENCODED_SIZE = 28;

// Returns the first line without its newline, or an empty string when the file cannot be opened or
// is empty.
std::string first_line(const char* path) {
    std::string line;
    if (std::ifstream f(path); f) std::getline(f, line);
    return line;
}

std::optional<HostIdentity> read_host_identity() {
    // The machine id names the installation, the boot id this boot of it: two containers of one
    // host share the boot id, and /dev/shm is where they may differ, which opening tells.
    const std::string machine = first_line("/etc/machine-id");
    const std::string boot = first_line("/proc/sys/kernel/random/boot_id");
    // With only one of the two ids present, the hash still goes ahead, with an empty field between
    // the fixed separators.
    if (machine.empty() && boot.empty()) return std::nullopt;
    // Hashed with our own label: the machine id itself is not for the network.
    const std::string text = "halvora-same-host\n" + machine + "\n" + boot;
    HostIdentity id;
    // Two 64-bit FNV-1a hashes, the second over the text with "\n2" appended, fill the 16 host
    // bytes; each is stored low byte first, so a's lowest byte lands in host[0] and b's in
    // host[8].
    const std::uint64_t a = common::fnv1a64(std::string_view(text));
    const std::uint64_t b = common::fnv1a64(std::string_view(text + "\n2"));
    for (int i = 0; i < 8; ++i) {
        id.host[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(a >> (8 * i));
        id.host[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(b >> (8 * i));
    }
    // Because the effective user id is part of the identity, two users on one host never compare
    // equal.
    id.uid = static_cast<std::uint32_t>(::geteuid());
    return id;
}

}  // namespace

const std::optional<HostIdentity>& local_host_identity() {
    // A function-local static: the files are read once, on first call, and that result, nullopt
    // included, is kept for the life of the process.
    static const std::optional<HostIdentity> id = read_host_identity();
    return id;
}

common::Bytes encode_host_identity(const HostIdentity& id) {
    common::Bytes out(TAG.begin(), TAG.end());
    out.push_back(VERSION);
    // The padding puts the host bytes at offset 8 and the uid at offset 24, which are the offsets
    // decode_host_identity reads.
    out.insert(out.end(), 3, 0);
    out.insert(out.end(), id.host.begin(), id.host.end());
    // The uid is written low byte first: uid 1000 (0x3E8) becomes E8 03 00 00.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(id.uid >> (8 * i)));
    return out;
}

std::optional<HostIdentity> decode_host_identity(common::ByteView value) {
    // Longer values (zero padding, later additions) are accepted; shorter ones are not ours.
    if (value.size() < ENCODED_SIZE || !std::equal(TAG.begin(), TAG.end(), value.begin()) ||
        value[4] != VERSION) {
        return std::nullopt;
    }
    HostIdentity id;
    std::copy(value.begin() + 8, value.begin() + 24, id.host.begin());
    for (int i = 0; i < 4; ++i)
        id.uid |= std::uint32_t{value[static_cast<std::size_t>(24 + i)]} << (8 * i);
    return id;
}

transport::PosixShmConfig shm_config_for_pair(const HostIdentity& host) {
    std::string base = "/tmp";
    if (auto t = platform::env_var("TMPDIR"); t && !t->empty()) base = *t;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    char key[9];
    // Eight hex digits plus the terminating NUL need 9 bytes: host bytes 0a 1b 2c 3d give
    // "0a1b2c3d".
    std::snprintf(key, sizeof key, "%02x%02x%02x%02x", host.host[0], host.host[1], host.host[2],
                  host.host[3]);
    std::size_t max_datagram = 65536;
    if (auto v = platform::env_var("HALVORA_SHM_MAX_DATAGRAM")) {
        // Bounded so that the capacity below cannot overflow; 0 would make a useless ring.
        if (auto n = common::parse_usize(*v); n && *n > 0 && *n <= (std::size_t{1} << 30)) {
            max_datagram = *n;
        }
    }
    transport::PosixShmConfig c;
    c.link_dir = base + "/halvora-shm/" + key;
    c.max_datagram = max_datagram;
    // With the default 65536, 2 × 65536 + 4096 = 135168 is below 2097152, so the ring gets 2 MiB;
    // the first term wins only above 1046528 bytes.
    c.capacity = std::max<std::size_t>(2 * max_datagram + 4096, 2097152);
    // With no timeout a consumer's recv blocks until data arrives or close_receive wakes it.
    c.recv_timeout.reset();
    c.spin = transport::shm_reader_spin();
    return c;
}

bool same_host_pairing_enabled() {
    auto v = platform::env_var("HALVORA_SHM_PAIRING");
    // Only the exact string "0" turns pairing off; "00" or "false" leave it on.
    return !v || *v != "0";
}

// ---- the tracker -------------------------------------------------------------------------------

std::shared_ptr<transport::PosixShmTransport> SameHostTracker::open_owner(
    const transport::PosixShmConfig& config, const rtps::Guid& writer, const rtps::Guid& reader) {
    // Holding open_mu_ for the whole call makes a second caller for the same key wait, and then
    // find the finished entry.
    std::lock_guard open_lock(open_mu_);
    const Key key{writer, reader};
    {
        std::lock_guard lock(mu_);
        auto [it, fresh] = pairs_.try_emplace(key);
        // Under open_mu_ an existing entry is already Bound or Failed, and an entry made by
        // open_consumer for the same key counts too; a Failed pair is not retried until it is
        // removed.
        if (!fresh) return it->second.state == State::Bound ? it->second.ring : nullptr;
    }
    auto ring = transport::PosixShmTransport::open(writer.to_bytes(), reader.to_bytes(), config, false);
    std::lock_guard lock(mu_);
    auto it = pairs_.find(key);
    if (it == pairs_.end()) return nullptr;  // removed meanwhile: cannot happen under open_mu_
    if (!ring) {
        // The Failed state and its reason stay in the table, so later calls return nullptr at
        // once.
        it->second.state = State::Failed;
        it->second.reason = "shm: open_owner failed: " + ring.error().message;
        return nullptr;
    }
    it->second.state = State::Bound;
    it->second.ring = *ring;
    return *ring;
}

bool SameHostTracker::open_consumer(const transport::PosixShmConfig& config,
                                    const rtps::Guid& reader, const rtps::Guid& writer,
                                    Handler handler) {
    std::lock_guard open_lock(open_mu_);
    const Key key{writer, reader};
    {
        std::lock_guard lock(mu_);
        auto [it, fresh] = pairs_.try_emplace(key);
        if (!fresh) return it->second.state == State::Bound;
        it->second.consumer = true;
        // A refused pair is still recorded as Failed, so it is not tried again, and it takes no
        // consumer slot.
        if (consumers_ >= max_consumers_) {
            it->second.state = State::Failed;
            it->second.reason = "shm: consumer limit reached";
            return false;
        }
        // The slot is reserved before the slow open; fail gives it back.
        ++consumers_;
    }
    auto fail = [&](std::string reason) {
        std::lock_guard lock(mu_);
        --consumers_;
        if (auto it = pairs_.find(key); it != pairs_.end()) {
            it->second.state = State::Failed;
            it->second.reason = std::move(reason);
        }
        return false;
    };
    auto ring = transport::PosixShmTransport::open(writer.to_bytes(), reader.to_bytes(), config, true);
    if (!ring) return fail("shm: open_consumer failed: " + ring.error().message);
    std::shared_ptr<transport::PosixShmTransport> r = *ring;
    auto consumer = std::make_unique<Consumer>();
    // The thread holds its own reference to the ring, so the ring stays alive while the thread
    // runs, and it calls the handler with neither lock held; error kinds other than Io go round to
    // recv again.
    auto t = platform::NamedThread::spawn("hlvr-recv-shm-c", [r, handler = std::move(handler)] {
        while (true) {
            auto d = r->recv();
            if (d) {
                handler(d->data);
                continue;
            }
            // Closed by us, or the writer ended: what was left has been read.
            if (d.error().kind == transport::RecvError::Kind::Io) return;
        }
    });
    // When the spawn fails, the opened ring is released along with r, and the pair is recorded as
    // Failed.
    if (!t) return fail("shm: consumer thread spawn failed");
    consumer->thread = std::move(*t);
    // Only now may the writer stop sending this reader's network copy.
    r->mark_consumer_attached();
    std::lock_guard lock(mu_);
    // The entry is still present, because remove and remove_all also need open_mu_.
    Pair& p = pairs_[key];
    p.state = State::Bound;
    p.ring = std::move(r);
    p.reader = std::move(consumer);
    return true;
}

// Only consumer pairs have a thread: close_receive wakes a blocked recv, which then returns an Io
// error and ends the loop before the join.
void SameHostTracker::stop(Pair& p) {
    if (p.reader) {
        p.ring->close_receive();
        p.reader->thread.join();
    }
}

void SameHostTracker::remove(const rtps::Guid& writer, const rtps::Guid& reader) {
    std::lock_guard open_lock(open_mu_);
    // The pair is moved out and erased under mu_, then stopped with only open_mu_ held, so
    // snapshot and consumer_threads are not blocked by the join.
    std::optional<Pair> gone;
    {
        std::lock_guard lock(mu_);
        auto it = pairs_.find(Key{writer, reader});
        if (it == pairs_.end()) return;
        gone = std::move(it->second);
        pairs_.erase(it);
        // Only a pair with a running thread holds a counted slot; refused and failed consumer
        // pairs have already given theirs back.
        if (gone->reader) --consumers_;
    }
    stop(*gone);
}

void SameHostTracker::remove_all() {
    std::lock_guard open_lock(open_mu_);
    std::map<Key, Pair> all;
    {
        std::lock_guard lock(mu_);
        all.swap(pairs_);
        // Every counted slot belongs to a pair now in `all`, so the count restarts at zero.
        consumers_ = 0;
    }
    for (auto& [k, p] : all)
        stop(p);
}

// Each snapshot copies the ring pointer, so a caller holding one keeps that ring open after the
// pair is removed.
std::vector<SameHostTracker::Snapshot> SameHostTracker::snapshot() const {
    std::vector<Snapshot> out;
    std::lock_guard lock(mu_);
    for (const auto& [k, p] : pairs_)
        out.push_back(Snapshot{k.first, k.second, p.state, p.consumer, p.reason, p.ring});
    return out;
}

std::size_t SameHostTracker::consumer_threads() const {
    std::lock_guard lock(mu_);
    return consumers_;
}

}  // namespace halvora::dcps
