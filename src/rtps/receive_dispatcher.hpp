#pragma once
// The one walk over a received message: it keeps the receiver state that INFO_TS, INFO_SRC and
// INFO_DST set (DDSI-RTPS 8.3.4) and hands each endpoint submessage, with the GUID of the remote
// endpoint that sent it, to a handler that finds the local endpoint by entity id. The runtime's
// receive paths, the tests, the reliability benchmark and the fuzz targets all use it.
//
// Pure: no I/O, no clock.

#include <optional>

#include "rtps/datagram.hpp"
#include "rtps/submessages.hpp"
#include "rtps/types.hpp"

namespace halvora::rtps {

// What the receiver knows while it walks one message.
struct ReceiveState {
    GuidPrefix source_prefix;
    VendorId source_vendor;
    ProtocolVersion source_version;
    // The last INFO_TS's time; cleared by an INFO_TS with the invalidate flag.
    std::optional<Time> timestamp;
};

// Receives the endpoint submessages of a message. `writer` is the sending writer's GUID (source
// prefix + writerId); `reader` the sending reader's GUID (source prefix + readerId). The local
// endpoint is the submessage's readerId (writer-to-reader) or writerId (reader-to-writer); it
// may be ENTITYID_UNKNOWN on writer-to-reader submessages, which then go to every local reader
// matched with that writer.
class SubmessageHandler {
  public:
    virtual ~SubmessageHandler() = default;
    virtual void on_data(const ReceiveState&, const Guid& /*writer*/, const DataSubmessage&) {}
    virtual void on_data_frag(const ReceiveState&, const Guid& /*writer*/,
                              const DataFragSubmessage&) {}
    virtual void on_heartbeat(const ReceiveState&, const Guid& /*writer*/,
                              const HeartbeatSubmessage&) {}
    virtual void on_heartbeat_frag(const ReceiveState&, const Guid& /*writer*/,
                                   const HeartbeatFragSubmessage&) {}
    virtual void on_gap(const ReceiveState&, const Guid& /*writer*/, const GapSubmessage&) {}
    virtual void on_acknack(const ReceiveState&, const Guid& /*reader*/, const AckNackSubmessage&) {
    }
    virtual void on_nackfrag(const ReceiveState&, const Guid& /*reader*/,
                             const NackFragSubmessage&) {}
};

// Walks `message` in order. Submessages after an INFO_DST that names another participant than
// `local` (and is not the unknown prefix) are skipped until the next INFO_DST. Returns the number
// of endpoint submessages handed to `handler`.
std::size_t dispatch_submessages(const ParsedDatagram& message, const GuidPrefix& local,
                                 SubmessageHandler& handler);

}  // namespace halvora::rtps
