#pragma once
// The participant-message endpoints (writer 00 02 00 C2, reader 00 02 00 C7) that carry writer
// liveliness. A participant that announces them must run them: a Fast DDS reader that never
// hears a HEARTBEAT from the writer we announce asks for one every ~70 ms, forever.
//
// Pure: time comes in as an argument, datagrams go out as return values.

#include <vector>

#include "common/time.hpp"
#include "discovery/spdp.hpp"
#include "rtps/datagram.hpp"
#include "rtps/message_builder.hpp"
#include "rtps/reliable_reader.hpp"
#include "rtps/reliable_writer.hpp"

namespace halvora::discovery {

// Builtin endpoint set bits of a participant's message writer and reader.
inline constexpr std::uint32_t PARTICIPANT_MESSAGE_WRITER_BIT = 0x00000400;
inline constexpr std::uint32_t PARTICIPANT_MESSAGE_READER_BIT = 0x00000800;

class WlpEndpoint {
  public:
    [[nodiscard]] static rtps::WireResult<WlpEndpoint> create(const rtps::GuidPrefix& local,
                                                              rtps::VendorId vendor);

    void on_participant_discovered(const DiscoveredParticipant& participant);
    void remove_participant(const rtps::GuidPrefix& prefix);

    // Routes the participant-message submessages of a received message; returns the samples
    // (liveliness assertions) the reader delivered.
    std::vector<rtps::DeliveredSample> handle_datagram(const rtps::ParsedDatagram& message,
                                                       common::Instant now);

    [[nodiscard]] rtps::WireResult<std::vector<rtps::OutboundDatagram>> tick(common::Instant now);

    const rtps::ReliableWriter& writer() const { return writer_; }
    const rtps::ReliableReader& reader() const { return reader_; }

  private:
    WlpEndpoint(rtps::GuidPrefix local, rtps::ReliableWriter writer, rtps::ReliableReader reader)
        : local_(local), writer_(std::move(writer)), reader_(std::move(reader)) {}

    rtps::GuidPrefix local_;
    rtps::ReliableWriter writer_;
    rtps::ReliableReader reader_;
};

}  // namespace halvora::discovery
