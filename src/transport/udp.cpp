/*
 * UDP implementation of Transport on Linux sockets. The bind factories create and configure one
 * socket, then construct a UdpTransport that owns it. The transport also owns a fixed batch of
 * recvmmsg headers pointing into one scratch area, and optionally a cache of sockets connected to
 * single destinations. recv hands out one datagram per call and refills the whole batch only when
 * it is used up. send tries the cache under a shared lock; on a miss it opens and connects a fresh
 * socket and inserts it under an exclusive lock. Settings come from environment variables through
 * from_env, and counters go to the caller's registry or to one process-wide set.
 */
#include "transport/udp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "common/parse.hpp"
#include "platform/env.hpp"
#include "telemetry/metrics.hpp"

namespace halvora::transport {
namespace {

using rtps::Locator;
using rtps::LocatorKind;

// Datagrams above this are refused on send; received ones that long are dropped.
constexpr std::size_t RECV_BUFFER = 65535;

// Keeps the errno value next to the text so that callers can branch on it, as bind_multicast_v4's
// retry does. The code is passed in rather than read here so that it can be captured before any
// later call changes errno.
UdpTransportError os_failure(const char* what, int e) {
    return UdpTransportError{e, std::string(what) + ": " + std::strerror(e)};
}

// Has three outcomes. Unset or unparsable text gives the fallback. "0" gives nullopt, meaning no
// setsockopt at all, so the system default stays. Any other number is used as is. E.g. with
// HALVORA_UDP_RCVBUF unset, rcvbuf becomes 1048576.
std::optional<std::size_t> size_setting(const char* name, std::size_t fallback) {
    auto text = platform::env_var(name);
    if (!text) return fallback;
    auto v = common::parse_usize(*text);
    if (!v) return fallback;
    if (*v == 0) return std::nullopt;  // 0: leave the system default
    return *v;
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
    if (text.empty() || text.size() > 15) return std::nullopt;
    const std::string s(text);
    in_addr a{};
    if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
    std::array<std::uint8_t, 4> out{};
    std::memcpy(out.data(), &a, 4);
    return out;
}

// The address bytes are already in network order and are copied as they are; only the port goes
// through htons.
sockaddr_in v4_addr(std::array<std::uint8_t, 4> address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    std::memcpy(&a.sin_addr, address.data(), 4);
    return a;
}

// Failures are ignored, so every option set through this is best effort and never fails a bind.
void set_int(int fd, int level, int name, int value) {
    (void)::setsockopt(fd, level, name, &value, sizeof value);
}

// The port actually bound.
std::uint16_t bound_port(int fd) {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    // A bind to port 0 lets the kernel pick a port; reading it back lets the locator report the
    // real one. 0 comes back when getsockname fails or the family is neither IPv4 nor IPv6.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len) != 0) return 0;
    if (s.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
    if (s.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
    return 0;
}

Locator locator_v4(std::array<std::uint8_t, 4> address, std::uint16_t port) {
    return Locator::udpv4(address, port);
}

Locator locator_v6(const std::array<std::uint8_t, 16>& address, std::uint16_t port) {
    Locator l;
    l.kind = LocatorKind::UdpV6;
    l.port = port;
    l.address = address;
    return l;
}

// Every family other than AF_INET is read as a sockaddr_in6.
Locator locator_of(const sockaddr_storage& s) {
    if (s.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&s);
        std::array<std::uint8_t, 4> ip{};
        std::memcpy(ip.data(), &a->sin_addr, 4);
        return locator_v4(ip, ntohs(a->sin_port));
    }
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&s);
    std::array<std::uint8_t, 16> ip{};
    std::memcpy(ip.data(), &a->sin6_addr, 16);
    return locator_v6(ip, ntohs(a->sin6_port));
}

}  // namespace

// Extends the common counters with connected-cache hits, misses and evictions, and with received
// datagrams dropped as too long.
struct UdpMetrics : TransportCounters {
    std::shared_ptr<telemetry::Counter> cache_hits;
    std::shared_ptr<telemetry::Counter> cache_misses;
    std::shared_ptr<telemetry::Counter> cache_evictions;
    std::shared_ptr<telemetry::Counter> truncated;
};

namespace {

// The common counters are assigned into the base part first, then the UDP-only counters are added
// with the same transport="udp" label.
std::shared_ptr<const UdpMetrics> metrics_in(telemetry::Registry& r) {
    const telemetry::Labels udp = telemetry::Labels{}.with("transport", "udp");
    auto made = std::make_shared<UdpMetrics>();
    UdpMetrics& x = *made;
    static_cast<TransportCounters&>(x) = TransportCounters::in(r, "udp");
    x.cache_hits = r.counter("dds_transport_udp_connected_cache_hits_total", udp);
    x.cache_misses = r.counter("dds_transport_udp_connected_cache_misses_total", udp);
    x.cache_evictions = r.counter("dds_transport_udp_connected_cache_evictions_total", udp);
    x.truncated = r.counter("dds_transport_udp_truncated_datagrams_total", udp);
    r.set_help("dds_transport_udp_truncated_datagrams_total",
               "Received UDP datagrams longer than 65535 bytes, dropped");
    return made;
}

// With a registry in the config, each transport registers its counters there. Without one, a
// function-local static builds one set in the default registry on first use, and every such
// transport shares it.
std::shared_ptr<const UdpMetrics> metrics_for(const UdpTransportConfig& config) {
    if (config.metrics) return metrics_in(*config.metrics);
    static const std::shared_ptr<const UdpMetrics> process_wide =
        metrics_in(telemetry::DEFAULT_REGISTRY());
    return process_wide;
}

}  // namespace

// Only exactly "0" disables the cache, and only exactly "1" enables SO_DONTROUTE. A cache maximum
// is taken only if it parses. HALVORA_INTERFACE counts only as a valid IPv4 address with some
// non-zero byte; otherwise interface_v4 keeps its default.
UdpTransportConfig UdpTransportConfig::from_env() {
    UdpTransportConfig c;
    if (auto v = platform::env_var("HALVORA_UDP_CACHE_ENABLE"); v && *v == "0") {
        c.cache_enabled = false;
    }
    if (auto v = platform::env_var("HALVORA_UDP_CACHE_MAX")) {
        if (auto n = common::parse_usize(*v)) c.cache_max = *n;
    }
    c.cache_sndbuf = size_setting("HALVORA_UDP_CACHE_SNDBUF", 262144);
    c.rcvbuf = size_setting("HALVORA_UDP_RCVBUF", 1048576);
    if (auto v = platform::env_var("HALVORA_UDP_DONTROUTE"); v && *v == "1") c.dontroute = true;
    if (auto v = platform::env_var("HALVORA_INTERFACE")) {
        if (auto ip = parse_ipv4(*v); ip && *ip != std::array<std::uint8_t, 4>{}) {
            c.interface_v4 = ip;
        }
    }
    return c;
}

// -1 marks a missing key. The descriptor stays owned by the cache, so a caller must keep the cache
// lock while using it; send holds the shared lock for this.
int ConnectedSocketCache::find(const Key& key) const {
    auto it = sockets_.find(key);
    return it == sockets_.end() ? -1 : it->second.get();
}

// An existing key has its socket replaced, keeps its place in order_, and returns false. A new key
// first evicts the oldest inserted key when the map is full; find never touches order_, so
// eviction follows insertion order, not use. E.g. with maximum 2 holding A and B, inserting C
// erases A and returns true. With maximum 0, the first insert finds order_ empty and grows the map
// to 1; each later insert evicts, so it stays at 1.
bool ConnectedSocketCache::insert(const Key& key, platform::UniqueFd socket) {
    if (auto it = sockets_.find(key); it != sockets_.end()) {
        it->second = std::move(socket);
        return false;
    }
    bool evicted = false;
    if (sockets_.size() >= maximum_ && !order_.empty()) {
        sockets_.erase(order_.front());
        order_.pop_front();
        evicted = true;
    }
    sockets_.emplace(key, std::move(socket));
    order_.push_back(key);
    return evicted;
}

// The message headers of one recvmmsg call, pointing into the scratch area.
struct UdpTransport::Batch {
    // The headers point at iov and from, and iov points into the scratch area. Behind a unique_ptr
    // these addresses stay put wherever the transport object lives.
    std::array<mmsghdr, RECV_BATCH> headers{};
    std::array<iovec, RECV_BATCH> iov{};
    std::array<sockaddr_storage, RECV_BATCH> from{};
};

UdpTransport::~UdpTransport() = default;

// The scratch area holds RECV_BATCH slots of RECV_BUFFER bytes; slot i starts at i * RECV_BUFFER,
// e.g. slot 2 at byte 131070. Without the cache enabled, cache_ stays null and send goes through
// the bound socket with sendto.
UdpTransport::UdpTransport(platform::UniqueFd socket, Locator local,
                           const UdpTransportConfig& config)
    : socket_(std::move(socket)),
      local_(local),
      interface_v4_(config.interface_v4),
      metrics_(metrics_for(config)),
      batch_(std::make_unique<Batch>()),
      scratch_(new std::uint8_t[RECV_BUFFER * RECV_BATCH]) {
    // Each slot's buffer and address never change; recv resets only what the kernel writes.
    for (std::size_t i = 0; i < RECV_BATCH; ++i) {
        // Each slot's iov length is RECV_BUFFER. A longer datagram is therefore cut and flagged by
        // the kernel instead of spilling into the next slot.
        batch_->iov[i] = iovec{scratch_.get() + i * RECV_BUFFER, RECV_BUFFER};
        msghdr& h = batch_->headers[i].msg_hdr;
        h.msg_name = &batch_->from[i];
        h.msg_iov = &batch_->iov[i];
        h.msg_iovlen = 1;
    }
    if (config.cache_enabled) {
        cache_ = std::make_unique<ConnectedSocketCache>(config.cache_max, config.cache_sndbuf);
    }
}

namespace {

// Reads the environment on every call, then attaches the caller's registry. A null registry makes
// metrics_for fall back to the process-wide counters.
UdpTransportConfig env_config(std::shared_ptr<telemetry::Registry> metrics) {
    UdpTransportConfig config = UdpTransportConfig::from_env();
    config.metrics = std::move(metrics);
    return config;
}

}  // namespace

UdpTransport::BindResult UdpTransport::bind_v4(std::array<std::uint8_t, 4> address,
                                               std::uint16_t port,
                                               std::shared_ptr<telemetry::Registry> metrics) {
    return bind_v4_with_config(address, port, env_config(std::move(metrics)));
}

// The socket is bound before any option is set. Options set after that use set_int and cannot fail
// the call. rcvbuf is clamped to INT32_MAX because setsockopt takes an int. The locator pairs the
// requested address with the port actually bound, so a request for port 0 reports the kernel's
// pick.
UdpTransport::BindResult UdpTransport::bind_v4_with_config(std::array<std::uint8_t, 4> address,
                                                           std::uint16_t port,
                                                           const UdpTransportConfig& config) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return unexpected(os_failure("udp socket", errno));
    const sockaddr_in a = v4_addr(address, port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        return unexpected(os_failure("udp bind", errno));
    }
    set_int(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, 1);
    if (config.rcvbuf) {
        set_int(fd.get(), SOL_SOCKET, SO_RCVBUF,
                static_cast<int>(std::min<std::size_t>(*config.rcvbuf, INT32_MAX)));
    }
    if (config.dontroute) set_int(fd.get(), SOL_SOCKET, SO_DONTROUTE, 1);
    if (config.interface_v4) {
        in_addr ifa{};
        std::memcpy(&ifa, config.interface_v4->data(), 4);
        (void)::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
    }
    const std::uint16_t bound = bound_port(fd.get());
    return std::shared_ptr<UdpTransport>(
        new UdpTransport(std::move(fd), locator_v4(address, bound), config));
}

