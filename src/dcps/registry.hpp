#pragma once
// The process-wide registry of running runtimes, so that runtimes of one process can find one
// another (and exchange discovery data and samples without a socket).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "dcps/config.hpp"

namespace halvora::dcps {

struct RuntimeCore;

// The SPDP group as the registry's second key.
std::uint32_t ipv4_key(const Ipv4& address);

class InProcessRegistry {
  public:
    static InProcessRegistry& instance();

    // Adds a runtime under two keys; entries of runtimes that are gone are dropped first.
    void add(const std::shared_ptr<RuntimeCore>& runtime, std::uint32_t key1, std::uint32_t key2);
    // The live runtimes registered under exactly these keys, in registration order (the
    // caller's own among them).
    std::vector<std::shared_ptr<RuntimeCore>> peers(std::uint32_t key1, std::uint32_t key2) const;
    std::size_t size() const;
    // A registered runtime stopped: peers look again.
    void changed();
    // Changes whenever the set of registered runtimes may have changed.
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  private:
    struct Entry {
        std::weak_ptr<RuntimeCore> runtime;
        std::uint32_t key1 = 0;
        std::uint32_t key2 = 0;
    };
    mutable std::mutex mu_;  // a leaf lock (runtime lock order 6, under inproc_mu)
    std::vector<Entry> entries_;
    std::atomic<std::uint64_t> generation_{0};
};

}  // namespace halvora::dcps
