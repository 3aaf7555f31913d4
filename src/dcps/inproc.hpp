#pragma once
// Datagrams between runtimes of one process: what one runtime sends to a locator of another
// one registered in the process (same domain and SPDP group) goes into that runtime's inbox
// instead of a socket, and that runtime's in-process thread handles it as if it had arrived on
// the socket. A queue rather than a direct call: handling a message sends answers, and calling
// back into the sender while it holds its locks would deadlock.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "common/bytes.hpp"

namespace halvora::dcps {

class InprocInbox {
  public:
    enum class Kind : std::uint8_t { Metatraffic, User };
    struct Item {
        Kind kind = Kind::Metatraffic;
        common::SharedBytes bytes;
    };

    // Like a socket buffer: when full the datagram is dropped (and counted); the reliable
    // protocols repair it.
    void push(Kind kind, common::SharedBytes bytes) {
        {
            std::lock_guard lock(mu_);
            if (closed_) return;
            if (queue_.size() >= MAX_ITEMS) {
                ++dropped_;
                return;
            }
            queue_.push_back(Item{kind, std::move(bytes)});
        }
        cv_.notify_one();
    }
    // Waits for the next datagram; nullopt once closed.
    std::optional<Item> pop() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (closed_) return std::nullopt;
        Item item = std::move(queue_.front());
        queue_.pop_front();
        return item;
    }
    void close() {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
            queue_.clear();
        }
        cv_.notify_all();
    }
    std::uint64_t dropped() const {
        std::lock_guard lock(mu_);
        return dropped_;
    }

  private:
    static constexpr std::size_t MAX_ITEMS = 8192;
    mutable std::mutex mu_;  // a leaf lock (runtime lock order 6)
    std::condition_variable cv_;
    std::deque<Item> queue_;
    bool closed_ = false;
    std::uint64_t dropped_ = 0;
};

}  // namespace halvora::dcps
