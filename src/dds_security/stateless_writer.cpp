/*
 * Sends each participant generic message once to every matched stateless reader. create checks the
 * config, so that one fragment always fits the MTU. write encodes the message a single time, then
 * build_for appends, for each proxy, either one DATA datagram or one datagram per DATA_FRAG. The
 * sequence number advances only after every proxy has been built, and a failure removes everything
 * appended by that call.
 */
#include "dds_security/stateless_writer.hpp"

#include <algorithm>
#include <limits>

#include "rtps/datagram.hpp"
#include "rtps/reliable_writer.hpp"
#include "rtps/submessages.hpp"

namespace halvora::dds_security {

namespace {

// RTPS header, INFO_DST, and the DATA_FRAG's submessage header and head.
constexpr std::size_t FRAG_OVERHEAD = rtps::RTPS_HEADER_SIZE + rtps::SUBMESSAGE_HEADER_SIZE + 12 +
                                      rtps::SUBMESSAGE_HEADER_SIZE +
                                      rtps::DataFragSubmessage::HEAD_SIZE;

// Wraps the text as a ValueOutOfRange wire error.
StackError wire(std::string_view text) {
    return StackError::of(rtps::WireError::value_out_of_range(text));
}

}  // namespace

StackResult<StatelessMessageWriter> StatelessMessageWriter::create(StatelessWriterConfig config) {
    if (config.fragment_size == 0) return unexpected(wire("fragment_size must be > 0"));
    // DataFragSubmessage stores fragment_size as a u16, so larger sizes could not be written.
    if (config.fragment_size > UINT16_MAX) {
        return unexpected(wire("fragment_size exceeds u16::MAX"));
    }
    // This check is what lets build_for enforce, rather than report, that a single fragment fits.
    if (config.mtu < FRAG_OVERHEAD + config.fragment_size) {
        return unexpected(wire("mtu must accommodate a DATA_FRAG of one fragment"));
    }
    return StatelessMessageWriter(config);
}

// A proxy with the same reader GUID is replaced, so each reader appears once.
void StatelessMessageWriter::add_reader_proxy(rtps::ReaderProxy proxy) {
    for (auto& p : proxies_) {
        if (p.remote_reader_guid == proxy.remote_reader_guid) {
            p = std::move(proxy);
            return;
        }
    }
    proxies_.push_back(std::move(proxy));
}

bool StatelessMessageWriter::remove_reader_proxy(const rtps::Guid& reader) {
    return std::erase_if(proxies_, [&](const rtps::ReaderProxy& p) {
               return p.remote_reader_guid == reader;
           }) > 0;
}

std::size_t StatelessMessageWriter::remove_participant(const rtps::GuidPrefix& prefix) {
    return std::erase_if(proxies_, [&](const rtps::ReaderProxy& p) {
        return p.remote_reader_guid.prefix == prefix;
    });
}

StackResult<void> StatelessMessageWriter::write(const ParticipantGenericMessage& message,
                                                std::vector<rtps::OutboundDatagram>& out) {
    // With no reader, it returns before encoding: no sequence number is used, and an encoder error
    // goes unreported.
    if (proxies_.empty()) return {};
    auto payload = encode_generic_message(message);
    if (!payload) return unexpected(StackError::of(payload.error()));
    // Checking here keeps last_sn_ + 1 below from overflowing.
    if (last_sn_ == std::numeric_limits<rtps::SequenceNumber>::max()) {
        return unexpected(StackError::with_kind(StackError::Kind::WriterSequenceOverflow));
    }
    // Every proxy's datagrams are built from this one encoded payload.
    const common::SharedBytes shared = common::share_bytes(std::move(*payload));
    const std::size_t first_new = out.size();
    for (const auto& proxy : proxies_) {
        if (auto r = build_for(proxy, last_sn_ + 1, shared, out); !r) {
            // Truncating to the size before the loop drops the datagrams already built for earlier
            // proxies, and last_sn_ stays unchanged.
            out.resize(first_new);
            return r;
        }
    }
    // The first successful write carries sequence number 1.
    ++last_sn_;
    return {};
}

StackResult<void> StatelessMessageWriter::build_for(
    const rtps::ReaderProxy& proxy, rtps::SequenceNumber sn, const common::SharedBytes& payload,
    std::vector<rtps::OutboundDatagram>& out) const {
    const rtps::SharedTargets targets = rtps::ReliableWriter::targets_for(proxy);
    const rtps::EntityId reader_id = proxy.remote_reader_guid.entity_id;
    const rtps::EntityId writer_id = config_.writer_guid.entity_id;
    const rtps::GuidPrefix& local = config_.writer_guid.prefix;
    const rtps::GuidPrefix& dst = proxy.remote_reader_guid.prefix;
    common::Bytes head;

    // A payload exactly fragment_size long still goes as a single DATA.
    if (payload->size() <= config_.fragment_size) {
        rtps::DataSubmessage data;
        data.reader_id = reader_id;
        data.writer_id = writer_id;
        data.writer_sn = sn;
        auto flags = data.write_body_head(head);
        if (!flags) return unexpected(StackError::of(flags.error()));
        rtps::MessageBuilder builder(local, config_.vendor_id, config_.mtu, targets, dst);
        auto added =
            builder.try_add_submessage_split(rtps::submessage_id::DATA, *flags, head, *payload);
        // A DATA head can differ in size from a DATA_FRAG head, so this case is reported as an
        // error rather than enforced.
        if (added.kind != rtps::MessageBuilder::AddResult::Kind::Added) {
            return unexpected(wire("DATA submessage does not fit into MTU"));
        }
        // If finish yields no datagram, nothing is appended.
        if (auto d = std::move(builder).finish()) out.push_back(std::move(*d));
        return {};
    }

    // The payload is capped at the generic message limit plus its header, far below 4 GiB.
    rtps::DataFragSubmessage frag;
    frag.reader_id = reader_id;
    frag.writer_id = writer_id;
    frag.writer_sn = sn;
    frag.fragments_in_submessage = 1;
    frag.fragment_size = static_cast<std::uint16_t>(config_.fragment_size);
    frag.sample_size = static_cast<std::uint32_t>(payload->size());
    // Ceiling division: a 3000-byte payload with fragment_size 1344 gives 3 fragments at offsets
    // 0, 1344 and 2688, and the last one is 312 bytes.
    const std::size_t count = (payload->size() + config_.fragment_size - 1) / config_.fragment_size;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t offset = i * config_.fragment_size;
        const std::size_t length = std::min(config_.fragment_size, payload->size() - offset);
        // Fragment numbers start at 1.
        frag.fragment_starting_num = static_cast<rtps::FragmentNumber>(i + 1);
        // The head buffer is reused, so it must be emptied before each fragment's head is written.
        head.clear();
        const std::uint8_t flags = frag.write_body_head(head);
        rtps::MessageBuilder builder(local, config_.vendor_id, config_.mtu, targets, dst);
        auto added =
            builder.try_add_submessage_split(rtps::submessage_id::DATA_FRAG, flags, head,
                                             common::ByteView(*payload).subspan(offset, length));
        // create() made sure one fragment fits.
        HV_ENFORCE(added.kind == rtps::MessageBuilder::AddResult::Kind::Added,
                   "a DATA_FRAG of one fragment fits the MTU");
        // Each fragment goes in its own datagram with its own INFO_DST.
        if (auto d = std::move(builder).finish()) out.push_back(std::move(*d));
    }
    return {};
}

}  // namespace halvora::dds_security
