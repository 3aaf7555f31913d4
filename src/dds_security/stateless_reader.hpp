#pragma once
// The stateless message reader (DDS-Security 7.4.3): best effort, with fragment assembly. Its
// input is unauthenticated by nature (it carries the handshake that authenticates), so its
// memory is bounded whatever a sender does:
//   - a sample is at most the generic message limit plus its encapsulation header; a fragment
//     announcing a larger one is refused before anything is allocated;
//   - samples are assembled per writer GUID, because sequence numbers of different senders
//     collide; each writer has at most `max_pending_per_writer` samples in assembly and at most
//     `max_assembling_writers` writers assemble at once (the one idle longest makes room);
//   - a partial sample untouched for `pending_timeout` is dropped.
// So at most max_assembling_writers * max_pending_per_writer * max_sample_size bytes (4 MiB with
// the defaults) are held for partial samples.
//
// Pure: time comes in as an argument. Thread safety: distinct objects safe, shared objects
// unsafe (the owner holds its lock).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "common/time.hpp"
#include "dds_security/generic_message.hpp"
#include "rtps/fragment_assembler.hpp"
#include "rtps/submessages.hpp"
#include "rtps/types.hpp"
#include "rtps/writer_proxy.hpp"

namespace halvora::dds_security {

struct StatelessReaderLimits {
    std::size_t max_sample_size = ParticipantGenericMessage::MAX_SIZE + 4;
    std::size_t max_pending_per_writer = 2;
    std::size_t max_assembling_writers = 8;
    std::size_t max_fragment_size = 65535;
    common::Duration pending_timeout = std::chrono::seconds(10);
};

// Saturating counts of what the reader dropped.
struct StatelessReaderCounters {
    std::uint64_t unknown_writer = 0;      // samples or fragments from writers not matched
    std::uint64_t not_a_sample = 0;        // DATA without a serialized payload (key or dispose)
    std::uint64_t rejected_fragments = 0;  // refused by the assembler (size, geometry, caps)
    std::uint64_t evicted_samples = 0;     // partial samples dropped to make room or timed out
    std::uint64_t malformed = 0;           // complete samples the decoder refused
};

// A message and the writer it came from.
struct ReceivedMessage {
    rtps::Guid writer_guid;
    rtps::SequenceNumber sequence_number = 0;
    ParticipantGenericMessage message;
};

class StatelessMessageReader {
  public:
    StatelessMessageReader(rtps::Guid reader_guid, StatelessReaderLimits limits = {});

    void add_writer_proxy(const rtps::WriterProxy& proxy);
    bool remove_writer_proxy(const rtps::Guid& writer);
    // Forgets every writer of that participant and its partial samples; returns how many
    // writers there were.
    std::size_t remove_participant(const rtps::GuidPrefix& prefix);

    // A whole sample. Returns the message, nothing when the DATA carried none or came from a
    // writer that is not matched, or the decoder's error (counted as malformed).
    [[nodiscard]] Result<std::optional<ReceivedMessage>, MessageError> handle_data(
        const rtps::Guid& writer, const rtps::DataSubmessage& data, common::Instant now);

    // One DATA_FRAG. Returns the message when this fragment completed it, nothing while the
    // sample is incomplete or when the fragment was refused, or the decoder's error.
    [[nodiscard]] Result<std::optional<ReceivedMessage>, MessageError> handle_data_frag(
        const rtps::Guid& writer, const rtps::DataFragSubmessage& frag, common::Instant now);

    // Drops partial samples untouched for longer than the timeout.
    void expire(common::Instant now);

    const rtps::Guid& guid() const { return guid_; }
    const StatelessReaderLimits& limits() const { return limits_; }
    const StatelessReaderCounters& counters() const { return counters_; }
    const std::vector<rtps::WriterProxy>& writer_proxies() const { return proxies_; }
    // Writers with a partial sample, and partial samples in all.
    std::size_t assembling_writers() const { return assemblies_.size(); }
    std::size_t pending_samples() const;

  private:
    struct Assembly {
        rtps::FragmentAssembler assembler;
        common::Instant last_activity{};
    };

    bool is_matched(const rtps::Guid& writer) const;
    // Inserts into the writer's assembler, counting what it refused or evicted.
    std::optional<rtps::AssembledSample> insert_counted(Assembly& a,
                                                        const rtps::DataFragSubmessage& frag);
    Result<std::optional<ReceivedMessage>, MessageError> decode(const rtps::Guid& writer,
                                                                rtps::SequenceNumber sn,
                                                                common::ByteView payload);

    rtps::Guid guid_;
    StatelessReaderLimits limits_;
    std::vector<rtps::WriterProxy> proxies_;
    std::map<rtps::Guid, Assembly> assemblies_;
    StatelessReaderCounters counters_;
};

}  // namespace halvora::dds_security