// No multicast interface is set here. interface_v4 is also cleared in the copy handed to the
// constructor, so sockets created for the cache are never bound to an IPv4 interface address.
UdpTransport::BindResult UdpTransport::bind_v6_with_config(std::array<std::uint8_t, 16> address,
                                                           std::uint16_t port,
                                                           const UdpTransportConfig& config) {
    platform::UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return unexpected(os_failure("udp socket", errno));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    std::memcpy(&a.sin6_addr, address.data(), 16);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        return unexpected(os_failure("udp bind", errno));
    }
    set_int(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
    if (config.rcvbuf) {
        set_int(fd.get(), SOL_SOCKET, SO_RCVBUF,
                static_cast<int>(std::min<std::size_t>(*config.rcvbuf, INT32_MAX)));
    }
    if (config.dontroute) set_int(fd.get(), SOL_SOCKET, SO_DONTROUTE, 1);
    const std::uint16_t bound = bound_port(fd.get());
    UdpTransportConfig v6 = config;
    v6.interface_v4.reset();
    return std::shared_ptr<UdpTransport>(
        new UdpTransport(std::move(fd), locator_v6(address, bound), v6));
}

// SO_REUSEADDR and SO_REUSEPORT are set before bind so that other sockets can share the port.
// Unlike bind_v4_with_config, this applies no receive buffer, SO_DONTROUTE or interface option to
// the socket. The environment config only reaches the constructor.
UdpTransport::BindResult UdpTransport::bind_v4_reuse(std::array<std::uint8_t, 4> address,
                                                     std::uint16_t port,
                                                     std::shared_ptr<telemetry::Registry> metrics) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return unexpected(os_failure("udp socket", errno));
    const int one = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        return unexpected(os_failure("udp reuse", errno));
    }
    const sockaddr_in a = v4_addr(address, port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        return unexpected(os_failure("udp bind", errno));
    }
    const std::uint16_t bound = bound_port(fd.get());
    return std::shared_ptr<UdpTransport>(new UdpTransport(std::move(fd), locator_v4(address, bound),
                                                          env_config(std::move(metrics))));
}

