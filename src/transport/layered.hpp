#pragma once
// Several user transports (its legs) as one: it receives on every leg at once, one thread per
// leg ("hlvr-layered-recv-1", ...), and sends each datagram on the first leg whose locator kind
// is the destination's.
//
// The legs' datagrams meet in one inbound queue bounded in datagrams and bytes; when it is full
// the oldest go first and are counted. A leg whose thread cannot start fails the construction
// rather than leaving that leg deaf. Closing (and dropping) closes every leg's receive side,
// which wakes its thread, and joins them all.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/thread.hpp"
#include "transport/transport.hpp"

namespace halvora::transport {

struct LayeredLimits {
    std::size_t queue_entries = 4096;
    std::size_t queue_bytes = 64u * 1024u * 1024u;
    // recv returns Timeout after this long without a datagram.
    std::chrono::milliseconds recv_timeout{1000};
};

class LayeredUserTransport final : public Transport {
  public:
    struct Leg {
        std::shared_ptr<Transport> transport;
        rtps::LocatorKind kind = rtps::LocatorKind::Invalid;
    };

    // Error: the text "spawn hlvr-layered-recv-N thread" of the leg whose thread did not start
    // (the threads already started are stopped and joined).
    [[nodiscard]] static Result<std::shared_ptr<LayeredUserTransport>, std::string> create(
        std::vector<std::shared_ptr<Transport>> legs, LayeredLimits limits = {});
    ~LayeredUserTransport() override;
    LayeredUserTransport(const LayeredUserTransport&) = delete;
    LayeredUserTransport& operator=(const LayeredUserTransport&) = delete;

    [[nodiscard]] Result<void, SendError> send(const rtps::Locator& dest,
                                               common::ByteView bytes) override;
    [[nodiscard]] Result<ReceivedDatagram, RecvError> recv() override;
    // The first leg's locator; the invalid locator (kind -1) without legs.
    rtps::Locator local_locator() const override;
    std::vector<rtps::Locator> local_locators() const override;
    void close_receive() override;
    // Asks every leg; true when one of them took the handler (the others still queue).
    bool deliver_directly(Transport::ReceiveHandler handler) override;

    const std::vector<Leg>& legs() const { return legs_; }
    std::uint64_t received() const { return received_.load(); }
    std::uint64_t dropped() const { return dropped_.load(); }

  private:
    LayeredUserTransport(std::vector<Leg> legs, LayeredLimits limits)
        : legs_(std::move(legs)), limits_(limits) {}
    void leg_loop(const Leg& leg);
    void enqueue(ReceivedDatagram d);

    std::vector<Leg> legs_;
    LayeredLimits limits_;
    std::atomic<bool> stop_{false};
    std::mutex threads_mu_;
    std::vector<platform::NamedThread> threads_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<ReceivedDatagram> queue_;
    std::size_t queue_bytes_ = 0;
    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace halvora::transport
