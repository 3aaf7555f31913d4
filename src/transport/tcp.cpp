/*
 * Carries datagrams as length-framed messages over TCP. After bind_v4 or bind_v6, start_accepting
 * runs one listener thread. That thread polls the listening socket, an eventfd that close_receive
 * writes to, and every accepted connection; it answers each peer's handshake, decodes frames, and
 * puts them on a bounded inbound queue that recv drains. The bytes buffered in partial frames
 * across all connections are summed in inflight_ and capped. Sending keeps a pool of outgoing
 * connections keyed by destination, each with its own mutex; it connects with a handshake and
 * exponential backoff, and writes each datagram as a frame header plus payload.
 */
#include "transport/tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/connect.hpp"
#include "telemetry/metrics.hpp"

namespace halvora::transport {
namespace {

using rtps::Locator;
using rtps::LocatorKind;
using Clock = std::chrono::steady_clock;

// At most 256 destinations keep a pooled connection; a new one beyond that evicts an entry (see
// peer_for).
constexpr std::size_t MAX_PEERS = 256;
// The reconnect delay starts at 50 ms and doubles per failure up to 5000 ms: 50, 100, 200, 400,
// 800, 1600, 3200, then 5000.
constexpr std::uint32_t FIRST_BACKOFF_MS = 50;
constexpr std::uint32_t MAX_BACKOFF_MS = 5000;
// One read per ready connection per poll round, so that one busy peer cannot starve another.
constexpr std::size_t READ_CHUNK = 64 * 1024;
// Caps the accepts per poll round, so that a burst of new connections cannot delay reading the
// existing ones.
constexpr int MAX_ACCEPTS_PER_ROUND = 16;

// Keeps errno and builds a message such as "tcp bind: " followed by its strerror text.
TcpTransportError os_failure(const char* what, int e) {
    return TcpTransportError{e, std::string(what) + ": " + std::strerror(e)};
}

// Options are best effort: a failing setsockopt is ignored.
void set_int(int fd, int level, int name, int value) {
    (void)::setsockopt(fd, level, name, &value, sizeof value);
}

// Splits milliseconds into seconds and microseconds: 1500 ms gives 1 s and 500000 µs.
void set_timeout(int fd, int name, std::chrono::milliseconds t) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    (void)::setsockopt(fd, SOL_SOCKET, name, &tv, sizeof tv);
}

// An IPv4 address goes into the last four bytes of the 16-byte locator address. Any family other
// than AF_INET is read as IPv6.
Locator locator_of(const sockaddr_storage& s) {
    Locator l;
    if (s.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&s);
        l.kind = LocatorKind::Tcpv4;
        l.port = ntohs(a->sin_port);
        std::memcpy(l.address.data() + 12, &a->sin_addr, 4);
    } else {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&s);
        l.kind = LocatorKind::Tcpv6;
        l.port = ntohs(a->sin6_port);
        std::memcpy(l.address.data(), &a->sin6_addr, 16);
    }
    return l;
}

// Reports the port actually bound, so binding port 0 yields the one the kernel chose. It returns 0
// when getsockname fails.
std::uint16_t bound_port(int fd) {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len) != 0) return 0;
    return static_cast<std::uint16_t>(locator_of(s).port);
}

