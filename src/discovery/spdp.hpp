#pragma once
// Participant discovery: our announcement (SpdpBeacon), reading other participants'
// announcements and disposes (SpdpReader), and the table of participants we know, each kept
// alive by its announced lease (DiscoveredParticipantsCache).
//
// Pure: time comes in as an argument (elapsed since the runtime started); nothing is sent here.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "common/time.hpp"
#include "rtps/participant_data.hpp"
#include "rtps/types.hpp"
#include "rtps/wire_error.hpp"
#include "telemetry/protocol_metrics.hpp"

namespace halvora::discovery {

using common::Duration;
using common::Instant;

// An RTPS Duration_t as a finite span of time (rtps::to_nanos); infinite (or negative) durations
// give nullopt, which the lease code reads as "never expires".
std::optional<Duration> to_duration(const rtps::Duration& d);
// The other way round (rtps::duration_from_nanos): nothing below zero, seconds capped at
// INT32_MAX.
rtps::Duration to_wire_duration(Duration d);

class SpdpBeacon {
  public:
    // `metrics`: where the announcements are counted; a runtime passes the set of its own
    // registry (the process-wide set is for tests and tools).
    SpdpBeacon(rtps::ParticipantBuiltinTopicData data, rtps::VendorId vendor,
               rtps::SequenceNumber first_sn = 1,
               telemetry::DiscoveryMetrics metrics = telemetry::discovery_metrics())
        : data_(std::move(data)),
          vendor_(vendor),
          next_sn_(first_sn),
          metrics_(std::move(metrics)) {}

    // One complete announcement message with a fresh sequence number. Counts
    // dds_discovery_spdp_announcements_sent_total, also when it fails. ValueOutOfRange
    // "spdp beacon sequence overflow".
    [[nodiscard]] rtps::WireResult<common::Bytes> serialize();
    // Our participant leaves: a dispose both Cyclone DDS and Fast DDS act on (K flag, KEY_HASH
    // and STATUS_INFO "disposed | unregistered" inline, the GUID as serialized key).
    [[nodiscard]] rtps::WireResult<common::Bytes> serialize_dispose();

    const rtps::ParticipantBuiltinTopicData& data() const { return data_; }
    rtps::SequenceNumber next_sequence_number() const { return next_sn_; }

  private:
    rtps::ParticipantBuiltinTopicData data_;
    rtps::VendorId vendor_;
    rtps::SequenceNumber next_sn_;
    telemetry::DiscoveryMetrics metrics_;
};

struct DiscoveredParticipant {
    rtps::ParticipantBuiltinTopicData data;
    // From the RTPS header of the message that carried the record.
    rtps::GuidPrefix guid_prefix;
    rtps::VendorId vendor_id;
};

// A participant that announced it is leaving.
struct ParticipantGone {
    rtps::GuidPrefix guid_prefix;
};

struct NoParticipantData {};

using SpdpMessage = std::variant<DiscoveredParticipant, ParticipantGone, NoParticipantData>;

class SpdpReader {
  public:
    // The first usable SPDP DATA of the message (writer 00 01 00 C2 or the secure FF 01 01 C2):
    // a live record, or a dispose (STATUS_INFO disposed or unregistered, with the key from the
    // inline KEY_HASH or from the serialized PARTICIPANT_GUID). Records and disposes that name
    // another participant than the RTPS header's prefix are dropped: nobody may speak for
    // someone else. The decode error of a record that is not unsupported is returned.
    [[nodiscard]] static rtps::WireResult<SpdpMessage> parse_datagram(common::ByteView message);
};

struct KnownParticipant {
    DiscoveredParticipant participant;
    // When the participant last gave a sign of life, and for how long that counts.
    Instant last_seen;
    std::optional<Duration> lease;
};

class DiscoveredParticipantsCache {
  public:
    // Participants beyond this number are refused until others leave or expire: every known
    // participant costs SEDP proxies and periodic traffic, and forged prefixes are free.
    static constexpr std::size_t DEFAULT_CAPACITY = 1024;

    // `metrics`: where the participants_known gauge is set; a runtime passes the set of its own
    // registry, so that two runtimes in one process do not overwrite each other's count.
    explicit DiscoveredParticipantsCache(
        std::size_t capacity = DEFAULT_CAPACITY,
        telemetry::DiscoveryMetrics metrics = telemetry::discovery_metrics())
        : capacity_(capacity == 0 ? 1 : capacity), metrics_(std::move(metrics)) {}

    enum class Insert : std::uint8_t { New, Updated, Refused };
    // The latest announcement always replaces the stored one; `now` refreshes the lease. Sets
    // the dds_discovery_participants_known gauge.
    Insert insert(DiscoveredParticipant participant, Instant now);
    // Any message from a known participant proves it alive.
    void refresh(const rtps::GuidPrefix& prefix, Instant now);
    // Removes one participant; returns whether it was known.
    bool remove(const rtps::GuidPrefix& prefix);
    // Removes and returns every participant whose lease ran out by `now`.
    std::vector<rtps::GuidPrefix> expire(Instant now);
    // The earliest instant at which expire() will remove someone.
    std::optional<Instant> next_expiry() const;

    const KnownParticipant* find(const rtps::GuidPrefix& prefix) const;
    const std::map<rtps::GuidPrefix, KnownParticipant>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }
    std::uint64_t refused() const { return refused_; }

  private:
    void publish_count() const;

    std::size_t capacity_;
    telemetry::DiscoveryMetrics metrics_;
    std::map<rtps::GuidPrefix, KnownParticipant> entries_;
    std::uint64_t refused_ = 0;
};

// One unicast locator per participant: its metatraffic unicast locator, else its default one;
// participants with neither (or with a kind no socket serves) are skipped.
std::vector<rtps::Locator> unicast_targets(const rtps::ParticipantBuiltinTopicData& p);

}  // namespace halvora::discovery
