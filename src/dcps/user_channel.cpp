// What a user reader hands its application (the bounded sample channel), and the endpoints'
// incompatible-QoS statuses.

#include "dcps/user_endpoints_internal.hpp"

namespace halvora::dcps {

// ---- channel and statuses ---------------------------------------------------------------------

void SampleChannel::push(UserSample sample) {
    // A single sample goes through the same batch path as push_all, without eviction, so a full
    // lossless channel still accepts it and overshoots its bounds.
    std::vector<UserSample> one;
    one.push_back(std::move(sample));
    push_all(one);
}

// Same as push but with eviction forced, so even a lossless channel drops its oldest samples to
// stay within bounds; recompute_routes uses this for retained samples handed to a newly routed
// reader.
void SampleChannel::push_evicting(UserSample sample) {
    std::vector<UserSample> one;
    one.push_back(std::move(sample));
    push_all(one, true);
}

void SampleChannel::push_all(std::vector<UserSample>& samples, bool evict) {
    // An empty batch returns before taking the lock and without waking the consumer.
    if (samples.empty()) return;
    {
        std::lock_guard lock(mu_);
        // After close the batch is discarded and cleared, and it is not counted in dropped_.
        if (closed_) {
            samples.clear();
            return;
        }
        for (UserSample& sample : samples) {
            const std::size_t size = sample_bytes(sample);
            // Oldest samples are dropped only when the channel is lossy or eviction is asked for,
            // and never past an empty queue, so one sample larger than max_bytes_ still gets in
            // alone. Example, lossy, max_samples_ 2 and two queued: one is dropped, the size
            // becomes 1, and the new sample makes 2 again.
            while ((evict || !lossless_) && !queue_.empty() &&
                   (queue_.size() >= max_samples_ || bytes_ + size > max_bytes_)) {
                bytes_ -= sample_bytes(queue_.front());
                queue_.pop_front();
                ++dropped_;
            }
            queue_.push_back(std::move(sample));
            bytes_ += size;
        }
        // full_ is refreshed while the lock is held so that full(), read without the lock, matches
        // the last change.
        full_.store(full_locked(), std::memory_order_relaxed);
    }
    samples.clear();
    // Notified after the lock is released; there is a single consumer, so one wake-up is enough.
    cv_.notify_one();
}

std::optional<UserSample> SampleChannel::pop(std::chrono::nanoseconds timeout) {
    std::function<void()> resume;
    std::optional<UserSample> s;
    {
        std::unique_lock lock(mu_);
        // The predicate also ends the wait on close and absorbs spurious wake-ups.
        cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
        // A timeout, or a close with nothing left, gives nullopt; a closed channel still hands out
        // what it holds.
        if (queue_.empty()) return std::nullopt;
        s = std::move(queue_.front());
        queue_.pop_front();
        bytes_ -= sample_bytes(*s);
        ++delivered_;
        full_.store(full_locked(), std::memory_order_relaxed);
        // Hysteresis: the producer resumes only once both counts are at half or below. With 4096
        // samples and 64 MiB, that means at most 2048 samples and 32 MiB, so it does not flap at
        // the edge.
        if (blocked_ && queue_.size() <= max_samples_ / 2 && bytes_ <= max_bytes_ / 2) {
            blocked_ = false;
            // The callback is copied out and clearing blocked_ makes it fire once per
            // mark_blocked; it runs after the leaf lock is released, in case it takes other locks.
            resume = on_room_;
        }
    }
    if (resume) resume();
    return s;
}

bool SampleChannel::wait_for_data(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
    // True only if something is queued; a closed, empty channel gives false.
    return !queue_.empty();
}

void SampleChannel::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    // Every waiter wakes, whether in pop or in wait_for_data.
    cv_.notify_all();
}

bool SampleChannel::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

// Arms the one-time room callback that pop fires once the queue has drained to half.
void SampleChannel::mark_blocked() {
    std::lock_guard lock(mu_);
    blocked_ = true;
}

void SampleChannel::set_on_room(std::function<void()> f) {
    std::lock_guard lock(mu_);
    on_room_ = std::move(f);
}

std::optional<UserSample> SampleChannel::try_pop() {
    // With a zero timeout, wait_for checks the predicate once and returns at once.
    return pop(std::chrono::nanoseconds(0));
}

std::size_t SampleChannel::size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}
std::size_t SampleChannel::bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
}
std::uint64_t SampleChannel::dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
}
std::uint64_t SampleChannel::delivered() const {
    std::lock_guard lock(mu_);
    return delivered_;
}

// Counters saturate at INT32_MAX instead of overflowing. Policies are found by a linear search,
// and a new one is appended with count 1. Example: record(5), record(5), record(7) gives total 3,
// policies {(5,2),(7,1)} and last_policy 7.
void IncompatibleQosStatus::record(std::uint32_t policy) {
    auto bump = [](std::int32_t& c) {
        if (c != INT32_MAX) ++c;
    };
    bump(total);
    last_policy = policy;
    for (auto& [id, count] : policies) {
        if (id == policy) {
            bump(count);
            return;
        }
    }
    policies.emplace_back(policy, 1);
}

}  // namespace halvora::dcps
