#pragma once
// The DDS-XTypes type lookup service (7.6.3.3) on its four builtin endpoints: request writer and
// reader (00 03 00 C3 / C4), reply writer and reader (00 03 01 C3 / C4). The server answers
// getTypes and getTypeDependencies from the participant's TypeRegistry; the client sends
// requests, matches each reply to the request it answers and adds what it was sent to the
// registry.
//
// Two formats, chosen by the remote participant's vendor: between participants of our vendor the
// compact bodies of xtypes/type_lookup.hpp (requests without a selector, replies led by the
// identity of their request); with every other vendor the standard RPC messages as Cyclone DDS
// writes them (its GUID word order for Cyclone, octet order for the others).
//
// Each remote participant gets writers of its own (the same GUIDs, one sequence of numbers per
// peer): a request or a reply goes to the one participant it is for, in its format, and the
// reliable writer repairs and fragments it like any sample. They send to the metatraffic
// locators the participant announced, never to where a datagram came from.
//
// Pure: time comes in as an argument, datagrams go out as return values.
// Thread safety: distinct objects safe, shared objects unsafe (the runtime locks).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "discovery/spdp.hpp"
#include "rtps/datagram.hpp"
#include "rtps/reliable_reader.hpp"
#include "rtps/reliable_writer.hpp"
#include "xtypes/type_lookup.hpp"

namespace halvora::discovery {

// Builtin endpoint set bits of the four endpoints.
inline constexpr std::uint32_t TYPELOOKUP_REQUEST_WRITER_BIT = 1u << 12;
inline constexpr std::uint32_t TYPELOOKUP_REQUEST_READER_BIT = 1u << 13;
inline constexpr std::uint32_t TYPELOOKUP_REPLY_WRITER_BIT = 1u << 14;
inline constexpr std::uint32_t TYPELOOKUP_REPLY_READER_BIT = 1u << 15;
inline constexpr std::uint32_t TYPELOOKUP_ENDPOINT_BITS = 0x0000F000;

inline constexpr rtps::EntityId TYPELOOKUP_REQUEST_WRITER{{0x00, 0x03, 0x00}, 0xC3};
inline constexpr rtps::EntityId TYPELOOKUP_REQUEST_READER{{0x00, 0x03, 0x00}, 0xC4};
inline constexpr rtps::EntityId TYPELOOKUP_REPLY_WRITER{{0x00, 0x03, 0x01}, 0xC3};
inline constexpr rtps::EntityId TYPELOOKUP_REPLY_READER{{0x00, 0x03, 0x01}, 0xC4};

inline constexpr rtps::VendorId VENDOR_ID_CYCLONE{{0x01, 0x10}};

struct TypeLookupLimits {
    // A request not answered by then is given up.
    common::Duration timeout = std::chrono::seconds(5);
    std::size_t max_pending = 256;
    // Largest request or reply taken in (fragments are reassembled up to it).
    std::size_t max_message_bytes = 1u << 20;
    xtypes::ReplyLimits reply;
};

struct TypeLookupError {
    enum class Kind : std::uint8_t {
        UnknownParticipant,  // not discovered, or gone
        NoService,           // the participant announced no type lookup request reader
        TooManyPending,
        Encode,
    };
    Kind kind = Kind::UnknownParticipant;
    std::string message() const;
};

// What became of a request this participant sent.
struct TypeLookupOutcome {
    enum class Status : std::uint8_t { Answered, TimedOut, Abandoned };
    std::uint64_t request = 0;
    rtps::GuidPrefix participant;
    xtypes::LookupKind kind = xtypes::LookupKind::GetTypes;
    Status status = Status::Answered;
    std::vector<xtypes::TypeIdentifier> requested;
    // getTypes: the requested identifiers the registry holds now.
    std::vector<xtypes::TypeIdentifier> resolved;
    // getTypeDependencies: one page of the dependencies and where the next one starts.
    std::vector<xtypes::TypeIdentifierWithSize> dependencies;
    xtypes::ContinuationPoint continuation;
};

// Saturating counts of what the service dropped.
struct TypeLookupCounters {
    std::uint64_t requests_answered = 0;
    std::uint64_t requests_dropped = 0;     // undecodable, or from an unknown participant
    std::uint64_t replies_unmatched = 0;    // no pending request of ours is answered by it
    std::uint64_t replies_undecodable = 0;
    std::uint64_t objects_rejected = 0;     // not asked for, or not hashing to their identifier
    std::uint64_t requests_timed_out = 0;
};

class TypeLookupService {
  public:
    // `writer_metrics`: where the writers made per peer count (none: the process-wide set).
    [[nodiscard]] static rtps::WireResult<TypeLookupService> create(
        const rtps::GuidPrefix& local, rtps::VendorId vendor, TypeLookupLimits limits = {},
        std::optional<telemetry::RtpsMetrics> writer_metrics = std::nullopt);

