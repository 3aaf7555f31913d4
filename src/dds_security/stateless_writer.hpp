#pragma once
// The stateless message writer (DDS-Security 7.4.3): best effort, no history. Each write
// encodes one participant generic message and sends it once to every matched stateless reader;
// the handshake above it resends what needs resending.
//
// Pure: messages go out as return values. Thread safety: distinct objects safe, shared objects
// unsafe (the owner holds its lock).

#include <cstddef>
#include <vector>

#include "common/bytes.hpp"
#include "dds_security/generic_message.hpp"
#include "dds_security/stack_error.hpp"
#include "rtps/message_builder.hpp"
#include "rtps/reader_proxy.hpp"
#include "rtps/types.hpp"

namespace halvora::dds_security {

struct StatelessWriterConfig {
    rtps::Guid writer_guid;
    // Largest message built, RTPS header included.
    std::size_t mtu = 1472;
    // Payload bytes per DATA_FRAG; longer samples are fragmented.
    std::size_t fragment_size = 1344;
    rtps::VendorId vendor_id = rtps::VENDOR_ID_HALVORA;
};

class StatelessMessageWriter {
  public:
    // Wire ValueOutOfRange "fragment_size must be > 0", "fragment_size exceeds u16::MAX",
    // "mtu must accommodate a DATA_FRAG of one fragment" when the settings cannot carry a
    // fragment.
    [[nodiscard]] static StackResult<StatelessMessageWriter> create(StatelessWriterConfig config);

    // Adds a proxy, or replaces the one with the same reader guid.
    void add_reader_proxy(rtps::ReaderProxy proxy);
    bool remove_reader_proxy(const rtps::Guid& reader);
    // Drops every proxy of that participant; returns how many there were.
    std::size_t remove_participant(const rtps::GuidPrefix& prefix);

    // Encodes the message and appends one message per proxy to `out`: INFO_DST naming the
    // proxy's participant, then a DATA, or one DATA_FRAG per message when the payload is longer
    // than the fragment size. With no proxy nothing is encoded, numbered or sent. Errors: the
    // encoder's (Message), WriterSequenceOverflow at the largest sequence number, and Wire for
    // a message that cannot be built. On error `out` is unchanged.
    [[nodiscard]] StackResult<void> write(const ParticipantGenericMessage& message,
                                          std::vector<rtps::OutboundDatagram>& out);

    const std::vector<rtps::ReaderProxy>& reader_proxies() const { return proxies_; }
    rtps::SequenceNumber last_sequence_number() const { return last_sn_; }
    const rtps::Guid& guid() const { return config_.writer_guid; }

  private:
    explicit StatelessMessageWriter(StatelessWriterConfig config) : config_(config) {}

    [[nodiscard]] StackResult<void> build_for(const rtps::ReaderProxy& proxy,
                                              rtps::SequenceNumber sn,
                                              const common::SharedBytes& payload,
                                              std::vector<rtps::OutboundDatagram>& out) const;

    StatelessWriterConfig config_;
    std::vector<rtps::ReaderProxy> proxies_;
    rtps::SequenceNumber last_sn_ = 0;
};

}  // namespace halvora::dds_security
