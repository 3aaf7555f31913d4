// The type lookup service fed untrusted datagrams from two known peers (one of our vendor, one of
// Cyclone DDS's), with requests of its own in between and a clock that only moves forward: must
// never crash, never keep more pending requests than its limit, and never take into its registry
// an object it did not ask for.
//
// Input: records of [op][len lo][len hi][len bytes]. op bit 0: the sender (0 ours, 1 Cyclone);
// bits 1-3: milliseconds x 100 the clock moves first; bit 4: send a request to that peer first.

#include <cstdint>
#include <cstdlib>

#include "discovery/type_lookup_service.hpp"

using namespace halvora;
using namespace halvora::discovery;

namespace {

rtps::GuidPrefix prefix_of(std::uint8_t n) {
    rtps::GuidPrefix p;
    p.bytes.fill(n);
    return p;
}

DiscoveredParticipant participant(const rtps::GuidPrefix& prefix, rtps::VendorId vendor,
                                  std::uint16_t port) {
    DiscoveredParticipant p;
    p.data.participant_guid = rtps::Guid{prefix, rtps::ENTITYID_PARTICIPANT};
    p.data.vendor_id = vendor;
    p.data.builtin_endpoint_set = 0x0000FC3F;
    p.data.metatraffic_unicast_locator = rtps::Locator::udpv4({127, 0, 0, 1}, port);
    p.guid_prefix = prefix;
    p.vendor_id = vendor;
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TypeLookupLimits limits;
    limits.max_pending = 4;
    limits.max_message_bytes = 64 * 1024;
    auto service = TypeLookupService::create(prefix_of(1), rtps::VENDOR_ID_HALVORA, limits);
    if (!service) std::abort();
    // The Cyclone peer's prefix is the one in the captured Cyclone datagrams.
    const rtps::GuidPrefix cyclone{{0x01, 0x10, 0x72, 0x9b, 0x1f, 0x00, 0xf6, 0x7c, 0xf2, 0xe4,
                                    0xb6, 0x09}};
    const rtps::GuidPrefix peers[2] = {prefix_of(2), cyclone};
    service->on_participant_discovered(participant(peers[0], rtps::VENDOR_ID_HALVORA, 7402));
    service->on_participant_discovered(participant(peers[1], VENDOR_ID_CYCLONE, 7403));
    const xtypes::TypeIdentifier asked = xtypes::TypeIdentifier::complete(
        xtypes::EquivalenceHash{{0x10, 0xd2, 0xbe, 0xed, 0xe2, 0xd7, 0x3c, 0xb6, 0xb7, 0xe5, 0x93,
                                 0x70, 0x74, 0x1f}});
    common::Instant now;
    std::vector<rtps::OutboundDatagram> out;
    std::size_t at = 0;
    while (size - at >= 3) {
        const std::uint8_t op = data[at];
        const std::size_t len = std::size_t{data[at + 1]} | std::size_t{data[at + 2]} << 8;
        at += 3;
        const std::size_t n = std::min(len, size - at);
        now = now + std::chrono::milliseconds(100 * ((op >> 1) & 7));
        const rtps::GuidPrefix& from = peers[op & 1];
        if (op & 0x10) {
            const auto kind = (op & 0x20) ? xtypes::LookupKind::GetTypeDependencies
                                          : xtypes::LookupKind::GetTypes;
            (void)service->request(from, kind, {asked}, {}, now, out);
        }
        if (service->pending() > limits.max_pending) std::abort();
        if (auto parsed = rtps::decode_datagram(common::share_copy(common::ByteView(data + at, n))))
            (void)service->handle_datagram(*parsed, now, out);
        at += n;
        (void)service->tick(now, out);
        // Only the one type ever asked for may have been learnt.
        if (service->registry().size() > 1) std::abort();
        out.clear();
    }
    return 0;
}
