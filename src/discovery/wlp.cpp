#include "discovery/wlp.hpp"

#include "rtps/receive_dispatcher.hpp"

namespace halvora::discovery {
namespace {

using rtps::Guid;

struct WlpRouting final : rtps::SubmessageHandler {
    rtps::ReliableWriter& writer;
    rtps::ReliableReader& reader;
    common::Instant now;
    std::vector<rtps::DeliveredSample> delivered;

    WlpRouting(rtps::ReliableWriter& w, rtps::ReliableReader& r, common::Instant n)
        : writer(w), reader(r), now(n) {}

    static bool ours(const rtps::EntityId& writer_id) {
        return writer_id == rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_WRITER;
    }
    void on_data(const rtps::ReceiveState& st, const Guid& w,
                 const rtps::DataSubmessage& d) override {
        if (ours(d.writer_id)) reader.handle_data(w, d, st.timestamp, delivered);
    }
    void on_data_frag(const rtps::ReceiveState& st, const Guid& w,
                      const rtps::DataFragSubmessage& d) override {
        if (ours(d.writer_id)) reader.handle_data_frag(w, d, st.timestamp, now, delivered);
    }
    void on_heartbeat(const rtps::ReceiveState&, const Guid& w,
                      const rtps::HeartbeatSubmessage& d) override {
        if (ours(d.writer_id)) reader.handle_heartbeat(w, d, now, delivered);
    }
    void on_gap(const rtps::ReceiveState&, const Guid& w, const rtps::GapSubmessage& d) override {
        if (ours(d.writer_id)) reader.handle_gap(w, d, delivered);
    }
    void on_acknack(const rtps::ReceiveState&, const Guid& r,
                    const rtps::AckNackSubmessage& d) override {
        if (ours(d.writer_id)) writer.handle_acknack(r, d);
    }
    void on_nackfrag(const rtps::ReceiveState&, const Guid& r,
                     const rtps::NackFragSubmessage& d) override {
        if (ours(d.writer_id)) writer.handle_nackfrag(r, d);
    }
};

}  // namespace

rtps::WireResult<WlpEndpoint> WlpEndpoint::create(const rtps::GuidPrefix& local,
                                                  rtps::VendorId vendor) {
    rtps::ReliableWriterConfig wc;
    wc.writer_guid = Guid{local, rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_WRITER};
    wc.history_kind = rtps::HistoryKind::KeepLast;
    wc.history_depth = 1;
    wc.max_samples = 16;
    wc.heartbeat_period = std::chrono::milliseconds(100);
    wc.vendor_id = vendor;
    auto w = rtps::ReliableWriter::create(std::move(wc));
    if (!w) return unexpected(w.error());
    w->set_info_dst(true);
    rtps::ReliableReaderConfig rc;
    rc.reader_guid = Guid{local, rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_READER};
    rc.max_samples_per_writer = 16;
    rc.assembler_limits = rtps::AssemblerLimits{4, 65536, 65535};
    rc.vendor_id = vendor;
    auto r = rtps::ReliableReader::create(std::move(rc));
    if (!r) return unexpected(r.error());
    return WlpEndpoint(local, std::move(*w), std::move(*r));
}

void WlpEndpoint::on_participant_discovered(const DiscoveredParticipant& participant) {
    const rtps::GuidPrefix remote = participant.data.participant_guid.prefix;
    if (remote == local_) return;
    const std::vector<rtps::Locator> locators = unicast_targets(participant.data);
    const std::uint32_t set = participant.data.builtin_endpoint_set;
    if (set & PARTICIPANT_MESSAGE_WRITER_BIT) {
        reader_.add_writer_proxy(rtps::WriterProxy{
            Guid{remote, rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_WRITER}, locators, {}});
    }
    if (set & PARTICIPANT_MESSAGE_READER_BIT) {
        rtps::ReaderProxy proxy;
        proxy.remote_reader_guid =
            Guid{remote, rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_READER};
        proxy.unicast_locators = locators;
        writer_.add_reader_proxy(std::move(proxy));
    }
}

void WlpEndpoint::remove_participant(const rtps::GuidPrefix& prefix) {
    reader_.remove_writer_proxy(Guid{prefix, rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_WRITER});
    writer_.remove_reader_proxy(Guid{prefix, rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_READER});
}

std::vector<rtps::DeliveredSample> WlpEndpoint::handle_datagram(const rtps::ParsedDatagram& message,
                                                                common::Instant now) {
    WlpRouting routing(writer_, reader_, now);
    rtps::dispatch_submessages(message, local_, routing);
    return std::move(routing.delivered);
}

rtps::WireResult<std::vector<rtps::OutboundDatagram>> WlpEndpoint::tick(common::Instant now) {
    std::vector<rtps::OutboundDatagram> out;
    if (auto r = writer_.tick(now, out); !r) return unexpected(r.error());
    auto acks = reader_.tick_outbound(now);
    if (!acks) return unexpected(acks.error());
    for (auto& a : *acks)
        out.push_back(std::move(a));
    return out;
}

}  // namespace halvora::discovery
