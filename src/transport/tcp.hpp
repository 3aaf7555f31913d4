#pragma once
// TCP for user traffic: `send` keeps one outgoing connection per destination; a listener thread
// ("hlvr-tcp-accept") serves every incoming connection at once from one poll loop, so a slow or
// hostile peer can hold at most its own connection slot, never the listener or another peer.
//
// What a peer can cost us is bounded everywhere: a connection cap, a handshake deadline, a stall
// deadline for a started frame and an idle deadline between frames; frame buffers grow with the
// bytes that actually arrived; the partially received frames of all connections share one byte
// budget; the inbound queue is bounded in entries and in bytes. Each refusal is counted.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "common/result.hpp"
#include "platform/fd.hpp"
#include "platform/thread.hpp"
#include "telemetry/metrics.hpp"
#include "transport/tcp_wire.hpp"
#include "transport/transport.hpp"

namespace halvora::transport {

struct TcpLimits {
    // Incoming connections served at once; one more is answered "HLA-" ResourceLimit and closed.
    std::size_t max_connections = 64;
    // From accept to a complete hello.
    std::chrono::milliseconds handshake_budget{2000};
    // A frame that has begun must be complete within frame_stall plus its length at
    // min_frame_rate bytes per second.
    std::chrono::milliseconds frame_stall{5000};
    std::uint64_t min_frame_rate = 1024 * 1024;
    // A connection that carries no byte for this long is closed (the sender notices and
    // reconnects on its next send).
    std::chrono::milliseconds idle{120000};
    // All partially received frames together.
    std::size_t inflight_bytes = 64u * 1024u * 1024u;
    std::size_t queue_entries = 1024;
    std::size_t queue_bytes = 32u * 1024u * 1024u;
    // The sending side: connect, read of the handshake response, and each frame write.
    std::chrono::milliseconds connect_timeout{1000};
    std::chrono::milliseconds response_timeout{2000};
    std::chrono::milliseconds send_timeout{2000};
    // recv returns Timeout after this long without a datagram, so its caller can look at its
    // own stop flag.
    std::chrono::milliseconds recv_timeout{1000};
    // The registry the transport counts in: a runtime passes its own; none counts in the
    // process-wide one.
    std::shared_ptr<telemetry::Registry> metrics;
};

// What the accepting side refused or lost, for tests and diagnostics.
struct TcpStats {
    std::uint64_t accepted = 0;
    std::uint64_t over_capacity = 0;      // answered ResourceLimit
    std::uint64_t handshake_failed = 0;   // foreign magic, wrong version, cut or late hello
    std::uint64_t frames_received = 0;
    std::uint64_t frames_too_large = 0;   // announced length above 16 MiB
    std::uint64_t stalled = 0;            // frame stall or idle deadline passed
    std::uint64_t truncated = 0;          // stream ended inside a frame
    std::uint64_t inflight_exceeded = 0;  // the shared partial-frame budget was full
    std::uint64_t queue_dropped = 0;      // oldest datagrams displaced from a full queue
};

// The counters of one registry (defined in tcp.cpp).
struct TcpMetrics;

struct TcpTransportError {
    int os_error = 0;
    std::string message;
};

class TcpTransport final : public Transport {
  public:
    using BindResult = Result<std::shared_ptr<TcpTransport>, TcpTransportError>;

    [[nodiscard]] static BindResult bind_v4(std::array<std::uint8_t, 4> address,
                                            std::uint16_t port, TcpLimits limits = {});
    [[nodiscard]] static BindResult bind_v6(std::array<std::uint8_t, 16> address,
                                            std::uint16_t port, TcpLimits limits = {});
    ~TcpTransport() override;

    // Starts the listener thread "hlvr-tcp-accept". Until then incoming connections wait in the
    // backlog.
    [[nodiscard]] Result<void, TcpTransportError> start_accepting();

    // Frames to one destination never interleave; different destinations proceed in parallel.
    // A payload above 16 MiB is refused with PayloadTooLarge and the connection is kept.
    [[nodiscard]] Result<void, SendError> send(const rtps::Locator& dest,
                                               common::ByteView bytes) override;
    [[nodiscard]] Result<ReceivedDatagram, RecvError> recv() override;
    rtps::Locator local_locator() const override { return local_; }
    // Stops the listener thread (joined), closes every incoming connection and wakes recv,
    // which fails at once from then on. Sending keeps working. Called by the destructor.
    void close_receive() override;

    TcpStats stats() const;
    std::size_t queued_bytes() const;
    std::size_t inflight_bytes() const { return inflight_.load(); }
    std::size_t open_connections() const { return open_connections_.load(); }

  private:
    struct PeerConn;
    struct Counters;
    struct Inbound {
        mutable std::mutex mu;
        std::condition_variable cv;
        std::deque<ReceivedDatagram> queue;
        std::size_t bytes = 0;
    };

    TcpTransport(platform::UniqueFd listener, platform::UniqueFd wake, rtps::Locator local,
                 TcpLimits limits);
    [[nodiscard]] static BindResult bind_any(const void* addr, unsigned len, bool v6,
                                             rtps::Locator local, TcpLimits limits);

    void accept_loop();
    void enqueue(ReceivedDatagram datagram);
    std::shared_ptr<PeerConn> peer_for(const rtps::Locator& dest);
    [[nodiscard]] bool connect_peer(PeerConn& peer, const rtps::Locator& dest);

    platform::UniqueFd listener_;
    platform::UniqueFd wake_;  // eventfd that ends the listener's poll
    rtps::Locator local_;
    TcpLimits limits_;
    std::shared_ptr<const TcpMetrics> metrics_;
    std::atomic<bool> closed_{false};
    std::mutex accept_mu_;  // start_accepting against close_receive
    platform::NamedThread accept_thread_;

    Inbound inbound_;
    std::unique_ptr<Counters> counters_;
    std::atomic<std::size_t> inflight_{0};
    std::atomic<std::size_t> open_connections_{0};

    std::mutex pool_mu_;
    // Ordered IPv4 before IPv6, then by address, then by port; the lowest goes first when full.
    using PeerKey = std::tuple<int, std::array<std::uint8_t, 16>, std::uint32_t>;
    std::map<PeerKey, std::shared_ptr<PeerConn>> pool_;
};

}  // namespace halvora::transport
