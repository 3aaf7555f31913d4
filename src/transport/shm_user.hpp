#pragma once
// User traffic over shared-memory rings between participants of one host and one user: one ring
// pair per remote participant, one ring in each direction. A participant is addressed by a
// 16-byte identifier (its GUID prefix and its domain id, big-endian), carried as the address of
// a locator of kind Shm.
//
// The pair to a remote opens on the first send to it, or when `open_pair` is called (on
// discovery). Rings another participant opened toward us are found in the link directory and
// read without waiting for us to send first. Each pair's reader thread is
// "hlvr-shm-recv-" and the first two bytes of the remote identifier in hex.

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

#include "platform/thread.hpp"
#include "transport/shm_ring.hpp"
#include "transport/transport.hpp"

namespace halvora::transport {

using ShmIdentifier = std::array<std::uint8_t, 16>;

struct ShmUserLimits {
    std::size_t max_peers = 64;
    std::size_t queue_entries = 1024;
    std::size_t queue_bytes = 32u * 1024u * 1024u;
    // recv returns Timeout after this long without a datagram.
    std::chrono::milliseconds recv_timeout{1000};
    // How often an idle recv looks for rings opened toward us.
    std::chrono::milliseconds scan_period{100};
};

class ShmUserTransport final : public Transport {
  public:
    // Link directory $HALVORA_SHM_DIR, else "/tmp/halvora/shm"; capacity 1 MiB, largest
    // datagram 64 KiB.
    static PosixShmConfig default_config();
    // The identifier of a participant: its GUID prefix, then the domain id big-endian.
    static ShmIdentifier identifier(const std::array<std::uint8_t, 12>& prefix,
                                    std::uint32_t domain_id);

    // Removes dead segments of earlier runs first.
    [[nodiscard]] static Result<std::shared_ptr<ShmUserTransport>, PosixShmError> create(
        const ShmIdentifier& local, PosixShmConfig config, ShmUserLimits limits = {});
    ~ShmUserTransport() override;

    [[nodiscard]] Result<void, SendError> send(const rtps::Locator& dest,
                                               common::ByteView bytes) override;
    [[nodiscard]] Result<ReceivedDatagram, RecvError> recv() override;
    rtps::Locator local_locator() const override { return local_; }
    // Ends every reader thread (joined) and wakes recv; later receives fail at once.
    void close_receive() override;
    // The reader threads hand their datagrams to `handler` (no queue, no thread switch).
    bool deliver_directly(ReceiveHandler handler) override;

    // Opens both rings to `remote` and its reader, unless already open.
    [[nodiscard]] Result<void, SendError> open_pair(const ShmIdentifier& remote);
    // Closes the pair to a participant that left.
    void close_pair(const ShmIdentifier& remote);
    // Opens readers for rings that others opened toward us.
    void scan_links();

    std::size_t pairs() const;
    std::uint64_t queue_dropped() const { return dropped_.load(); }

  private:
    struct Reader;
    ShmUserTransport(const ShmIdentifier& local, PosixShmConfig config, ShmUserLimits limits);
    [[nodiscard]] Result<void, SendError> open_reader(const ShmIdentifier& remote);
    void enqueue(ReceivedDatagram d);

    ShmIdentifier local_id_;
    rtps::Locator local_;
    PosixShmConfig config_;
    ShmUserLimits limits_;
    std::atomic<bool> closed_{false};

    // Opening pairs is serialised, so that two racing sends to a new remote open it once.
    std::mutex open_mu_;
    mutable std::mutex mu_;
    std::map<ShmIdentifier, std::shared_ptr<PosixShmTransport>> owners_;
    std::map<ShmIdentifier, std::shared_ptr<Reader>> readers_;

    // Set before the first reader thread starts, read by those threads only.
    ReceiveHandler handler_;
    std::mutex inbound_mu_;
    std::condition_variable inbound_cv_;
    std::deque<ReceivedDatagram> queue_;
    std::size_t queue_bytes_ = 0;
    std::atomic<std::uint64_t> dropped_{0};
    std::chrono::steady_clock::time_point last_scan_{};
};

}  // namespace halvora::transport
