#pragma once
// Endpoint discovery: four reliable builtin writers and four readers (publications and
// subscriptions, plain and secure) exchange PublicationBuiltinTopicData and
// SubscriptionBuiltinTopicData records; DiscoveredEndpointsCache keeps every remote endpoint.
//
// Pure: time comes in as an argument, datagrams go out as return values.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/time.hpp"
#include "discovery/spdp.hpp"
#include "rtps/datagram.hpp"
#include "rtps/message_builder.hpp"
#include "rtps/publication_data.hpp"
#include "rtps/reliable_reader.hpp"
#include "rtps/reliable_writer.hpp"
#include "rtps/subscription_data.hpp"
#include "rtps/types.hpp"
#include "telemetry/metrics.hpp"
#include "telemetry/protocol_metrics.hpp"

namespace halvora::discovery {

inline constexpr rtps::EntityId SECURE_PUBLICATIONS_WRITER{{0xFF, 0x00, 0x03}, 0xC2};
inline constexpr rtps::EntityId SECURE_PUBLICATIONS_READER{{0xFF, 0x00, 0x03}, 0xC7};
inline constexpr rtps::EntityId SECURE_SUBSCRIPTIONS_WRITER{{0xFF, 0x00, 0x04}, 0xC2};
inline constexpr rtps::EntityId SECURE_SUBSCRIPTIONS_READER{{0xFF, 0x00, 0x04}, 0xC7};

struct DiscoveredPublication {
    rtps::PublicationBuiltinTopicData data;
    Instant last_insert;
};
struct DiscoveredSubscription {
    rtps::SubscriptionBuiltinTopicData data;
    Instant last_insert;
};

class DiscoveredEndpointsCache {
  public:
    // `metrics`: where the endpoints_known gauges are set (see DiscoveredParticipantsCache).
    explicit DiscoveredEndpointsCache(
        telemetry::DiscoveryMetrics metrics = telemetry::discovery_metrics())
        : metrics_(std::move(metrics)) {}

    // True when the endpoint is new; a known one is replaced and refreshed.
    bool insert_publication(rtps::PublicationBuiltinTopicData record, Instant now);
    bool insert_subscription(rtps::SubscriptionBuiltinTopicData record, Instant now);
    std::optional<rtps::PublicationBuiltinTopicData> remove_publication(const rtps::Guid& guid);
    std::optional<rtps::SubscriptionBuiltinTopicData> remove_subscription(const rtps::Guid& guid);
    // Removes every endpoint of one participant; returns the removed publication and
    // subscription GUIDs.
    std::pair<std::vector<rtps::Guid>, std::vector<rtps::Guid>> remove_participant(
        const rtps::GuidPrefix& prefix);

    // True when a known publication, or else a known subscription, has this topic with another
    // type name.
    bool topic_name_conflicts(const std::string& topic, const std::string& type) const;

    const std::map<rtps::Guid, DiscoveredPublication>& publications() const { return pubs_; }
    const std::map<rtps::Guid, DiscoveredSubscription>& subscriptions() const { return subs_; }

  private:
    void publish_counts() const;

    telemetry::DiscoveryMetrics metrics_;
    std::map<rtps::Guid, DiscoveredPublication> pubs_;
    std::map<rtps::Guid, DiscoveredSubscription> subs_;
    // Per participant, its endpoints' GUIDs, so that a participant leaving is one lookup.
    std::map<rtps::GuidPrefix, std::set<rtps::Guid>> pub_index_;
    std::map<rtps::GuidPrefix, std::set<rtps::Guid>> sub_index_;
};

// What one received message (or one participant leaving) changed.
struct SedpEvents {
    std::vector<rtps::PublicationBuiltinTopicData> publications;
    std::vector<rtps::SubscriptionBuiltinTopicData> subscriptions;
    std::vector<rtps::Guid> removed_publications;
    std::vector<rtps::Guid> removed_subscriptions;

    bool empty() const {
        return publications.empty() && subscriptions.empty() && removed_publications.empty() &&
               removed_subscriptions.empty();
    }
};

// The records our builtin writers hold (plain and secure together): the latest of each of our
// endpoints, and the removals some matched participant has not acknowledged yet.
struct SedpHistorySize {
    std::size_t publications = 0;
    std::size_t subscriptions = 0;
    std::size_t removals = 0;
};

// Saturating counts of what SEDP refused.
struct SedpCounters {
    std::uint64_t undecodable_records = 0;  // one record dropped, the rest of its batch kept
    std::uint64_t foreign_records = 0;      // a record or removal naming another participant
};

class SedpStack {
  public:
    // `metrics`: where SEDP updates and known endpoints are counted, `writer_metrics` where the
    // builtin writers count (none: the process-wide set); a runtime passes the sets of its own
    // registry.
    [[nodiscard]] static rtps::WireResult<SedpStack> create(
        const rtps::GuidPrefix& local, rtps::VendorId vendor,
        telemetry::DiscoveryMetrics metrics = telemetry::discovery_metrics(),
        std::optional<telemetry::RtpsMetrics> writer_metrics = std::nullopt);

