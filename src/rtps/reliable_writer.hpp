#pragma once
// The stateful reliable writer (DDSI-RTPS 8.4.9): numbers samples, keeps them in its history,
// pushes them to matched readers, fragments large samples, sends HEARTBEATs and repairs what
// ACKNACK and NACK_FRAG report missing.
//
// Pure: time comes in as an argument, messages go out as return values; nothing is sent here.
// Thread safety: distinct objects safe, shared objects unsafe (the owner holds its lock).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/instant.hpp"
#include "rtps/history_cache.hpp"
#include "rtps/message_builder.hpp"
#include "rtps/reader_proxy.hpp"
#include "rtps/submessages.hpp"
#include "rtps/types.hpp"
#include "rtps/wire_error.hpp"
#include "telemetry/protocol_metrics.hpp"

namespace halvora::telemetry {
struct RtpsMetrics;
}

namespace halvora::rtps {

struct ReliableWriterConfig {
    Guid writer_guid;
    HistoryKind history_kind = HistoryKind::KeepLast;
    std::size_t history_depth = 32;
    std::size_t max_samples = 1024;
    // KEEP_LAST depth per instance (see InstanceRetention). The changes of unregistered
    // instances then leave as soon as every matched reliable reader has acknowledged them.
    std::optional<InstanceRetention> per_instance;
    common::Duration heartbeat_period = std::chrono::milliseconds(100);
    // How long a repeated request for a sample just resent waits (see ReaderProxy::resent_at).
    common::Duration repair_holdoff = std::chrono::milliseconds(5);
    // Largest message built, RTPS header included.
    std::size_t mtu = 1472;
    // Payload bytes per DATA_FRAG; longer samples are fragmented.
    std::size_t fragment_size = 1344;
    VendorId vendor_id = VENDOR_ID_HALVORA;
    std::vector<ReaderProxy> reader_proxies;
    // Where heartbeats, acknacks and retransmissions are counted: a runtime passes the set of
    // its own registry; none counts in the process-wide set.
    std::optional<telemetry::RtpsMetrics> metrics;
};

// Saturating counts of what the writer refused or could not attribute.
struct WriterCounters {
    std::uint64_t acknack_unknown_reader = 0;
    std::uint64_t nackfrag_unknown_reader = 0;
    std::uint64_t nackfrag_accepted = 0;
    // Requests naming sequence numbers never written, or fragments the sample does not have.
    std::uint64_t acknack_rejected = 0;
    std::uint64_t nackfrag_rejected = 0;
};

// What a change says besides its payload. A key hash travels inline (PID_KEY_HASH); a change
// that disposes or unregisters its instance carries STATUS_INFO too, and its payload is the
// serialized key (K flag) or nothing at all (neither D nor K).
struct ChangeInfo {
    ChangeKind kind = ChangeKind::Alive;
    std::optional<KeyHash> key_hash;
    // Off: the key hash only names the instance in a per-instance history; nothing inline.
    bool key_hash_inline = true;
};

struct StagedSample {
    SequenceNumber sequence_number = 0;
    common::SharedSlice payload;
};

class ReliableWriter {
  public:
    // ValueOutOfRange "fragment_size must be > 0", "mtu must accommodate RTPS header".
    [[nodiscard]] static WireResult<ReliableWriter> create(ReliableWriterConfig config);

    // Same checks as create. Readers with limits of their own (below) keep them.
    [[nodiscard]] WireResult<void> set_fragmentation(std::size_t fragment_size, std::size_t mtu);
    // Fragment size and largest message for one reader, in place of the writer's: a reader
    // reached without a network in between (a shared-memory ring, a stream) takes far larger
    // messages than a datagram network does. Same checks as create; false when the reader is
    // not matched. Best set before the first sample goes to the reader: a sample whose
    // fragments left under other limits is repaired under the new ones, which a reader that
    // holds some of the old fragments refuses until it gives that sample up.
    [[nodiscard]] WireResult<bool> set_reader_fragmentation(const Guid& reader,
                                                            std::size_t fragment_size,
                                                            std::size_t mtu);
    // The limits in force for a matched reader; nullopt when it is not matched.
    struct Fragmentation {
        std::size_t fragment_size = 0;
        std::size_t mtu = 0;
    };
    std::optional<Fragmentation> reader_fragmentation(const Guid& reader) const;

    // Adds a proxy, or replaces the one with the same reader guid (its state restarts); the
    // next tick heartbeats at once.
    void add_reader_proxy(ReaderProxy proxy);
    bool remove_reader_proxy(const Guid& reader);
    // Where messages for this proxy go: its multicast locators if any, else its unicast ones.
    static SharedTargets targets_for(const ReaderProxy& proxy);

    // Numbers the sample, copies it once into a fresh shared buffer that nobody ever writes to
    // again (samples cross threads) and stores it. ValueOutOfRange
    // "sequence number overflow", "history cache full or duplicate".
    [[nodiscard]] WireResult<StagedSample> stage_sample(common::ByteView payload,
                                                        std::optional<Time> timestamp,
                                                        const ChangeInfo& info = {});

