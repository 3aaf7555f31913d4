#pragma once
// Size-bounded assembly of outbound RTPS messages.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/bytes.hpp"
#include "rtps/types.hpp"
#include "rtps/wire_error.hpp"

namespace halvora::rtps {

// Where a finished message goes. One list is shared by every message of one send operation.
using TargetList = std::vector<Locator>;
using SharedTargets = std::shared_ptr<const TargetList>;

// A finished RTPS message and the locators it is to be sent to.
struct OutboundDatagram {
    common::Bytes bytes;
    SharedTargets targets;
};

// Builds one message at a time into a buffer that grows with the submessages, up to the MTU.
// Distinct objects: safe. Shared objects: unsafe.
class MessageBuilder {
  public:
    // Outcome of try_add_submessage_split.
    struct AddResult {
        enum class Kind : std::uint8_t { Added, TooLarge, DoesNotFit };
        Kind kind = Kind::Added;
        std::size_t needed = 0;     // DoesNotFit: body + 4
        std::size_t available = 0;  // DoesNotFit: limit - current length, never negative
    };

    // Starts a message with the RTPS header (version 2.5). With `info_dst` and an MTU above 35
    // bytes, INFO_DST naming that prefix follows the header and counts as a submessage.
    // An MTU below 20 is a bug in the owner (writers refuse one when they are configured) and
    // aborts with "MTU must accommodate at least the 20-byte RTPS header".
    MessageBuilder(const GuidPrefix& local_prefix, VendorId vendor, std::size_t mtu,
                   SharedTargets targets, std::optional<GuidPrefix> info_dst = std::nullopt);

    // Appends a submessage whose body is part1 followed by part2, with E forced into the
    // flags. TooLarge for bodies of 65536 bytes or more; DoesNotFit when the message would
    // exceed the MTU; otherwise Added.
    AddResult try_add_submessage_split(std::uint8_t id, std::uint8_t flags, common::ByteView part1,
                                       common::ByteView part2);
    AddResult try_add_submessage(std::uint8_t id, std::uint8_t flags, common::ByteView body) {
        return try_add_submessage_split(id, flags, body, {});
    }

    // Adds INFO_TS carrying `time` if 12 more bytes fit; returns whether it did.
    bool try_add_info_ts(const Time& time);

    // Appends the submessage here if it fits; otherwise finishes this message into `out`
    // (when it holds a submessage) and continues in a fresh one holding only the header.
    // Errors: ValueOutOfRange "HEARTBEAT body exceeds u16::MAX", "GAP body exceeds u16::MAX",
    // "DATA body exceeds u16::MAX" or "submessage body exceeds u16::MAX" by id, and
    // "submessage does not fit into fresh datagram" when body + 24 exceeds the MTU.
    [[nodiscard]] WireResult<void> append_or_roll_over(std::uint8_t id, std::uint8_t flags,
                                                       common::ByteView part1,
                                                       common::ByteView part2,
                                                       std::vector<OutboundDatagram>& out);

    std::size_t size() const { return buffer_.size(); }
    std::size_t mtu() const { return mtu_; }
    std::size_t submessage_count() const { return submessages_; }
    const SharedTargets& targets() const { return targets_; }

    // The finished message, or nothing when no submessage was added (the builder's own INFO_DST
    // alone says nothing, so it is not sent either).
    std::optional<OutboundDatagram> finish() &&;

  private:
    void open();
    std::optional<OutboundDatagram> take();

    GuidPrefix prefix_;
    VendorId vendor_;
    std::size_t mtu_;
    SharedTargets targets_;
    common::Bytes buffer_;
    std::size_t submessages_ = 0;
    // Submessages the builder put in itself (INFO_DST); a message of only these is not sent.
    std::size_t own_submessages_ = 0;
};

}  // namespace halvora::rtps
