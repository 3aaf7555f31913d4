#include "dcps/receive_batch.hpp"

#include <algorithm>

namespace halvora::dcps {
namespace {
thread_local ReceiveBatch* current = nullptr;
}  // namespace

ReceiveBatch::ReceiveBatch() : previous_(current) {
    current = this;
}

ReceiveBatch::~ReceiveBatch() {
    finish();
    current = previous_;
}

ReceiveBatch* ReceiveBatch::continuing() {
    return current != nullptr && current->more_ ? current : nullptr;
}

bool ReceiveBatch::deferred(const void* key) const {
    return std::any_of(deferred_.begin(), deferred_.end(),
                       [key](const auto& d) { return d.first == key; });
}

void ReceiveBatch::defer(const void* key, std::function<void()> flush) {
    if (!deferred(key)) deferred_.emplace_back(key, std::move(flush));
}

void ReceiveBatch::finish() {
    more_ = false;
    // A flush may defer again (it sees no batch, so it should not): swap first, so that it
    // cannot invalidate what is being run.
    std::vector<std::pair<const void*, std::function<void()>>> run;
    run.swap(deferred_);
    for (auto& [key, flush] : run)
        flush();
}

}  // namespace halvora::dcps