// Binds the any-address on the port so that datagrams sent to the group arrive, then joins the
// group on the given interface. The locator reports the group address with the bound port. After
// the first attempt, up to three retries follow, after 100, 300 and 700 ms, but only while the
// error is EADDRINUSE or EADDRNOTAVAIL. At worst that is four attempts and about 1.1 s of
// sleeping; other errors return at once.
UdpTransport::BindResult UdpTransport::bind_multicast_v4(
    std::array<std::uint8_t, 4> group, std::uint16_t port,
    std::array<std::uint8_t, 4> interface_addr, std::shared_ptr<telemetry::Registry> metrics) {
    auto attempt = [&]() -> BindResult {
        platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!fd) return unexpected(os_failure("udp socket", errno));
        const int one = 1;
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
            ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one) != 0) {
            return unexpected(os_failure("udp multicast options", errno));
        }
        const sockaddr_in a = v4_addr({0, 0, 0, 0}, port);
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            return unexpected(os_failure("udp bind", errno));
        }
        ip_mreq mreq{};
        std::memcpy(&mreq.imr_multiaddr, group.data(), 4);
        std::memcpy(&mreq.imr_interface, interface_addr.data(), 4);
        if (::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
            return unexpected(os_failure("udp join multicast group", errno));
        }
        // The environment is read again on every attempt. Only the receive buffer is applied here;
        // the rest goes to the constructor.
        const UdpTransportConfig config = env_config(metrics);
        if (config.rcvbuf) {
            set_int(fd.get(), SOL_SOCKET, SO_RCVBUF,
                    static_cast<int>(std::min<std::size_t>(*config.rcvbuf, INT32_MAX)));
        }
        return std::shared_ptr<UdpTransport>(
            new UdpTransport(std::move(fd), locator_v4(group, bound_port(fd.get())), config));
    };
    const std::chrono::milliseconds backoff[] = {std::chrono::milliseconds(100),
                                                 std::chrono::milliseconds(300),
                                                 std::chrono::milliseconds(700)};
    BindResult r = attempt();
    for (auto wait : backoff) {
        // Stops on success or on any error that retrying cannot cure.
        if (r || (r.error().os_error != EADDRINUSE && r.error().os_error != EADDRNOTAVAIL)) break;
        std::this_thread::sleep_for(wait);
        r = attempt();
    }
    return r;
}