    // Stages the sample and pushes it to every proxy that is up to date. Errors: those of
    // stage_sample and build_sample_datagrams.
    [[nodiscard]] WireResult<std::vector<OutboundDatagram>> write_stamped(
        common::ByteView payload, std::optional<Time> timestamp, const ChangeInfo& info = {});
    [[nodiscard]] WireResult<SequenceNumber> write_stamped(common::ByteView payload,
                                                           std::optional<Time> timestamp,
                                                           std::vector<OutboundDatagram>& out,
                                                           const ChangeInfo& info = {});
    // Like write_stamped, and every proxy also receives a HEARTBEAT.
    [[nodiscard]] WireResult<std::vector<OutboundDatagram>> write_with_heartbeat_stamped(
        common::ByteView payload, std::optional<Time> timestamp);

    // Batching: like write_stamped, but a sample that fits in a message stays in an open
    // message per reader, so that the samples after it share the datagram, until the message
    // is full, flush() or tick() (which flushes first). Fragmented samples leave at once, after
    // what was open. With `heartbeat`, a HEARTBEAT is owed to every reader and ends the next
    // message that closes for it. A key hash (and a life-cycle kind) goes inline in DATA
    // submessages; DATA_FRAG carries none.
    [[nodiscard]] WireResult<SequenceNumber> write_batched(common::ByteView payload,
                                                           std::optional<Time> timestamp,
                                                           bool heartbeat,
                                                           std::vector<OutboundDatagram>& out,
                                                           const ChangeInfo& info = {});
    // Closes every open message into `out`, each with the HEARTBEAT owed to its reader. With
    // `heartbeat`, every reader that has not acknowledged the latest sample is asked to, in the
    // closing message or in one of its own.
    [[nodiscard]] WireResult<void> flush(std::vector<OutboundDatagram>& out, bool heartbeat = false);
    bool has_open_messages() const;
    // Samples the slowest reliable reader has not acknowledged yet (0 without such readers).
    SequenceNumber outstanding() const;

    // The messages carrying one stored change to one reader: a DATA, or one DATA_FRAG message
    // per fragment when the payload is longer than the fragment size. ValueOutOfRange
    // "DATA submessage does not fit into MTU", "DATA body exceeds u16::MAX",
    // "sample size exceeds u32::MAX", "fragment_size exceeds u16::MAX",
    // "DATA_FRAG submessage does not fit into MTU", "fragment number overflow".
    [[nodiscard]] WireResult<void> build_sample_datagrams(const CacheChange& change,
                                                          const EntityId& reader_id,
                                                          const SharedTargets& targets,
                                                          std::vector<OutboundDatagram>& out);

    // Adds INFO_TS when the change has a timestamp and 12 more bytes fit.
    static bool append_info_ts(MessageBuilder& builder, const CacheChange& change);

    // An ACKNACK: `requested` is the expanded readerSNState bitmap.
    void handle_acknack(const Guid& reader, SequenceNumber base,
                        std::span<const SequenceNumber> requested);
    void handle_acknack(const Guid& reader, const AckNackSubmessage& acknack);
    void handle_nackfrag(const Guid& reader, const NackFragSubmessage& nackfrag);

    // Repairs, GAPs and, when the period has passed, HEARTBEATs for every proxy. The first
    // encoding error ends the tick and is returned.
    [[nodiscard]] WireResult<std::vector<OutboundDatagram>> tick(common::Instant now);
    [[nodiscard]] WireResult<void> tick(common::Instant now, std::vector<OutboundDatagram>& out);

    // The earliest instant at which tick() has something to send: the next HEARTBEAT, or at
    // once (an instant at or before any `now`, the runtime's start) when repairs are requested
    // or a HEARTBEAT is owed to a new proxy. None when a tick would send nothing at any time
    // (no proxies, or an empty history and no requests). It changes only through the calls
    // that change the writer's state, so a scheduler asks again after each of them.
    std::optional<common::Instant> next_deadline() const;

    // When on, messages built for one reader start with INFO_DST naming it.
    void set_info_dst(bool on) { info_dst_ = on; }

    const HistoryCache& history() const { return history_; }
    // The runtime's lifespan housekeeping drops expired changes.
    void remove_up_to(SequenceNumber sn) { history_.remove_up_to(sn); }
    // Drops one change (readers that still miss it get a GAP).
    void remove_change(SequenceNumber sn) { history_.remove(sn); }
    void set_history_limits(HistoryKind kind, std::size_t depth, std::size_t max_samples) {
        history_.set_limits(kind, depth, max_samples);
    }
    const std::vector<ReaderProxy>& reader_proxies() const { return proxies_; }
    const ReaderProxy* reader_proxy(const Guid& reader) const;
    SequenceNumber last_sequence_number() const { return last_sn_; }
    std::uint32_t heartbeat_count() const { return heartbeat_count_; }
    const WriterCounters& counters() const { return counters_; }
    const Guid& guid() const { return config_.writer_guid; }
    std::size_t fragment_size() const { return config_.fragment_size; }
    std::size_t mtu() const { return config_.mtu; }

