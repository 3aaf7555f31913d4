#pragma once
// The stateful reliable reader (DDSI-RTPS 8.4.12): per matched writer it records which sequence
// numbers arrived, reorders and reassembles them, delivers samples strictly in sequence-number
// order and answers HEARTBEATs with ACKNACK and incomplete samples with NACK_FRAG.
//
// Pure: time comes in as an argument, samples and messages go out as return values.
// Thread safety: distinct objects safe, shared objects unsafe (the owner holds its lock).

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/bytes.hpp"
#include "common/instant.hpp"
#include "rtps/fragment_assembler.hpp"
#include "rtps/history_cache.hpp"
#include "rtps/message_builder.hpp"
#include "rtps/submessages.hpp"
#include "rtps/types.hpp"
#include "rtps/wire_error.hpp"
#include "rtps/writer_proxy.hpp"

namespace halvora::rtps {

struct DeliveredSample {
    Guid writer_guid;
    SequenceNumber sequence_number = 0;
    common::SharedSlice payload;
    ChangeKind kind = ChangeKind::Alive;
    std::optional<KeyHash> key_hash;
    std::optional<Time> source_timestamp;
};

struct ReliableReaderConfig {
    std::vector<WriterProxy> writer_proxies;
    common::Duration heartbeat_response_delay{0};
    Guid reader_guid;
    // Out-of-order changes held per writer.
    std::size_t max_samples_per_writer = 256;
    AssemblerLimits assembler_limits;
    // The runtime's bound on the bytes of partly reassembled samples, shared by all its readers.
    // Without one, memory is bounded per writer by assembler_limits only.
    std::shared_ptr<ReassemblyBudget> reassembly_budget;
    VendorId vendor_id = VENDOR_ID_HALVORA;
};

// Saturating counts of input the reader did not use.
struct ReaderCounters {
    std::uint64_t unknown_writer = 0;       // submessages from writers that are not matched
    std::uint64_t duplicate_fragments = 0;  // DATA_FRAG for a sample already received
    std::uint64_t invalid_heartbeats = 0;   // firstSN <= 0, lastSN < 0 or lastSN < firstSN - 1
    std::uint64_t invalid_gaps = 0;         // gapStart <= 0 or gapList.base <= 0
    std::uint64_t cache_full = 0;           // out-of-order samples refused by a full cache
};

class ReliableReader {
  public:
    // ValueOutOfRange "assembler_caps.max_pending_sns must be > 0; use a Best-Effort reader or
    // increase the cap to actually accept fragmented samples".
    [[nodiscard]] static WireResult<ReliableReader> create(ReliableReaderConfig config);

    // Each handler finds the writer by guid (the message's source prefix plus the writerId); an
    // unknown writer is counted and ignored. Each returns the samples that became deliverable,
    // in order; the *_into forms append them to `out` instead.
    std::vector<DeliveredSample> handle_data(const Guid& writer, const DataSubmessage& data,
                                             std::optional<Time> timestamp);
    void handle_data(const Guid& writer, const DataSubmessage& data, std::optional<Time> timestamp,
                     std::vector<DeliveredSample>& out);

    std::vector<DeliveredSample> handle_data_frag(const Guid& writer,
                                                  const DataFragSubmessage& frag,
                                                  std::optional<Time> timestamp,
                                                  common::Instant now);
    void handle_data_frag(const Guid& writer, const DataFragSubmessage& frag,
                          std::optional<Time> timestamp, common::Instant now,
                          std::vector<DeliveredSample>& out);

    std::vector<DeliveredSample> handle_heartbeat(const Guid& writer,
                                                  const HeartbeatSubmessage& heartbeat,
                                                  common::Instant now);
    void handle_heartbeat(const Guid& writer, const HeartbeatSubmessage& heartbeat,
                          common::Instant now, std::vector<DeliveredSample>& out);

    std::vector<DeliveredSample> handle_gap(const Guid& writer, const GapSubmessage& gap);
    void handle_gap(const Guid& writer, const GapSubmessage& gap,
                    std::vector<DeliveredSample>& out);

    // ACKNACK and NACK_FRAG messages for every writer whose response has been owed for at least
    // the heartbeat response delay. Error: ValueOutOfRange "submessage body exceeds u16::MAX".
    [[nodiscard]] WireResult<std::vector<OutboundDatagram>> tick_outbound(common::Instant now);

    // The earliest instant at which tick_outbound() has something to send: when the first owed
    // response has waited the heartbeat response delay. None when no response is owed. It
    // changes only through the calls that change the reader's state, so a scheduler asks again
    // after each of them.
    std::optional<common::Instant> next_deadline() const;

    // Every matched writer is owed a response now (after a pause in which the owner held
    // responses back): the next tick_outbound reports to each what is missing.
    void owe_responses(common::Instant now) {
        for (WriterProxyState& w : writers_)
            if (!w.acknack_due_since) w.acknack_due_since = now;
    }

    // Matches a writer. A known writer keeps its state; a new one owes a preemptive ACKNACK.
    void add_writer_proxy(const WriterProxy& proxy);
    // Forgets a writer and everything received from it. Returns whether it was known.
    bool remove_writer_proxy(const Guid& writer);

    // When on, in-order delivery passes over missing sequence numbers instead of waiting for
    // them (a best-effort reader).
    void set_skip_missing(bool on) { skip_missing_ = on; }
    bool skip_missing() const { return skip_missing_; }

    const std::vector<WriterProxyState>& writer_states() const { return writers_; }
    const WriterProxyState* writer_state(const Guid& writer) const;
    const ReaderCounters& counters() const { return counters_; }
    // Fragments refused by the assemblers of all writers.
    std::uint64_t fragment_rejections() const;
    const Guid& guid() const { return config_.reader_guid; }

  private:
    explicit ReliableReader(ReliableReaderConfig config);

    WriterProxyState* find(const Guid& writer);
    // Hands over a complete change: delivered at once when it is next, else held in the cache.
    void accept_change(WriterProxyState& w, CacheChange change, std::vector<DeliveredSample>& out);
    void mark_irrelevant(WriterProxyState& w, SequenceNumber first, SequenceNumber last);
    void collect_in_order(WriterProxyState& w, std::vector<DeliveredSample>& out);
    [[nodiscard]] WireResult<OutboundDatagram> wrap_to_writer(const WriterProxyState& w,
                                                              std::uint8_t id, std::uint8_t flags,
                                                              const common::Bytes& body) const;

    ReliableReaderConfig config_;
    std::vector<WriterProxyState> writers_;
    ReaderCounters counters_;
    std::uint32_t acknack_count_ = 0;
    std::uint32_t nackfrag_count_ = 0;
    bool skip_missing_ = false;
};

}  // namespace halvora::rtps
