/*
 * Assembles outbound RTPS messages in one buffer capped at the MTU. The constructor and open()
 * write the RTPS header, plus an optional INFO_DST. try_add_submessage_split is the single append
 * path, and append_or_roll_over wraps it by flushing a full message into the caller's vector and
 * reopening. take() hands a message out only when submessages_ exceeds own_submessages_.
 */
#include "rtps/message_builder.hpp"

#include <algorithm>
#include <cstring>

#include "common/assert.hpp"
#include "rtps/datagram.hpp"
#include "rtps/submessages.hpp"
#include "rtps/wire_internal.hpp"

namespace halvora::rtps {

namespace {

// What a fresh message reserves. Messages for rings and streams may grow to 64,000 bytes, but
// reserving that much for every message (a few small samples, a HEARTBEAT) costs a large
// allocation each time, which the allocator hands back to the system and faults in again:
// they grow when a submessage needs it instead.
constexpr std::size_t FIRST_RESERVE = 16384;
// 16 bytes: the 4-byte submessage header plus the 12-byte GuidPrefix.
constexpr std::size_t INFO_DST_SIZE = SUBMESSAGE_HEADER_SIZE + 12;

std::string_view too_large_text(std::uint8_t id) {
    switch (id) {
        case submessage_id::HEARTBEAT:
            return "HEARTBEAT body exceeds u16::MAX";
        case submessage_id::GAP:
            return "GAP body exceeds u16::MAX";
        case submessage_id::DATA:
            return "DATA body exceeds u16::MAX";
        default:
            return "submessage body exceeds u16::MAX";
    }
}

}  // namespace

MessageBuilder::MessageBuilder(const GuidPrefix& local_prefix, VendorId vendor, std::size_t mtu,
                               SharedTargets targets, std::optional<GuidPrefix> info_dst)
    : prefix_(local_prefix), vendor_(vendor), mtu_(mtu), targets_(std::move(targets)) {
    HV_ENFORCE(mtu >= RTPS_HEADER_SIZE, "MTU must accommodate at least the 20-byte RTPS header");
    open();
    // This means mtu_ >= 36 (a 20-byte header plus a 16-byte INFO_DST); with an mtu of 30 the
    // message opens without INFO_DST.
    if (info_dst && mtu_ > RTPS_HEADER_SIZE + INFO_DST_SIZE - 1) {
        write_submessage_header(buffer_, submessage_id::INFO_DST, FLAG_E, 12);
        buffer_.insert(buffer_.end(), info_dst->bytes.begin(), info_dst->bytes.end());
        ++submessages_;
        // open() zeroes both counters, so a message reopened by a roll-over carries no INFO_DST.
        own_submessages_ = submessages_;
    }
}

void MessageBuilder::open() {
    buffer_.clear();
    buffer_.reserve(std::min(mtu_, FIRST_RESERVE));
    write_rtps_header(buffer_, prefix_, PROTOCOL_VERSION_2_5, vendor_);
    submessages_ = 0;
    own_submessages_ = 0;
}

MessageBuilder::AddResult MessageBuilder::try_add_submessage_split(std::uint8_t id,
                                                                   std::uint8_t flags,
                                                                   common::ByteView part1,
                                                                   common::ByteView part2) {
    const std::size_t body = part1.size() + part2.size();
    if (body > UINT16_MAX) return {AddResult::Kind::TooLarge, 0, 0};
    const std::size_t needed = body + SUBMESSAGE_HEADER_SIZE;
    // Clamped at zero rather than wrapping. With mtu 1500 and 1480 bytes written, a 20-byte body
    // needs 24 and gets DoesNotFit {24, 20}.
    const std::size_t available = mtu_ > buffer_.size() ? mtu_ - buffer_.size() : 0;
    if (needed > available) return {AddResult::Kind::DoesNotFit, needed, available};
    if (buffer_.capacity() < buffer_.size() + needed) {
        // Doubling keeps many small submessages from reallocating each time; a large one gets
        // exactly its room.
        buffer_.reserve(std::min(mtu_, std::max(buffer_.size() + needed, 2 * buffer_.capacity())));
    }
    // The cast cannot truncate because body was checked against UINT16_MAX above.
    write_submessage_header(buffer_, id, flags, static_cast<std::uint16_t>(body));
    buffer_.insert(buffer_.end(), part1.begin(), part1.end());
    buffer_.insert(buffer_.end(), part2.begin(), part2.end());
    ++submessages_;
    return {AddResult::Kind::Added, 0, 0};
}

// Seconds are truncated to 32 bits and followed by the fraction, both little-endian to match
// FLAG_E; with the header this needs 12 bytes of room.
bool MessageBuilder::try_add_info_ts(const Time& time) {
    std::array<std::uint8_t, 8> body{};
    auto seconds = common::to_order(static_cast<std::uint32_t>(time.seconds), std::endian::little);
    auto fraction = common::to_order(time.fraction, std::endian::little);
    std::memcpy(body.data(), &seconds, 4);
    std::memcpy(body.data() + 4, &fraction, 4);
    return try_add_submessage(submessage_id::INFO_TS, FLAG_E, body).kind == AddResult::Kind::Added;
}

WireResult<void> MessageBuilder::append_or_roll_over(std::uint8_t id, std::uint8_t flags,
                                                     common::ByteView part1, common::ByteView part2,
                                                     std::vector<OutboundDatagram>& out) {
    const std::size_t body = part1.size() + part2.size();
    // Checked first so an oversized body gets the id-specific text instead of a bare TooLarge.
    if (body > UINT16_MAX) return unexpected(WireError::value_out_of_range(too_large_text(id)));
    if (try_add_submessage_split(id, flags, part1, part2).kind == AddResult::Kind::Added) {
        return {};
    }
    // Fails before flushing when even a fresh message, with 20 + 4 bytes of headers, cannot hold
    // the body, which leaves the current message intact.
    if (body + RTPS_HEADER_SIZE + SUBMESSAGE_HEADER_SIZE > mtu_) {
        return unexpected(
            WireError::value_out_of_range("submessage does not fit into fresh datagram"));
    }
    if (auto done = take()) out.push_back(std::move(*done));
    open();
    auto added = try_add_submessage_split(id, flags, part1, part2);
    // Holds because a fresh message is 20 bytes and body + 24 <= mtu_ was checked above.
    HV_ASSERT(added.kind == AddResult::Kind::Added, "fresh message refused a fitting body");
    (void)added;
    return {};
}

std::optional<OutboundDatagram> MessageBuilder::take() {
    // A message holding only the header, or the header and INFO_DST, is not sent.
    if (submessages_ == own_submessages_) return std::nullopt;
    OutboundDatagram d{std::move(buffer_), targets_};
    // The builder is left without a header; append_or_roll_over reopens it at once, while finish()
    // consumes it.
    buffer_ = common::Bytes();
    submessages_ = 0;
    own_submessages_ = 0;
    return d;
}

std::optional<OutboundDatagram> MessageBuilder::finish() && {
    return take();
}

}  // namespace halvora::rtps
