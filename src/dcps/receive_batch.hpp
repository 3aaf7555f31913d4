#pragma once
// A receive thread's batch: the datagrams one read brought in, handled one after the other.
//
// While a receive thread handles a datagram that others already read follow, a listener it calls
// may gather what it would write (say, into a corked connection) and leave the write to the end
// of the batch: a burst then costs one write, and a datagram on its own is written at once as
// before. Listeners called on any other thread, or on the last datagram of a batch, see no batch.

#include <functional>
#include <utility>
#include <vector>

namespace halvora::dcps {

class ReceiveBatch {
  public:
    // Becomes the calling thread's batch until destroyed (which runs what is still deferred).
    ReceiveBatch();
    ~ReceiveBatch();
    ReceiveBatch(const ReceiveBatch&) = delete;
    ReceiveBatch& operator=(const ReceiveBatch&) = delete;

    // The calling thread's batch while the datagram it handles is followed by others already
    // read; otherwise null, and whatever the caller has to write it writes now.
    static ReceiveBatch* continuing();

    // Runs `flush` when the batch ends, once per `key`: the first deferral of a key is kept.
    void defer(const void* key, std::function<void()> flush);
    // Whether a flush is deferred under `key` (a caller can spare making another).
    bool deferred(const void* key) const;

    // Set by the receive loop before it handles each datagram.
    void set_more(bool more) { more_ = more; }
    bool more() const { return more_; }

    // Ends the batch: runs the deferred flushes in the order they were first deferred.
    void finish();

  private:
    ReceiveBatch* previous_;
    bool more_ = false;
    std::vector<std::pair<const void*, std::function<void()>>> deferred_;
};

}  // namespace halvora::dcps
