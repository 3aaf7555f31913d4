#pragma once
// The participant-message endpoints (writer 00 02 00 C2, reader 00 02 00 C7) that carry writer
// liveliness. A participant that announces them must run them: a Fast DDS reader that never
// hears a HEARTBEAT from the writer we announce asks for one every ~70 ms, forever.
//
// Send side: an AUTOMATIC pulse every period (the first at once), and a MANUAL_BY_PARTICIPANT
// pulse on the tick after the participant's liveliness was asserted. Pulses are samples of the
// reliable writer, so a reader that missed one is repaired and a late joiner gets the last.
// Receive side: the latest pulse of each discovered participant, dropped with the participant.
//
// Pure: time comes in as an argument, datagrams go out as return values.

#include <map>
#include <optional>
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

// What we last heard from one remote participant's liveliness writer.
struct RemoteLiveliness {
    // The kind of the latest pulse (rtps::PARTICIPANT_MESSAGE_KIND_*), its data and arrival.
    std::uint32_t kind = 0;
    common::Bytes data;
    common::Instant at;
    // The latest pulse of each of the two standard kinds.
    std::optional<common::Instant> automatic_at;
    std::optional<common::Instant> manual_at;
    std::uint64_t pulses = 0;  // saturating

    friend bool operator==(const RemoteLiveliness&, const RemoteLiveliness&) = default;
};

class WlpEndpoint {
  public:
    // `period` is the interval of AUTOMATIC pulses; zero sends none. `writer_metrics`: where the
    // writer counts (none: the process-wide set).
    [[nodiscard]] static rtps::WireResult<WlpEndpoint> create(
        const rtps::GuidPrefix& local, rtps::VendorId vendor, common::Duration period = {},
        std::optional<telemetry::RtpsMetrics> writer_metrics = std::nullopt);

    void on_participant_discovered(const DiscoveredParticipant& participant);
    // Forgets the participant's proxies and its liveliness entry.
    void remove_participant(const rtps::GuidPrefix& prefix);

    // Routes the participant-message submessages of a received message and records the pulses
    // the reader delivered; returns those samples.
    std::vector<rtps::DeliveredSample> handle_datagram(const rtps::ParsedDatagram& message,
                                                       common::Instant now);

    // Pulses that are due, then heartbeats, repairs and acknowledgements. Errors are the
    // writer's and reader's encoding errors; a pulse that fails stays due.
    [[nodiscard]] rtps::WireResult<std::vector<rtps::OutboundDatagram>> tick(common::Instant now);

    // The interval of AUTOMATIC pulses from now on; the next one is due one new period after
    // the last (at once if that has passed). Zero stops them.
    void set_period(common::Duration period);
    common::Duration period() const { return period_; }
    // Our participant's MANUAL_BY_PARTICIPANT liveliness was asserted: the next tick pulses,
    // unless the last manual pulse is more recent than the manual interval, then the first tick
    // after it. Assertions in between make one pulse.
    void assert_manual() { manual_pending_ = true; }
    void set_manual_interval(common::Duration interval) { manual_interval_ = interval; }
    // When tick() next has a pulse to send (nullopt: none is planned).
    std::optional<common::Instant> next_pulse() const;
    // When tick() next has anything to send: a pulse, a heartbeat, an acknowledgement.
    std::optional<common::Instant> next_deadline() const;

    // Remote participants that pulsed, by GUID prefix. Only discovered participants are
    // recorded, so the table never outgrows the participant table and leaves with it.
    const std::map<rtps::GuidPrefix, RemoteLiveliness>& remote_liveliness() const {
        return remote_;
    }
    std::uint64_t pulses_sent() const { return pulses_sent_; }

    const rtps::ReliableWriter& writer() const { return writer_; }
    const rtps::ReliableReader& reader() const { return reader_; }

  private:
    WlpEndpoint(rtps::GuidPrefix local, rtps::ReliableWriter writer, rtps::ReliableReader reader,
                common::Duration period)
        : local_(local), writer_(std::move(writer)), reader_(std::move(reader)), period_(period) {}

    [[nodiscard]] rtps::WireResult<void> pulse(std::uint32_t kind,
                                               std::vector<rtps::OutboundDatagram>& out);
    void record(const rtps::DeliveredSample& sample, common::Instant now);

    rtps::GuidPrefix local_;
    rtps::ReliableWriter writer_;
    rtps::ReliableReader reader_;
    common::Duration period_;
    // When the last AUTOMATIC pulse went out; none yet means the first tick sends one.
    std::optional<common::Instant> last_automatic_;
    bool manual_pending_ = false;
    common::Duration manual_interval_{0};
    std::optional<common::Instant> last_manual_;
    std::uint64_t pulses_sent_ = 0;
    std::map<rtps::GuidPrefix, RemoteLiveliness> remote_;
};

}  // namespace halvora::discovery
