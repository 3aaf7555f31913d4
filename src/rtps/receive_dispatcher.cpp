/*
 * Walks the parsed submessages of one datagram in order. It updates a ReceiveState, seeded from
 * the message header, whenever an INFO_SRC or INFO_TS appears, and calls the matching
 * SubmessageHandler method for each endpoint submessage. The remote endpoint's GUID joins the
 * current source prefix with the submessage's writer id, or with its reader id for ACKNACK and
 * NACK_FRAG. Each INFO_DST decides whether the submessages after it are handed on at all. Any
 * other submessage kind is ignored.
 */
#include "rtps/receive_dispatcher.hpp"

#include <variant>

namespace halvora::rtps {
namespace {

// Merges several lambdas into one callable that carries all their call operators, so std::visit
// picks the one for the variant's alternative.
template <class... Fs>
struct Overload : Fs... {
    using Fs::operator()...;
};
// Deduction guide, so Overload{lambdas...} needs no explicit template arguments.
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

}  // namespace

std::size_t dispatch_submessages(const ParsedDatagram& message, const GuidPrefix& local,
                                 SubmessageHandler& handler) {
    // Starts from the header's prefix, vendor and version, with no timestamp until an INFO_TS
    // arrives.
    ReceiveState state{message.guid_prefix, message.vendor_id, message.protocol_version,
                       std::nullopt};
    // Submessages count as addressed here until an INFO_DST names another participant.
    bool for_us = true;
    std::size_t handed = 0;
    for (const ParsedSubmessage& s : message.submessages) {
        std::visit(
            Overload{
                [&](const InfoDestination& d) {
                    // Each INFO_DST sets the flag anew, so a later one naming `local` or the
                    // unknown prefix turns hand-over back on.
                    for_us = d.guid_prefix.is_unknown() || d.guid_prefix == local;
                },
                [&](const InfoSource& src) {
                    // A new source also drops the timestamp, so a time given for the previous
                    // source is never attached to this source's submessages.
                    state.source_prefix = src.guid_prefix;
                    state.source_vendor = src.vendor_id;
                    state.source_version = src.protocol_version;
                    state.timestamp.reset();
                },
                [&](const InfoTimestamp& ts) { state.timestamp = ts.timestamp; },
                [&](const DataSubmessage& d) {
                    // Skipped submessages are not counted in the returned total.
                    if (!for_us) return;
                    ++handed;
                    handler.on_data(state, Guid{state.source_prefix, d.writer_id}, d);
                },
                [&](const DataFragSubmessage& d) {
                    if (!for_us) return;
                    ++handed;
                    handler.on_data_frag(state, Guid{state.source_prefix, d.writer_id}, d);
                },
                [&](const HeartbeatSubmessage& d) {
                    if (!for_us) return;
                    ++handed;
                    handler.on_heartbeat(state, Guid{state.source_prefix, d.writer_id}, d);
                },
                [&](const HeartbeatFragSubmessage& d) {
                    if (!for_us) return;
                    ++handed;
                    handler.on_heartbeat_frag(state, Guid{state.source_prefix, d.writer_id}, d);
                },
                [&](const GapSubmessage& d) {
                    if (!for_us) return;
                    ++handed;
                    handler.on_gap(state, Guid{state.source_prefix, d.writer_id}, d);
                },
                [&](const AckNackSubmessage& d) {
                    if (!for_us) return;
                    ++handed;
                    // An ACKNACK comes from a remote reader, so the GUID is built from reader_id;
                    // the local writer is found by the submessage's writer_id.
                    handler.on_acknack(state, Guid{state.source_prefix, d.reader_id}, d);
                },
                [&](const NackFragSubmessage& d) {
                    if (!for_us) return;
                    ++handed;
                    handler.on_nackfrag(state, Guid{state.source_prefix, d.reader_id}, d);
                },
                [](const auto&) {},
            },
            s);
    }
    // Counts only the submessages handed to the handler, not every submessage seen.
    return handed;
}

}  // namespace halvora::rtps
