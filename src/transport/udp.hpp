#pragma once
// UDP: the bound socket receives; sends go through a small cache of sockets connected to their
// destination (no route lookup and no address copy per datagram on hot unicast paths), or
// through the bound socket when the cache is off.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/result.hpp"
#include "platform/fd.hpp"
#include "telemetry/metrics.hpp"
#include "transport/transport.hpp"

namespace halvora::transport {

// Largest UDP payload over IPv4.
inline constexpr std::size_t UDP_MAX_PAYLOAD = 65507;

struct UdpTransportConfig {
    bool cache_enabled = true;
    std::size_t cache_max = 16;
    std::optional<std::size_t> cache_sndbuf = 262144;
    std::optional<std::size_t> rcvbuf = 1048576;
    bool dontroute = false;
    // Local interface (IPv4, network byte order as 4 bytes) that cached send sockets bind to and
    // send multicast from; unset: the system's choice.
    std::optional<std::array<std::uint8_t, 4>> interface_v4;
    // The registry the transport counts in: a runtime passes its own; none counts in the
    // process-wide one.
    std::shared_ptr<telemetry::Registry> metrics;

    // HALVORA_UDP_CACHE_ENABLE ("0" turns it off), HALVORA_UDP_CACHE_MAX,
    // HALVORA_UDP_CACHE_SNDBUF and HALVORA_UDP_RCVBUF (0: the system default),
    // HALVORA_UDP_DONTROUTE ("1" turns it on), HALVORA_INTERFACE.
    static UdpTransportConfig from_env();
};

// The counters of one registry (defined in udp.cpp).
struct UdpMetrics;

struct UdpTransportError {
    int os_error = 0;
    std::string message;
};

// Sockets connected to their destination, evicted strictly in first-insertion order.
class ConnectedSocketCache {
  public:
    struct Key {
        int family = 0;
        std::array<std::uint8_t, 16> address{};
        std::uint16_t port = 0;
        std::uint32_t flow_scope = 0;  // IPv6 flow label and scope id
        friend auto operator<=>(const Key&, const Key&) = default;
    };

    ConnectedSocketCache(std::size_t maximum, std::optional<std::size_t> send_buffer)
        : maximum_(maximum == 0 ? 1 : maximum), send_buffer_(send_buffer) {}

    // Returns the connected socket for `key`, or -1.
    int find(const Key& key) const;
    // Adds (or replaces) the socket for `key`; returns whether an older entry was evicted.
    bool insert(const Key& key, platform::UniqueFd socket);
    std::size_t size() const { return sockets_.size(); }
    std::optional<std::size_t> send_buffer() const { return send_buffer_; }

  private:
    std::size_t maximum_;
    std::optional<std::size_t> send_buffer_;
    std::map<Key, platform::UniqueFd> sockets_;
    std::deque<Key> order_;
};

class UdpTransport final : public Transport {
  public:
    using BindResult = Result<std::shared_ptr<UdpTransport>, UdpTransportError>;
    ~UdpTransport() override;

    // `address` is 4 bytes (IPv4) or 16 (IPv6), network order; port 0 picks an ephemeral one.
    // The binders without a config take the environment's (UdpTransportConfig::from_env) and
    // count in `metrics` (none: the process-wide registry).
    [[nodiscard]] static BindResult bind_v4(std::array<std::uint8_t, 4> address, std::uint16_t port,
                                            std::shared_ptr<telemetry::Registry> metrics = nullptr);
    [[nodiscard]] static BindResult bind_v4_with_config(std::array<std::uint8_t, 4> address,
                                                        std::uint16_t port,
                                                        const UdpTransportConfig& config);
    [[nodiscard]] static BindResult bind_v6_with_config(std::array<std::uint8_t, 16> address,
                                                        std::uint16_t port,
                                                        const UdpTransportConfig& config);
    // With SO_REUSEADDR and SO_REUSEPORT (a failure there fails the bind), for extra receive
    // sockets on one port.
    [[nodiscard]] static BindResult bind_v4_reuse(
        std::array<std::uint8_t, 4> address, std::uint16_t port,
        std::shared_ptr<telemetry::Registry> metrics = nullptr);
    // Binds 0.0.0.0:port with address reuse and joins `group` on `interface_addr`. "Address in
    // use" and "address not available" are retried after 100, 300 and 700 ms.
    [[nodiscard]] static BindResult bind_multicast_v4(
        std::array<std::uint8_t, 4> group, std::uint16_t port,
        std::array<std::uint8_t, 4> interface_addr,
        std::shared_ptr<telemetry::Registry> metrics = nullptr);

    // Sets the receive timeout: none blocks without limit; zero is refused with "cannot set a 0
    // duration timeout"; below a microsecond rounds up to one.
    [[nodiscard]] static Result<void, UdpTransportError> with_timeout(
        UdpTransport& transport, std::optional<std::chrono::nanoseconds> timeout);

    [[nodiscard]] Result<void, SendError> send(const rtps::Locator& dest,
                                               common::ByteView bytes) override;
    // Datagrams are read up to RECV_BATCH at a time (recvmmsg): whatever the socket holds when
    // the first arrives, so a loaded reader pays one system call per batch instead of one each.
    // Datagrams longer than UDP_MAX_PAYLOAD are cut by nobody here: they are dropped, counted,
    // and reported as an Io error ("udp datagram truncated").
    [[nodiscard]] Result<ReceivedDatagram, RecvError> recv() override;
    bool buffered() const override { return next_ < count_; }
    rtps::Locator local_locator() const override { return local_; }

    // Wakes a thread blocked in recv and makes every later recv fail at once, so that a
    // runtime stops without waiting for its receive timeout. Sending keeps working.
    void close_receive() override;

    int fd() const { return socket_.get(); }
    bool cache_enabled() const { return cache_ != nullptr; }

  private:
    UdpTransport(platform::UniqueFd socket, rtps::Locator local, const UdpTransportConfig& config);

    [[nodiscard]] Result<void, SendError> send_uncached(const void* addr, unsigned len,
                                                        common::ByteView bytes);

    platform::UniqueFd socket_;
    std::atomic<bool> closed_{false};
    rtps::Locator local_;
    std::optional<std::array<std::uint8_t, 4>> interface_v4_;
    std::shared_ptr<const UdpMetrics> metrics_;
    mutable std::shared_mutex cache_mutex_;
    std::unique_ptr<ConnectedSocketCache> cache_;
    // recv is called by one thread. Each slot of the scratch area takes a whole datagram
    // before the copy into a buffer of exactly the received size; the pages of the area are
    // touched only as far as datagrams reach into them.
    static constexpr std::size_t RECV_BATCH = 16;
    struct Batch;
    std::unique_ptr<Batch> batch_;
    std::unique_ptr<std::uint8_t[]> scratch_;
    // The datagrams of the last batch, and the next of them recv returns.
    std::size_t count_ = 0;
    std::size_t next_ = 0;
};

}  // namespace halvora::transport