    // Connects the type lookup endpoints the participant announces (a known one is connected
    // again with what it announces now).
    void on_participant_discovered(const DiscoveredParticipant& participant);
    // Forgets the participant; its pending requests come back Abandoned.
    std::vector<TypeLookupOutcome> remove_participant(const rtps::GuidPrefix& participant);
    // Whether requests can be sent to the participant.
    bool can_ask(const rtps::GuidPrefix& participant) const;

    // Sends a request to one participant; returns its number, which the outcome carries.
    [[nodiscard]] Result<std::uint64_t, TypeLookupError> request(
        const rtps::GuidPrefix& participant, xtypes::LookupKind kind,
        std::vector<xtypes::TypeIdentifier> type_ids, const xtypes::ContinuationPoint& continuation,
        common::Instant now, std::vector<rtps::OutboundDatagram>& out);

    // Routes the type lookup submessages of a received message: requests are answered (replies
    // in `out`), replies complete the requests they answer.
    std::vector<TypeLookupOutcome> handle_datagram(const rtps::ParsedDatagram& message,
                                                   common::Instant now,
                                                   std::vector<rtps::OutboundDatagram>& out);

    // Heartbeats, acknowledgements and repairs of the endpoints; requests past their time out.
    std::vector<TypeLookupOutcome> tick(common::Instant now,
                                        std::vector<rtps::OutboundDatagram>& out);

    // The types this participant answers for and has learnt.
    xtypes::TypeRegistry& registry() { return registry_; }
    const xtypes::TypeRegistry& registry() const { return registry_; }
    std::size_t pending() const { return pending_.size(); }
    // When tick() next has something to do: a heartbeat, an acknowledgement, a request's time.
    std::optional<common::Instant> next_deadline() const;
    const TypeLookupCounters& counters() const { return counters_; }

  private:
    struct Peer {
        rtps::VendorId vendor;
        std::vector<rtps::Locator> locators;
        std::optional<rtps::ReliableWriter> request_writer;  // to its request reader
        std::optional<rtps::ReliableWriter> reply_writer;    // to its reply reader
    };
    struct Pending {
        rtps::GuidPrefix participant;
        xtypes::LookupKind kind = xtypes::LookupKind::GetTypes;
        std::vector<xtypes::TypeIdentifier> requested;
        rtps::SequenceNumber sequence_number = 0;  // of the request's DATA, in the peer's writer
        bool standard = false;
        common::Instant deadline;
    };

    TypeLookupService(rtps::GuidPrefix local, rtps::VendorId vendor, TypeLookupLimits limits,
                      rtps::ReliableReader request_reader, rtps::ReliableReader reply_reader)
        : local_(local),
          vendor_(vendor),
          limits_(limits),
          request_reader_(std::move(request_reader)),
          reply_reader_(std::move(reply_reader)) {}

    friend struct TypeLookupRouting;
    rtps::WireResult<rtps::ReliableWriter> make_writer(const rtps::EntityId& id,
                                                       const rtps::GuidPrefix& peer,
                                                       const rtps::EntityId& remote_reader,
                                                       const std::vector<rtps::Locator>& locators);
    bool ours(const Peer& peer) const { return peer.vendor == vendor_; }
    void answer(const rtps::DeliveredSample& request, std::vector<rtps::OutboundDatagram>& out);
    void complete(const rtps::DeliveredSample& reply, std::vector<TypeLookupOutcome>& outcomes);
    TypeLookupOutcome finish(std::uint64_t id, const Pending& p,
                             TypeLookupOutcome::Status status) const;

    rtps::GuidPrefix local_;
    rtps::VendorId vendor_;
    TypeLookupLimits limits_;
    std::optional<telemetry::RtpsMetrics> writer_metrics_;
    rtps::ReliableReader request_reader_;
    rtps::ReliableReader reply_reader_;
    std::map<rtps::GuidPrefix, Peer> peers_;
    xtypes::TypeRegistry registry_;
    // By request number, which grows: iteration is issue order.
    std::map<std::uint64_t, Pending> pending_;
    std::uint64_t next_request_ = 1;
    TypeLookupCounters counters_;
};

}  // namespace halvora::discovery