// Writes all of `iov`, retrying partial writes; false on any failure, including the socket's
// send timeout. A frame cut half-way leaves the stream unusable, so the caller drops it.
bool write_all(int fd, iovec* iov, int count) {
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(count);
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Buffers fully covered by n are skipped, and the first partial one is advanced in place,
        // which changes the caller's array. With lengths 4 and 100 and n = 50, the first is done
        // and the second moves on by 46, leaving 54.
        auto left = static_cast<std::size_t>(n);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<std::uint8_t*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

// Reads exactly `out.size()` bytes before `deadline`.
bool read_exact(int fd, std::span<std::uint8_t> out, Clock::time_point deadline) {
    std::size_t got = 0;
    while (got < out.size()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The time left is truncated to whole milliseconds, so less than 1 ms counts as expired. A
        // peer that closes (recv returns 0) also fails the read.
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        const ssize_t n = ::recv(fd, out.data() + got, out.size() - got, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// The accepting side never writes after its response: anything readable on an outgoing
// connection means the peer closed or reset it.
bool peer_hung_up(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    // The zero timeout never blocks. Any returned event, error and hang-up flags included, counts
    // as a hang-up.
    return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

}  // namespace

// Adds the refused counter to the counters every transport keeps.
struct TcpMetrics : TransportCounters {
    std::shared_ptr<telemetry::Counter> refused;
};

namespace {

std::shared_ptr<const TcpMetrics> metrics_in(telemetry::Registry& r) {
    const telemetry::Labels tcp = telemetry::Labels{}.with("transport", "tcp");
    auto made = std::make_shared<TcpMetrics>();
    TcpMetrics& x = *made;
    // The shared transport counters come from the registry under the name "tcp"; refused gets the
    // label transport=tcp.
    static_cast<TransportCounters&>(x) = TransportCounters::in(r, "tcp");
    x.refused = r.counter("dds_transport_tcp_refused_total", tcp);
    r.set_help("dds_transport_tcp_refused_total",
               "Incoming TCP connections or frames refused: over capacity, bad handshake, "
               "oversize, stalled, cut off, over budget, or displaced from a full queue");
    return made;
}

std::shared_ptr<const TcpMetrics> metrics_for(const TcpLimits& limits) {
    // A registry given in the limits gets a fresh set of counters for each transport. Otherwise
    // every transport shares one set, built once in the default registry.
    if (limits.metrics) return metrics_in(*limits.metrics);
    static const std::shared_ptr<const TcpMetrics> process_wide =
        metrics_in(telemetry::DEFAULT_REGISTRY());
    return process_wide;
}

}  // namespace

// Atomic, so that stats can read them while the accept loop updates them.
struct TcpTransport::Counters {
    std::atomic<std::uint64_t> accepted{0}, over_capacity{0}, handshake_failed{0},
        frames_received{0}, frames_too_large{0}, stalled{0}, truncated{0}, inflight_exceeded{0},
        queue_dropped{0};
};

// mu is held for a whole send, so frames from concurrent senders to one destination never
// interleave on the stream. last_attempt and backoff_ms throttle reconnects.
struct TcpTransport::PeerConn {
    std::mutex mu;
    platform::UniqueFd fd;
    std::optional<Clock::time_point> last_attempt;
    std::uint32_t backoff_ms = 0;

    void grow_backoff() {
        backoff_ms = backoff_ms == 0 ? FIRST_BACKOFF_MS : std::min(backoff_ms * 2, MAX_BACKOFF_MS);
    }
    void drop_writer() {
        if (fd) ::shutdown(fd.get(), SHUT_RDWR);
        fd.reset();
    }
};

TcpTransport::TcpTransport(platform::UniqueFd listener, platform::UniqueFd wake, Locator local,
                           TcpLimits limits)
    : listener_(std::move(listener)),
      wake_(std::move(wake)),
      local_(local),
      limits_(limits),
      metrics_(metrics_for(limits_)),
      counters_(std::make_unique<Counters>()) {}

// Stops the accept thread, which uses this object, before the members go.
TcpTransport::~TcpTransport() { close_receive(); }

TcpTransport::BindResult TcpTransport::bind_any(const void* addr, unsigned len, bool v6,
                                                Locator local, TcpLimits limits) {
    // Non-blocking, so that the listener thread accepts what is pending and never waits in
    // accept itself.
    platform::UniqueFd fd(
        ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return unexpected(os_failure("tcp socket", errno));
    // Lets a restarted process bind the port while earlier connections on it are still in
    // TIME_WAIT.
    set_int(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
    if (::bind(fd.get(), static_cast<const sockaddr*>(addr), len) != 0) {
        return unexpected(os_failure("tcp bind", errno));
    }
    if (::listen(fd.get(), 128) != 0) return unexpected(os_failure("tcp listen", errno));
    // Polled first by the accept loop; any write to it ends the loop.
    platform::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return unexpected(os_failure("tcp eventfd", errno));
    local.port = bound_port(fd.get());
    return std::shared_ptr<TcpTransport>(
        new TcpTransport(std::move(fd), std::move(wake), local, limits));
}

TcpTransport::BindResult TcpTransport::bind_v4(std::array<std::uint8_t, 4> address,
                                               std::uint16_t port, TcpLimits limits) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    std::memcpy(&a.sin_addr, address.data(), 4);
    Locator l;
    l.kind = LocatorKind::Tcpv4;
    // The address goes into the last four bytes of the locator address, as in locator_of.
    std::memcpy(l.address.data() + 12, address.data(), 4);
    return bind_any(&a, sizeof a, false, l, limits);
}

TcpTransport::BindResult TcpTransport::bind_v6(std::array<std::uint8_t, 16> address,
                                               std::uint16_t port, TcpLimits limits) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    std::memcpy(&a.sin6_addr, address.data(), 16);
    Locator l;
    l.kind = LocatorKind::Tcpv6;
    l.address = address;
    return bind_any(&a, sizeof a, true, l, limits);
}

Result<void, TcpTransportError> TcpTransport::start_accepting() {
    // Serialised with close_receive, so no thread can be spawned after the close has joined. A
    // second call is a no-op, and a call after close fails with EBADF.
    std::lock_guard lock(accept_mu_);
    if (closed_.load()) return unexpected(TcpTransportError{EBADF, "tcp transport closed"});
    if (accept_thread_.joinable()) return {};
    auto t = platform::NamedThread::spawn("hlvr-tcp-accept", [this] { accept_loop(); });
    if (!t) return unexpected(os_failure("spawn hlvr-tcp-accept", t.error().value()));
    accept_thread_ = std::move(*t);
    return {};
}

void TcpTransport::close_receive() {
    {
        std::lock_guard lock(accept_mu_);
        // Only the first call proceeds. Writing 1 to the eventfd wakes the poll, so the join
        // returns; recv waiters are then woken to see closed_.
        if (closed_.exchange(true)) return;
        const std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
        accept_thread_.join();
    }
    std::lock_guard lock(inbound_.mu);
    inbound_.cv.notify_all();
}

TcpStats TcpTransport::stats() const {
    const Counters& c = *counters_;
    return TcpStats{c.accepted.load(),         c.over_capacity.load(), c.handshake_failed.load(),
                    c.frames_received.load(),  c.frames_too_large.load(), c.stalled.load(),
                    c.truncated.load(),        c.inflight_exceeded.load(),
                    c.queue_dropped.load()};
}

std::size_t TcpTransport::queued_bytes() const {
    std::lock_guard lock(inbound_.mu);
    return inbound_.bytes;
}

void TcpTransport::enqueue(ReceivedDatagram datagram) {
    const std::size_t size = datagram.data->size();
    std::size_t displaced = 0;
    {
        std::lock_guard lock(inbound_.mu);
        // The oldest data is sacrificed first: the reliability protocol repairs it, while the
        // newest is the most likely to still matter.
        while (!inbound_.queue.empty() && (inbound_.queue.size() >= limits_.queue_entries ||
                                           inbound_.bytes + size > limits_.queue_bytes)) {
            inbound_.bytes -= inbound_.queue.front().data->size();
            inbound_.queue.pop_front();
            ++displaced;
        }
        inbound_.bytes += size;
        inbound_.queue.push_back(std::move(datagram));
    }
    inbound_.cv.notify_one();
    if (displaced) {
        counters_->queue_dropped.fetch_add(displaced);
        // The refused metric counts each displaced datagram once.
        metrics_->refused->add(displaced);
    }
}

Result<ReceivedDatagram, RecvError> TcpTransport::recv() {
    std::unique_lock lock(inbound_.mu);
    const auto deadline = Clock::now() + limits_.recv_timeout;
    // The loop runs only while the queue is empty, so datagrams queued before a close are still
    // returned. A wake with the queue still empty waits again until the deadline.
    while (inbound_.queue.empty()) {
        if (closed_.load()) return unexpected(RecvError::io("tcp transport closed"));
        if (inbound_.cv.wait_until(lock, deadline) == std::cv_status::timeout &&
            inbound_.queue.empty()) {
            return unexpected(closed_.load() ? RecvError::io("tcp transport closed")
                                             : RecvError::timeout());
        }
    }
    ReceivedDatagram d = std::move(inbound_.queue.front());
    inbound_.queue.pop_front();
    inbound_.bytes -= d.data->size();
    return d;
}

// ---- the accepting side ------------------------------------------------------------------------

void TcpTransport::accept_loop() {
    // State of one accepted connection. hello gathers the handshake across reads. held is this
    // connection's share of inflight_.
    struct Conn {
        platform::UniqueFd fd;
        Locator peer;
        bool handshaken = false;
        std::array<std::uint8_t, TCP_HANDSHAKE_SIZE> hello{};
        std::size_t hello_fill = 0;
        Clock::time_point accepted;
        Clock::time_point last_progress;
        Clock::time_point frame_started;
        FrameDecoder decoder;
        std::size_t held = 0;  // what this connection contributes to inflight_
    };
    std::vector<std::unique_ptr<Conn>> conns;
    std::vector<std::uint8_t> scratch(READ_CHUNK);
    std::vector<pollfd> fds;
    const TcpMetrics& m = *metrics_;
    Counters& c = *counters_;

    // Applies the change in this connection's buffered bytes to the shared total: held growing
    // from 100 to 300 adds 300 and subtracts 100, a net +200.
    auto account = [&](Conn& conn) {
        const std::size_t now_held = conn.decoder.held();
        inflight_.fetch_add(now_held);
        inflight_.fetch_sub(conn.held);
        conn.held = now_held;
    };
    auto refuse = [&](std::atomic<std::uint64_t>& counter) {
        counter.fetch_add(1);
        m.refused->inc();
    };
    // Feeds bytes to a connection; false when it must be closed.
    auto consume = [&](Conn& conn, common::ByteView bytes, Clock::time_point now) -> bool {
        // used counts the handshake bytes taken from this chunk, so frame decoding starts after
        // them.
        std::size_t used = 0;
        // The frame clock restarts only when this chunk begins a new frame. A frame carried over
        // from an earlier read keeps its start time, so its whole-frame rate is measured.
        bool restart_frame_clock = !conn.decoder.mid_frame();
        if (!conn.handshaken) {
            const std::size_t n = std::min(TCP_HANDSHAKE_SIZE - conn.hello_fill, bytes.size());
            std::memcpy(conn.hello.data() + conn.hello_fill, bytes.data(), n);
            conn.hello_fill += n;
            used = n;
            if (conn.hello_fill < TCP_HANDSHAKE_SIZE) return true;
            // A hello with no answer is closed without a reply. One that is answered but not
            // accepted gets the reject response and is then closed.
            const HelloVerdict v = judge_hello(conn.hello);
            if (!v.answer) {
                refuse(c.handshake_failed);
                return false;
            }
            const auto response = encode_response(v.accept, RejectReason::VersionMismatch);
            // A fresh socket's send buffer is empty: 16 bytes go out at once or never.
            const ssize_t w = ::send(conn.fd.get(), response.data(), response.size(),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (!v.accept || w != static_cast<ssize_t>(response.size())) {
                refuse(c.handshake_failed);
                return false;
            }
            conn.handshaken = true;
        }
        while (true) {
            // Feeds until the decoder needs more bytes. Each completed frame is taken, accounted
            // and queued, and then the rest of the chunk is fed.
            const auto status = conn.decoder.feed(bytes, used);
            account(conn);
            if (status == FrameDecoder::Status::FrameTooLarge) {
                refuse(c.frames_too_large);
                return false;
            }
            // The total over all connections is checked, so the connection whose bytes push it
            // past inflight_bytes is the one closed.
            if (inflight_.load() > limits_.inflight_bytes) {
                refuse(c.inflight_exceeded);
                return false;
            }
            if (status == FrameDecoder::Status::NeedMore) {
                if (restart_frame_clock && conn.decoder.mid_frame()) conn.frame_started = now;
                return true;
            }
            restart_frame_clock = true;
            common::Bytes frame = conn.decoder.take_frame();
            account(conn);
            c.frames_received.fetch_add(1);
            m.packets_received->inc();
            m.bytes_received->add(frame.size());
            enqueue(ReceivedDatagram{conn.peer, common::share_bytes(std::move(frame))});
        }
    };
    auto close_conn = [&](std::size_t i) {
        // Releases the held bytes, then swaps the last connection into slot i. Replacing the old
        // Conn closes its descriptor.
        inflight_.fetch_sub(conns[i]->held);
        ::shutdown(conns[i]->fd.get(), SHUT_RDWR);
        conns[i] = std::move(conns.back());
        conns.pop_back();
        open_connections_.store(conns.size());
    };
    auto deadline_of = [&](const Conn& conn) {
        if (!conn.handshaken) return conn.accepted + limits_.handshake_budget;
        if (conn.decoder.mid_frame()) {
            // A frame must arrive at a minimum rate as a whole, not merely make some progress
            // now and then: a peer trickling a byte every few seconds would hold its slot
            // forever otherwise.
            const auto transfer = std::chrono::milliseconds(
                std::uint64_t{conn.decoder.announced()} * 1000 / limits_.min_frame_rate);
            return conn.frame_started + limits_.frame_stall + transfer;
        }
        // Between frames, a connection with no new bytes for idle is closed.
        return conn.last_progress + limits_.idle;
    };

    while (!closed_.load()) {
        fds.clear();
        fds.push_back(pollfd{wake_.get(), POLLIN, 0});
        fds.push_back(pollfd{listener_.get(), POLLIN, 0});
        // Poll waits for the earliest deadline, at most one second away. Rounding up keeps poll
        // from returning just before a deadline and spinning; deadlines already past give 0.
        auto next = Clock::now() + std::chrono::seconds(1);
        for (const auto& conn : conns) {
            fds.push_back(pollfd{conn->fd.get(), POLLIN, 0});
            next = std::min(next, deadline_of(*conn));
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
        const int r = ::poll(fds.data(), fds.size(),
                             static_cast<int>(std::max<std::int64_t>(0, wait.count())));
        // EINTR only repeats the round. Any other poll failure ends the loop, which then closes
        // every connection.
        if (r < 0 && errno != EINTR) break;
        if (fds[0].revents != 0 || closed_.load()) break;
        const auto now = Clock::now();

        // Walk the connections that were polled (new ones join the next round) from the back, so
        // that closing one (swap with the last) never skips another.
        for (std::size_t i = fds.size() - 2; i-- > 0;) {
            // i indexes conns; its poll entry is fds[i + 2], after the eventfd and the listener.
            Conn& conn = *conns[i];
            if (fds[i + 2].revents != 0) {
                const ssize_t n = ::recv(conn.fd.get(), scratch.data(), scratch.size(),
                                         MSG_DONTWAIT);
                // A read that would block skips this connection's deadline check for the round.
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (n <= 0) {
                    // End of stream at a frame boundary is a normal end.
                    if (!conn.handshaken) {
                        refuse(c.handshake_failed);
                    } else if (conn.decoder.mid_frame()) {
                        refuse(c.truncated);
                    }
                    close_conn(i);
                    continue;
                }
                // Any bytes move last_progress. It matters only to the idle deadline between
                // frames.
                conn.last_progress = now;
                if (!consume(conn,
                             common::ByteView(scratch.data(), static_cast<std::size_t>(n)),
                             now)) {
                    close_conn(i);
                    continue;
                }
            }
            // Checked for connections without events too, which is how silent ones are closed.
            if (now >= deadline_of(conn)) {
                refuse(conn.handshaken ? c.stalled : c.handshake_failed);
                close_conn(i);
            }
        }

        if (fds[1].revents != 0) {
            for (int k = 0; k < MAX_ACCEPTS_PER_ROUND; ++k) {
                sockaddr_storage from{};
                socklen_t len = sizeof from;
                platform::UniqueFd fd(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&from),
                                                &len, SOCK_CLOEXEC | SOCK_NONBLOCK));
                // An accept failure, including nothing pending on the non-blocking listener, ends
                // this round's accepts.
                if (!fd) break;
                if (conns.size() >= limits_.max_connections) {
                    // Over the limit, the connection gets one non-blocking reject; its descriptor
                    // closes when fd leaves scope on continue.
                    const auto reject = encode_response(false, RejectReason::ResourceLimit);
                    (void)::send(fd.get(), reject.data(), reject.size(),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
                    refuse(c.over_capacity);
                    continue;
                }
                set_int(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1);
                auto conn = std::make_unique<Conn>();
                conn->fd = std::move(fd);
                conn->peer = locator_of(from);
                // The handshake budget is measured from accepted.
                conn->accepted = conn->last_progress = Clock::now();
                conns.push_back(std::move(conn));
                c.accepted.fetch_add(1);
                open_connections_.store(conns.size());
            }
        }
    }
    while (!conns.empty())
        close_conn(conns.size() - 1);
}

// ---- the sending side --------------------------------------------------------------------------

std::shared_ptr<TcpTransport::PeerConn> TcpTransport::peer_for(const Locator& dest) {
    // Connections are keyed by address family (0 for IPv4, 1 for IPv6), address and port.
    const PeerKey key{dest.kind == LocatorKind::Tcpv4 ? 0 : 1, dest.address, dest.port};
    std::lock_guard lock(pool_mu_);
    auto it = pool_.find(key);
    if (it != pool_.end()) return it->second;
    // The entry at pool_.begin() is evicted. A send already holding that PeerConn keeps it alive
    // through its shared_ptr.
    if (pool_.size() >= MAX_PEERS) pool_.erase(pool_.begin());
    auto peer = std::make_shared<PeerConn>();
    pool_.emplace(key, peer);
    return peer;
}

bool TcpTransport::connect_peer(PeerConn& peer, const Locator& dest) {
    const auto now = Clock::now();
    // There is no throttle while backoff_ms is zero (a fresh peer, or after a success). Otherwise
    // a reconnect waits backoff_ms after the last attempt, for example 200 ms after three
    // failures.
    if (peer.backoff_ms > 0 && peer.last_attempt &&
        now - *peer.last_attempt < std::chrono::milliseconds(peer.backoff_ms)) {
        return false;  // reconnect throttled by backoff
    }
    // Recorded before trying, so a failure's backoff counts from this attempt.
    peer.last_attempt = now;
    sockaddr_storage storage{};
    socklen_t len = 0;
    if (dest.kind == LocatorKind::Tcpv4) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(dest.port));
        std::memcpy(&a.sin_addr, dest.address.data() + 12, 4);
        std::memcpy(&storage, &a, sizeof a);
        len = sizeof a;
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<std::uint16_t>(dest.port));
        std::memcpy(&a.sin6_addr, dest.address.data(), 16);
        std::memcpy(&storage, &a, sizeof a);
        len = sizeof a;
    }
    auto fd = platform::connect_addr(&storage, len, limits_.connect_timeout);
    if (!fd) {
        peer.grow_backoff();
        return false;
    }
    set_int(fd->get(), IPPROTO_TCP, TCP_NODELAY, 1);
    // Bounds each write, so that write_all gives up instead of blocking on a stalled peer.
    set_timeout(fd->get(), SO_SNDTIMEO, limits_.send_timeout);
    auto hello = encode_hello();
    iovec iov{hello.data(), hello.size()};
    std::array<std::uint8_t, TCP_HANDSHAKE_SIZE> response{};
    // A true result from judge_response counts as a refusal. A failed write, read or refusal each
    // shuts the socket and grows the backoff.
    if (!write_all(fd->get(), &iov, 1) ||
        !read_exact(fd->get(), response, Clock::now() + limits_.response_timeout) ||
        judge_response(response)) {
        ::shutdown(fd->get(), SHUT_RDWR);
        peer.grow_backoff();
        return false;
    }
    peer.fd = std::move(*fd);
    peer.backoff_ms = 0;
    return true;
}

Result<void, SendError> TcpTransport::send(const Locator& dest, common::ByteView bytes) {
    if (dest.kind != LocatorKind::Tcpv4 && dest.kind != LocatorKind::Tcpv6) {
        return unexpected(SendError::unsupported());
    }
    // The locator port is wider than 16 bits, so larger values are refused before the cast below.
    if (dest.port > 65535) return unexpected(SendError::io("tcp locator port > u16::MAX"));
    // Our own oversize datagram says nothing about the connection: refuse it alone.
    if (bytes.size() > TCP_MAX_FRAME) {
        // The reported size is clamped to 4294967295.
        return unexpected(SendError::too_large(
            std::min<std::size_t>(bytes.size(), 4294967295u), TCP_MAX_FRAME));
    }
    const TcpMetrics& m = *metrics_;
    auto peer = peer_for(dest);
    std::lock_guard lock(peer->mu);
    // A pooled connection the peer has closed is dropped first, so this send reconnects instead of
    // writing into a dead stream.
    if (peer->fd && peer_hung_up(peer->fd.get())) peer->drop_writer();
    if (!peer->fd && !connect_peer(*peer, dest)) {
        m.send_errors->inc();
        return unexpected(SendError::io("tcp write failed"));
    }
    auto header = encode_frame_header(static_cast<std::uint32_t>(bytes.size()));
    iovec iov[2] = {{header.data(), header.size()},
                    {const_cast<std::uint8_t*>(bytes.data()), bytes.size()}};
    // Header and payload go out in one gather write; an empty payload sends the header alone.
    if (!write_all(peer->fd.get(), iov, bytes.empty() ? 1 : 2)) {
        peer->drop_writer();
        peer->grow_backoff();
        // Stamping the attempt makes the next send wait out the grown backoff before reconnecting,
        // 50 ms after a first failure.
        peer->last_attempt = Clock::now();
        m.send_errors->inc();
        return unexpected(SendError::io("tcp write failed"));
    }
    m.packets_sent->inc();
    m.bytes_sent->add(bytes.size());
    return {};
}

}  // namespace halvora::transport
