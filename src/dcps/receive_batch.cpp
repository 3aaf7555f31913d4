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
    // In place, so that the list keeps its room from batch to batch. A flush sees no batch
    // (continuing() is null), so it cannot add to the list while it runs.
    for (auto& [key, flush] : deferred_)
        flush();
    deferred_.clear();
}

}  // namespace halvora::dcps
