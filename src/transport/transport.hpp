#pragma once
// The datagram transport every runtime socket goes through: UDP for discovery and, by default,
// user data; TCP and shared memory as alternatives for user data. Instances are shared between
// the runtime's threads; every operation may be called from several threads at once, except
// `recv`, which one receive thread per transport calls.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "rtps/types.hpp"
#include "telemetry/metrics.hpp"

namespace halvora::transport {

struct ReceivedDatagram {
    // The sender as the transport sees it (for UDP its address family and port).
    rtps::Locator source;
    // Exactly the received bytes.
    common::SharedBytes data;
};

struct SendError {
    enum class Kind : std::uint8_t { PayloadTooLarge, UnsupportedLocator, Io };
    Kind kind = Kind::Io;
    std::size_t size = 0;   // PayloadTooLarge
    std::size_t limit = 0;  // PayloadTooLarge
    // Io: a static text naming the failed step.
    const char* step = "";

    static SendError too_large(std::size_t size, std::size_t limit) {
        return SendError{Kind::PayloadTooLarge, size, limit, ""};
    }
    static SendError unsupported() { return SendError{Kind::UnsupportedLocator, 0, 0, ""}; }
    static SendError io(const char* step) { return SendError{Kind::Io, 0, 0, step}; }
    std::string message() const;
};

struct RecvError {
    enum class Kind : std::uint8_t {
        Timeout,  // nothing arrived within the receive timeout: call recv again
        Io,
    };
    Kind kind = Kind::Timeout;
    const char* step = "";
    static RecvError timeout() { return RecvError{Kind::Timeout, ""}; }
    static RecvError io(const char* step) { return RecvError{Kind::Io, step}; }
};

class Transport {
  public:
    virtual ~Transport() = default;

    [[nodiscard]] virtual Result<void, SendError> send(const rtps::Locator& dest,
                                                       common::ByteView bytes) = 0;
    [[nodiscard]] virtual Result<ReceivedDatagram, RecvError> recv() = 0;
    virtual rtps::Locator local_locator() const = 0;
    virtual std::vector<rtps::Locator> local_locators() const { return {local_locator()}; }
    // A transport that receives on threads of its own (one per shared-memory ring, ...) can hand
    // each datagram to `handler` on those threads instead of queueing it for recv, which saves a
    // thread switch per datagram. The handler runs on several threads at once and never after
    // close_receive returns. recv must still be called: it keeps the transport's housekeeping
    // going and returns what arrives on the other ways. False when the transport has no such
    // threads or some already run (call it before any traffic).
    using ReceiveHandler = std::function<void(ReceivedDatagram&&)>;
    virtual bool deliver_directly(ReceiveHandler handler) {
        (void)handler;
        return false;
    }
    // Wakes a thread blocked in recv and makes every later recv fail at once, so that whoever
    // stops a receive loop can join it without waiting for a timeout. Sending keeps working.
    virtual void close_receive() {}
    // Whether the next recv returns a datagram already read, without waiting or a system call:
    // what a receive loop handles now is followed by more of the same batch.
    virtual bool buffered() const { return false; }
};

// The locator kinds a runtime hands to a socket's send at all; every other kind is skipped.
bool is_sendable_kind(rtps::LocatorKind kind);

// The counters every transport keeps (dds_transport_*), labelled transport="<name>", in the
// registry its owner hands it; each transport's own metrics extend them.
struct TransportCounters {
    std::shared_ptr<telemetry::Counter> packets_sent;
    std::shared_ptr<telemetry::Counter> packets_received;
    std::shared_ptr<telemetry::Counter> bytes_sent;
    std::shared_ptr<telemetry::Counter> bytes_received;
    std::shared_ptr<telemetry::Counter> send_errors;

    static TransportCounters in(telemetry::Registry& r, std::string_view transport);
};

}  // namespace halvora::transport