// nullopt leaves tv at zero, which SO_RCVTIMEO reads as waiting without limit. An explicit zero
// duration is therefore refused with EINVAL. A timeout below one microsecond rounds up to 1 µs.
// E.g. 1.5 s gives 1500000 µs, so tv_sec is 1 and tv_usec is 500000.
Result<void, UdpTransportError> UdpTransport::with_timeout(
    UdpTransport& transport, std::optional<std::chrono::nanoseconds> timeout) {
    timeval tv{};
    if (timeout) {
        if (timeout->count() == 0) {
            return unexpected(UdpTransportError{EINVAL, "cannot set a 0 duration timeout"});
        }
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(*timeout).count();
        if (us == 0) us = 1;
        tv.tv_sec = static_cast<time_t>(us / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    }
    // If this fails, errno is saved before the socket is reset. The reset leaves the transport
    // without a socket from then on.
    if (::setsockopt(transport.socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        const int e = errno;
        transport.socket_.reset();
        return unexpected(os_failure("udp set receive timeout", e));
    }
    return {};
}

// Sends through the bound socket with the destination given on each call. MSG_NOSIGNAL keeps a
// failed send from raising SIGPIPE. Only errors are counted here; success is counted by the
// caller.
Result<void, SendError> UdpTransport::send_uncached(const void* addr, unsigned len,
                                                    common::ByteView bytes) {
    const ssize_t n = ::sendto(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                               static_cast<const sockaddr*>(addr), len);
    if (n < 0) {
        metrics_->send_errors->inc();
        return unexpected(SendError::io("udp send_to (cache disabled) failed"));
    }
    return {};
}

// Non-UDP locators and ports above 65535 are refused before the size check. An IPv4 destination is
// taken from bytes 12 to 15 of the 16-byte locator address. Family, address and port together form
// the cache key.
Result<void, SendError> UdpTransport::send(const Locator& dest, common::ByteView bytes) {
    if (dest.port > 65535 || (dest.kind != LocatorKind::UdpV4 && dest.kind != LocatorKind::UdpV6)) {
        return unexpected(SendError::unsupported());
    }
    if (bytes.size() > UDP_MAX_PAYLOAD) {
        return unexpected(SendError::too_large(bytes.size(), UDP_MAX_PAYLOAD));
    }
    const UdpMetrics& m = *metrics_;
    sockaddr_storage storage{};
    socklen_t len = 0;
    ConnectedSocketCache::Key key;
    key.port = static_cast<std::uint16_t>(dest.port);
    if (dest.kind == LocatorKind::UdpV4) {
        std::array<std::uint8_t, 4> ip{};
        std::memcpy(ip.data(), dest.address.data() + 12, 4);
        const sockaddr_in a = v4_addr(ip, key.port);
        std::memcpy(&storage, &a, sizeof a);
        len = sizeof a;
        key.family = AF_INET;
        std::memcpy(key.address.data(), ip.data(), 4);
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(key.port);
        std::memcpy(&a.sin6_addr, dest.address.data(), 16);
        std::memcpy(&storage, &a, sizeof a);
        len = sizeof a;
        key.family = AF_INET6;
        key.address = dest.address;
    }

    // With the cache disabled, the packet and byte counters rise only after a successful sendto.
    if (!cache_) {
        auto r = send_uncached(&storage, len, bytes);
        if (r) {
            m.packets_sent->inc();
            m.bytes_sent->add(bytes.size());
        }
        return r;
    }

    {
        // The shared lock lets many threads send through cached sockets at once. It also keeps an
        // insert, which takes the exclusive lock, from replacing or evicting this descriptor while
        // the send is using it.
        std::shared_lock lock(cache_mutex_);
        const int fd = cache_->find(key);
        if (fd >= 0) {
            m.cache_hits->inc();
            if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
                m.send_errors->inc();
                return unexpected(SendError::io("udp send (connected) failed"));
            }
            m.packets_sent->inc();
            m.bytes_sent->add(bytes.size());
            return {};
        }
    }
    // The fresh socket is set up, connected and used outside any lock. Two threads that miss on
    // the same key both build a socket; the later insert replaces the earlier one. A failure
    // before the insert leaves nothing cached, so the next send to that destination misses again.
    m.cache_misses->inc();
    platform::UniqueFd fresh(::socket(key.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fresh) return unexpected(SendError::io("udp connect-cache bind failed"));
    // Cached sockets leave from the configured interface, like the bound socket does.
    if (key.family == AF_INET && interface_v4_) {
        const sockaddr_in local = v4_addr(*interface_v4_, 0);
        if (::bind(fresh.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            return unexpected(SendError::io("udp connect-cache bind failed"));
        }
        in_addr ifa{};
        std::memcpy(&ifa, interface_v4_->data(), 4);
        (void)::setsockopt(fresh.get(), IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
    }
    // Multicast loopback is enabled, as on the bound socket, so group traffic sent from here also
    // reaches listeners on this host.
    set_int(fresh.get(), key.family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6,
            key.family == AF_INET ? IP_MULTICAST_LOOP : IPV6_MULTICAST_LOOP, 1);
    if (cache_->send_buffer()) {
        set_int(fresh.get(), SOL_SOCKET, SO_SNDBUF,
                static_cast<int>(std::min<std::size_t>(*cache_->send_buffer(), INT32_MAX)));
    }
    // connect fixes the destination, so every later hit uses a plain send without an address.
    if (::connect(fresh.get(), reinterpret_cast<const sockaddr*>(&storage), len) != 0) {
        return unexpected(SendError::io("udp connect failed"));
    }
    if (::send(fresh.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
        m.send_errors->inc();
        return unexpected(SendError::io("udp send (connect-cache miss) failed"));
    }
    m.packets_sent->inc();
    m.bytes_sent->add(bytes.size());
    // The exclusive lock is held only for the insert; an eviction there is counted.
    std::unique_lock lock(cache_mutex_);
    if (cache_->insert(key, std::move(fresh))) m.cache_evictions->inc();
    return {};
}

// The flag is set before the shutdown. A recv woken by the shutdown then sees closed_ and reports
// the transport closed instead of returning data.
void UdpTransport::close_receive() {
    closed_.store(true);
    // On Linux this wakes a blocked recvfrom even on an unconnected UDP socket.
    (void)::shutdown(socket_.get(), SHUT_RD);
}

// Hands out one datagram per call from the current batch, and calls recvmmsg only once next_
// reaches count_. E.g. if recvmmsg returns 3, the next three calls return slots 0, 1 and 2, and
// the fourth receives again. next_, count_ and the batch carry no lock, which fits the single
// receive thread per transport.
Result<ReceivedDatagram, RecvError> UdpTransport::recv() {
    if (closed_.load(std::memory_order_relaxed)) {
        return unexpected(RecvError::io("udp transport closed"));
    }
    Batch& b = *batch_;
    if (next_ == count_) {
        count_ = next_ = 0;
        // The kernel overwrites each msg_namelen with the sender's address length, so each batch
        // starts again from the full size.
        for (mmsghdr& h : b.headers)
            h.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        // MSG_WAITFORONE: waits (up to the receive timeout) for the first datagram only, then
        // takes what is already there. MSG_TRUNC makes the kernel report a longer datagram's
        // real length, so a cut datagram is recognised and dropped instead of being parsed as
        // if it were whole.
        const int n = ::recvmmsg(socket_.get(), b.headers.data(), RECV_BATCH,
                                 MSG_WAITFORONE | MSG_TRUNC, nullptr);
        if (n < 0) {
            // A receive-timeout expiry (EAGAIN) and an interrupted call both read as Timeout, so
            // the receive loop simply calls again.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT || errno == EINTR) {
                return unexpected(RecvError::timeout());
            }
            return unexpected(RecvError::io("udp recv_from failed"));
        }
        // A close that happened during the wait discards whatever the batch received.
        if (closed_.load(std::memory_order_relaxed)) {
            return unexpected(RecvError::io("udp transport closed"));
        }
        count_ = static_cast<std::size_t>(n);
        // A batch of zero datagrams also reads as a timeout.
        if (count_ == 0) return unexpected(RecvError::timeout());
    }
    // next_ advances before the checks, so a dropped datagram is skipped and the next call moves
    // on to the following slot.
    const std::size_t i = next_++;
    const std::size_t size = b.headers[i].msg_len;
    // With MSG_TRUNC, msg_len holds the datagram's real length. E.g. a 70000-byte datagram reports
    // 70000, which exceeds 65535, so it is counted as truncated and returned as an Io error
    // instead of being parsed.
    if (size > RECV_BUFFER || (b.headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
        metrics_->truncated->inc();
        return unexpected(RecvError::io("udp datagram truncated"));
    }
    metrics_->packets_received->inc();
    metrics_->bytes_received->add(size);
    // The bytes are copied out because the slot is overwritten by the next recvmmsg. The source
    // comes from the address the kernel wrote for this slot.
    const std::uint8_t* data = scratch_.get() + i * RECV_BUFFER;
    return ReceivedDatagram{locator_of(b.from[i]),
                            std::make_shared<common::Bytes>(data, data + size)};
}

}  // namespace halvora::transport
