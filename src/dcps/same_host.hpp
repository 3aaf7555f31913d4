#pragma once
// Same-host pairing: a local writer and a remote reader (or a local reader and a remote writer)
// whose participants run on this host, as this user, exchange the writer's datagrams through a
// shared-memory ring of their own instead of the network.
//
// Whether a participant is on this host is told by its announcement: each of our participants
// announces its host identity (a hash of the machine id and the boot id, and the effective
// user id) in our vendor's SHM_LOCATOR parameter. The GUID prefix says nothing reliable about
// the host, and a false "same host" would lose every sample the network no longer carries.
//
// A writer sends through a pair's ring only once the reader side has attached to it (the ring's
// consumer-attached flag); until then, when the ring is full, or when the pair could not be
// opened, the network carries the datagram as before.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "platform/thread.hpp"
#include "rtps/types.hpp"
#include "transport/shm_ring.hpp"

namespace halvora::dcps {

struct HostIdentity {
    std::array<std::uint8_t, 16> host{};
    std::uint32_t uid = 0;
    friend bool operator==(const HostIdentity&, const HostIdentity&) = default;
};

// This host and user; nullopt when the host has neither a machine id nor a boot id.
const std::optional<HostIdentity>& local_host_identity();
// The SHM_LOCATOR value we announce: "HLSH", version 1, three zero bytes, the 16 host bytes and
// the user id (little-endian); 28 bytes.
common::Bytes encode_host_identity(const HostIdentity& id);
// nullopt unless the value is one of ours.
std::optional<HostIdentity> decode_host_identity(common::ByteView value);

// The ring of each pair: link directory $TMPDIR (else /tmp) / "halvora-shm" / the first four
// host bytes in hex; largest datagram HALVORA_SHM_MAX_DATAGRAM (65,536 when unset or invalid);
// capacity the larger of 2 × that + 4,096 and 2 MiB; readers wait without a timeout (closing
// wakes them).
transport::PosixShmConfig shm_config_for_pair(const HostIdentity& host);
// HALVORA_SHM_PAIRING: "0" switches pairing off; anything else, or unset, leaves it on.
bool same_host_pairing_enabled();

// The pairs of one runtime, keyed by (writer, reader). Reader-side pairs each have a consumer
// thread "hlvr-recv-shm-c" that blocks on its ring and hands every datagram to the runtime; at
// most `max_consumers` run at once (further pairs are refused and stay on the network).
class SameHostTracker {
  public:
    enum class State : std::uint8_t { Pending, Bound, Failed };
    struct Snapshot {
        rtps::Guid writer, reader;
        State state = State::Pending;
        bool consumer = false;
        std::string reason;  // Failed
        std::shared_ptr<transport::PosixShmTransport> ring;
    };
    using Handler = std::function<void(const common::SharedBytes&)>;

    explicit SameHostTracker(std::size_t max_consumers = 32) : max_consumers_(max_consumers) {}
    ~SameHostTracker() { remove_all(); }
    SameHostTracker(const SameHostTracker&) = delete;
    SameHostTracker& operator=(const SameHostTracker&) = delete;

    // Writer side: opens (or creates) the pair's ring as its owner. An existing pair is kept.
    // Returns the ring, or nullptr when the pair failed (the reason is kept).
    std::shared_ptr<transport::PosixShmTransport> open_owner(const transport::PosixShmConfig& config,
                                                             const rtps::Guid& writer,
                                                             const rtps::Guid& reader);
    // Reader side: opens the ring, starts its consumer thread and then tells the writer it is
    // attached. False when the pair failed.
    bool open_consumer(const transport::PosixShmConfig& config, const rtps::Guid& reader,
                       const rtps::Guid& writer, Handler handler);
    // Ends the pair: a consumer thread is woken and joined; the ring closes with its last user.
    void remove(const rtps::Guid& writer, const rtps::Guid& reader);
    void remove_all();

    std::vector<Snapshot> snapshot() const;
    std::size_t consumer_threads() const;

  private:
    struct Consumer {
        platform::NamedThread thread;
    };
    struct Pair {
        State state = State::Pending;
        bool consumer = false;
        std::string reason;
        std::shared_ptr<transport::PosixShmTransport> ring;
        std::unique_ptr<Consumer> reader;
    };
    using Key = std::pair<rtps::Guid, rtps::Guid>;
    void stop(Pair& p);

    const std::size_t max_consumers_;
    // Leaf locks of the runtime's order 6: open_mu_ before mu_, and neither held while a ring's
    // consumer runs the runtime's handler.
    mutable std::mutex mu_;
    std::map<Key, Pair> pairs_;
    std::size_t consumers_ = 0;
    // Serialises opening and closing (slow file operations) without holding mu_ meanwhile.
    std::mutex open_mu_;
};

}  // namespace halvora::dcps