  private:
    explicit ReliableWriter(ReliableWriterConfig config);

    ReaderProxy* find(const Guid& reader);
    // Per instance: drops the changes of unregistered instances every reliable reader has
    // acknowledged (all of them without such readers: nobody needs them any more).
    void release_retired();
    // A change `sn` is written: moves the proxy's highest_sent on by one and says whether the
    // change goes to it now (it has been sent everything before).
    bool advance_sent(ReaderProxy& p, SequenceNumber sn) const;
    // The limits for proxies_[i]: its own, else the writer's.
    Fragmentation limits(std::size_t i) const;
    // A message for proxies_[i], under its limits.
    MessageBuilder open_for(std::size_t i) const;
    [[nodiscard]] WireResult<void> build_sample_datagrams(const CacheChange& change,
                                                          const EntityId& reader_id,
                                                          const SharedTargets& targets,
                                                          Fragmentation limits,
                                                          std::vector<OutboundDatagram>& out);
    [[nodiscard]] WireResult<void> append_data(MessageBuilder& builder, const CacheChange& change,
                                               const EntityId& reader_id,
                                               std::vector<OutboundDatagram>& out);
    [[nodiscard]] WireResult<void> build_fragment(const CacheChange& change, FragmentNumber number,
                                                  const EntityId& reader_id,
                                                  const SharedTargets& targets,
                                                  Fragmentation limits,
                                                  std::vector<OutboundDatagram>& out);
    // Writes a DATA's head into scratch_, with the change's key hash and status inline when it
    // has them; returns its flags.
    [[nodiscard]] WireResult<std::uint8_t> data_head(const CacheChange& change,
                                                     const EntityId& reader_id);
    // INFO_TS (when it fits) and the DATA, in the builder's current message. ValueOutOfRange
    // "DATA body exceeds u16::MAX", "DATA submessage does not fit into MTU".
    [[nodiscard]] WireResult<void> add_sample_data(MessageBuilder& builder,
                                                   const CacheChange& change,
                                                   const EntityId& reader_id);
    // Writes a GAP for the sequence numbers first..last into scratch_; returns its flags.
    std::uint8_t gap_body(SequenceNumber first, SequenceNumber last, const EntityId& reader_id);
    [[nodiscard]] WireResult<void> append_gap(MessageBuilder& builder, SequenceNumber first,
                                              SequenceNumber last, const EntityId& reader_id,
                                              std::vector<OutboundDatagram>& out);
    // `last_cap`: a sample already stored but not yet in a message is not announced, or the
    // reader would ask for it while it is on its way.
    HeartbeatSubmessage next_heartbeat(const ReaderProxy& proxy,
                                       std::optional<SequenceNumber> last_cap = std::nullopt);
    // Appends the proxy's next HEARTBEAT to `builder` (in a message of its own when the builder
    // ends off a 4-byte boundary) and finishes the message into `out`.
    [[nodiscard]] WireResult<void> close_with_heartbeat(
        std::size_t proxy, MessageBuilder& builder, std::vector<OutboundDatagram>& out,
        std::optional<SequenceNumber> last_cap = std::nullopt);
    [[nodiscard]] WireResult<void> close_open(std::size_t proxy, std::vector<OutboundDatagram>& out,
                                              std::optional<SequenceNumber> last_cap = std::nullopt);
    [[nodiscard]] WireResult<void> write_sample(common::ByteView payload,
                                                std::optional<Time> timestamp, bool heartbeat,
                                                std::vector<OutboundDatagram>& out,
                                                SequenceNumber& sn, const ChangeInfo& info);

    ReliableWriterConfig config_;
    HistoryCache history_;
    std::vector<ReaderProxy> proxies_;
    // targets_for() of each proxy, same index as proxies_.
    std::vector<SharedTargets> targets_;
    // Limits of a proxy's own (set_reader_fragmentation), same index as proxies_.
    std::vector<std::optional<Fragmentation>> own_limits_;
    // The message being filled for each proxy by write_batched, same index as proxies_.
    struct OpenMessage {
        std::optional<MessageBuilder> builder;
        bool heartbeat_owed = false;
    };
    std::vector<OpenMessage> open_;
    SequenceNumber last_sn_ = 0;
    std::optional<common::Instant> last_heartbeat_;
    std::uint32_t heartbeat_count_ = 0;
    WriterCounters counters_;
    bool info_dst_ = false;
    telemetry::RtpsMetrics metrics_;
    // Reused for submessage heads so the hot path does not allocate for them.
    common::Bytes scratch_;
};

}  // namespace halvora::rtps