    // Connects the builtin endpoints the participant announces. The secure ones only with
    // `security_installed`: some stacks announce their secure bits without any security.
    void on_participant_discovered(const DiscoveredParticipant& participant,
                                   bool security_installed);
    // Forgets a participant: its proxies on every builtin endpoint and its endpoints in the
    // cache, which come back as removals.
    SedpEvents remove_participant(const rtps::GuidPrefix& prefix);

    [[nodiscard]] rtps::WireResult<std::vector<rtps::OutboundDatagram>> announce_publication(
        const rtps::PublicationBuiltinTopicData& record);
    [[nodiscard]] rtps::WireResult<std::vector<rtps::OutboundDatagram>> announce_subscription(
        const rtps::SubscriptionBuiltinTopicData& record);
    // The writers keep one record per endpoint (the latest announcement, or its removal), so
    // that a participant joining at any time learns of every endpoint that lives, however many
    // came and went before.
    //
    // One of our endpoints is gone: its record is disposed and unregistered (K flag with the
    // serialized ENDPOINT_GUID, KEY_HASH and STATUS_INFO inline: the form both Cyclone DDS and
    // Fast DDS act on), reliably and in order with the announcements. The removal replaces the
    // endpoint's announcement in the history (a late joiner has nothing to learn of the
    // endpoint) and leaves it once every matched reader has acknowledged it.
    [[nodiscard]] rtps::WireResult<std::vector<rtps::OutboundDatagram>> dispose_publication(
        const rtps::Guid& endpoint);
    [[nodiscard]] rtps::WireResult<std::vector<rtps::OutboundDatagram>> dispose_subscription(
        const rtps::Guid& endpoint);

    // Routes every SEDP submessage of a received message to its builtin endpoint and absorbs
    // the records delivered.
    SedpEvents handle_datagram(const rtps::ParsedDatagram& message, Instant now);

    // Heartbeats, acknowledgements and repairs of all eight endpoints.
    [[nodiscard]] rtps::WireResult<std::vector<rtps::OutboundDatagram>> tick(Instant now);
    // When tick() next has something to send (nullopt: nothing is planned).
    std::optional<Instant> next_deadline() const;

    void set_secure_announcements(bool on) { secure_announcements_ = on; }
    // Remote builtin endpoints matched, over all eight local ones.
    std::size_t proxy_count() const;
    const DiscoveredEndpointsCache& cache() const { return cache_; }
    SedpHistorySize history_size() const;
    const SedpCounters& counters() const { return counters_; }
    const rtps::ReliableWriter& publications_writer() const { return writers_[0]; }
    const rtps::ReliableWriter& subscriptions_writer() const { return writers_[1]; }
    const rtps::ReliableReader& publications_reader() const { return readers_[0]; }
    const rtps::ReliableReader& subscriptions_reader() const { return readers_[1]; }

  private:
    SedpStack(rtps::GuidPrefix local, std::vector<rtps::ReliableWriter> writers,
              std::vector<rtps::ReliableReader> readers, telemetry::DiscoveryMetrics metrics)
        : local_(local),
          writers_(std::move(writers)),
          readers_(std::move(readers)),
          cache_(metrics),
          metrics_(std::move(metrics)) {}

    friend struct SedpRouting;
    // Decodes one live record and, when it is the sender's own, stores and reports it.
    template <class Record, class Insert>
    void absorb_record(const rtps::DeliveredSample& s, const rtps::Guid& writer,
                       telemetry::Counter& updates, std::vector<Record>& out, Insert&& insert);
    void absorb(std::size_t reader_index, const rtps::Guid& writer,
                std::vector<rtps::DeliveredSample>& samples, Instant now, SedpEvents& events);
    rtps::WireResult<std::vector<rtps::OutboundDatagram>> announce(std::size_t writer,
                                                                   const rtps::Guid& endpoint,
                                                                   common::ByteView record);
    rtps::WireResult<std::vector<rtps::OutboundDatagram>> dispose(std::size_t writer,
                                                                  const rtps::Guid& endpoint);

    rtps::GuidPrefix local_;
    // publications, subscriptions, secure publications, secure subscriptions.
    std::vector<rtps::ReliableWriter> writers_;
    std::vector<rtps::ReliableReader> readers_;
    DiscoveredEndpointsCache cache_;
    telemetry::DiscoveryMetrics metrics_;
    SedpCounters counters_;
    bool secure_announcements_ = false;
};

}  // namespace halvora::discovery
