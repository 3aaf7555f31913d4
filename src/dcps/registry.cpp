/*
 * A process-wide list of weak references to runtimes, each filed under two numeric keys. add()
 * drops entries whose runtime is gone, appends the new one and bumps a generation counter.
 * changed() only bumps that counter, so peers can tell when to call peers() again. peers() returns
 * strong references to the live runtimes under matching keys.
 */
#include "dcps/registry.hpp"

#include <algorithm>

namespace halvora::dcps {

std::uint32_t ipv4_key(const Ipv4& a) {
    return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) |
           std::uint32_t{a[3]};
}

InProcessRegistry& InProcessRegistry::instance() {
    static InProcessRegistry registry;
    return registry;
}

void InProcessRegistry::add(const std::shared_ptr<RuntimeCore>& runtime, std::uint32_t key1,
                            std::uint32_t key2) {
    std::lock_guard lock(mu_);
    // Dead entries are pruned only here, so size() may count runtimes that are already gone.
    std::erase_if(entries_, [](const Entry& e) { return e.runtime.expired(); });
    entries_.push_back(Entry{runtime, key1, key2});
    // The release increment pairs with the acquire load in generation().
    generation_.fetch_add(1, std::memory_order_release);
}

void InProcessRegistry::changed() { generation_.fetch_add(1, std::memory_order_release); }

std::vector<std::shared_ptr<RuntimeCore>> InProcessRegistry::peers(std::uint32_t key1,
                                                                    std::uint32_t key2) const {
    std::vector<std::shared_ptr<RuntimeCore>> out;
    std::lock_guard lock(mu_);
    for (const Entry& e : entries_) {
        if (e.key1 != key1 || e.key2 != key2) continue;
        // Runtimes already destroyed are skipped. The strong references keep the others alive
        // while the caller uses them.
        if (auto r = e.runtime.lock()) out.push_back(std::move(r));
    }
    return out;
}

std::size_t InProcessRegistry::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

}  // namespace halvora::dcps
