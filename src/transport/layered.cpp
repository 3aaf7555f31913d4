/*
 * Merges several transports into one. create spawns one receive thread per leg running leg_loop,
 * which passes each datagram through enqueue into the shared queue; recv drains that queue under
 * mu_ and cv_. send forwards to a leg chosen by locator kind alone. leg_loop and recv both watch
 * stop_: close_receive sets it, closes each leg so blocked receives return, wakes waiters and
 * joins the threads, and the destructor calls it too.
 */
#include "transport/layered.hpp"

namespace halvora::transport {

Result<std::shared_ptr<LayeredUserTransport>, std::string> LayeredUserTransport::create(
    std::vector<std::shared_ptr<Transport>> transports, LayeredLimits limits) {
    // Each leg's kind is read once here; send matches against this stored value, not the leg's
    // current locator.
    std::vector<Leg> legs;
    for (auto& t : transports) {
        const rtps::LocatorKind kind = t->local_locator().kind;
        legs.push_back(Leg{std::move(t), kind});
    }
    auto self =
        std::shared_ptr<LayeredUserTransport>(new LayeredUserTransport(std::move(legs), limits));
    for (std::size_t i = 0; i < self->legs_.size(); ++i) {
        const std::string name = "hlvr-layered-recv-" + std::to_string(i + 1);
        // The thread holds the transport by a plain pointer: close_receive joins it before the
        // transport can go.
        LayeredUserTransport* raw = self.get();
        // The pointer is taken after legs_ is final, so it stays valid as long as legs_ is not
        // resized.
        const Leg* leg = &self->legs_[i];
        auto t = platform::NamedThread::spawn(name, [raw, leg] { raw->leg_loop(*leg); });
        if (!t) {
            // This joins only the threads already pushed, but it closes the receive side of every
            // leg, including those without a thread.
            self->close_receive();
            return unexpected("spawn " + name + " thread");
        }
        std::lock_guard lock(self->threads_mu_);
        self->threads_.push_back(std::move(*t));
    }
    return self;
}

LayeredUserTransport::~LayeredUserTransport() {
    close_receive();
}

void LayeredUserTransport::leg_loop(const Leg& leg) {
    while (!stop_.load()) {
        auto r = leg.transport->recv();
        if (r) enqueue(std::move(*r));
        // Timeouts and errors alike: look at the stop flag and receive again. A leg whose
        // receive side is closed fails at once, but it is closed only when we stop.
    }
}

void LayeredUserTransport::enqueue(ReceivedDatagram d) {
    // A datagram without data counts as 0 bytes.
    const std::size_t size = d.data ? d.data->size() : 0;
    std::uint64_t displaced = 0;
    {
        std::lock_guard lock(mu_);
        // Eviction stops once the queue is empty, so a single datagram larger than queue_bytes is
        // still queued, and queue_bytes_ then exceeds the limit. Example: with a limit of 10 and 9
        // bytes queued, an incoming 4-byte datagram evicts old entries until the total plus 4 is
        // at most 10.
        while (!queue_.empty() && (queue_.size() >= limits_.queue_entries ||
                                   queue_bytes_ + size > limits_.queue_bytes)) {
            queue_bytes_ -= queue_.front().data ? queue_.front().data->size() : 0;
            queue_.pop_front();
            ++displaced;
        }
        queue_bytes_ += size;
        queue_.push_back(std::move(d));
    }
    // This counts every arrival, including those later displaced.
    received_.fetch_add(1, std::memory_order_relaxed);
    if (displaced) dropped_.fetch_add(displaced, std::memory_order_relaxed);
    cv_.notify_one();
}

Result<void, SendError> LayeredUserTransport::send(const rtps::Locator& dest,
                                                   common::ByteView bytes) {
    for (const Leg& leg : legs_) {
        // Only the first leg of a matching kind is used; a second leg of the same kind never
        // sends.
        if (leg.kind == dest.kind) return leg.transport->send(dest, bytes);
    }
    return unexpected(SendError::unsupported());
}

Result<ReceivedDatagram, RecvError> LayeredUserTransport::recv() {
    std::unique_lock lock(mu_);
    const bool ready =
        cv_.wait_for(lock, limits_.recv_timeout, [&] { return !queue_.empty() || stop_.load(); });
    // stop_ is checked before ready, so after a close, datagrams still queued are never returned.
    if (stop_.load()) return unexpected(RecvError::io("layered transport closed"));
    if (!ready) return unexpected(RecvError::timeout());
    ReceivedDatagram d = std::move(queue_.front());
    queue_.pop_front();
    queue_bytes_ -= d.data ? d.data->size() : 0;
    return d;
}

rtps::Locator LayeredUserTransport::local_locator() const {
    if (legs_.empty()) {
        rtps::Locator invalid;
        invalid.kind = rtps::LocatorKind::Invalid;
        return invalid;
    }
    return legs_.front().transport->local_locator();
}

std::vector<rtps::Locator> LayeredUserTransport::local_locators() const {
    std::vector<rtps::Locator> out;
    for (const Leg& leg : legs_)
        out.push_back(leg.transport->local_locator());
    return out;
}

bool LayeredUserTransport::deliver_directly(Transport::ReceiveHandler handler) {
    bool any = false;
    for (const Leg& leg : legs_)
        any = leg.transport->deliver_directly(handler) || any;
    return any;
}

void LayeredUserTransport::close_receive() {
    // stop_ is set before the legs are closed, so a leg_loop woken by the close sees it and exits.
    stop_.store(true);
    for (const Leg& leg : legs_)
        leg.transport->close_receive();
    {
        // Notifying under mu_ means a recv cannot miss the wake between its predicate check and
        // its wait.
        std::lock_guard lock(mu_);
        cv_.notify_all();
    }
    std::lock_guard lock(threads_mu_);
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

}  // namespace halvora::transport
