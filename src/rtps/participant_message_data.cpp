#include "rtps/participant_message_data.hpp"

#include <algorithm>

#include "rtps/wire_internal.hpp"

namespace halvora::rtps {
namespace {

// The participant entity id 00 00 01 C1 read as a big-endian kind.
constexpr std::uint32_t PARTICIPANT_KIND_AS_NUMBER = 0x000001C1;

}  // namespace

WireResult<common::Bytes> ParticipantMessageData::to_cdr(bool little_endian) const {
    if (data.size() > MAX_DATA_LEN) {
        return unexpected(
            WireError::value_out_of_range("ParticipantMessageData.data exceeds MAX_DATA_LEN"));
    }
    if (kind == PARTICIPANT_KIND_AS_NUMBER) {
        return unexpected(WireError::value_out_of_range(
            "ParticipantMessageData.kind reads as a participant entity id"));
    }
    // The padding count goes into the options' two low bits (DDS-XTypes 7.6.3.1.2), so that a
    // reader knows the data ends before the zeros.
    const auto pad = static_cast<std::uint8_t>((4 - data.size() % 4) % 4);
    common::Bytes out;
    out.reserve(24 + data.size() + pad);
    out.insert(out.end(),
               {0x00, static_cast<std::uint8_t>(little_endian ? 0x01 : 0x00), 0x00, pad});
    out.insert(out.end(), participant_guid.prefix.bytes.begin(),
               participant_guid.prefix.bytes.end());
    // An octet array, not a number: the same four bytes whatever the byte order.
    common::ByteWriter(out, std::endian::big).u32(kind);
    common::ByteWriter w(out, detail::order_of(little_endian));
    w.u32(static_cast<std::uint32_t>(data.size()));
    w.bytes(data);
    out.insert(out.end(), pad, 0x00);
    return out;
}

WireResult<ParticipantMessageData> ParticipantMessageData::from_cdr(common::ByteView payload) {
    if (payload.size() < 4) return unexpected(WireError::unexpected_eof(4, 0));
    const std::array<std::uint8_t, 2> encapsulation{payload[0], payload[1]};
    // Fast DDS 2.9 labels its pulses PL_CDR_LE (00 03) although they hold the plain layout
    // below, not a parameter list; so the PL_CDR ids are read as their CDR counterparts.
    if (encapsulation[0] != 0x00 || encapsulation[1] > 0x07 || encapsulation[1] == 0x04 ||
        encapsulation[1] == 0x05) {
        return unexpected(WireError::unsupported_encapsulation(encapsulation));
    }
    // CDR_LE, PL_CDR_LE and CDR2_LE are odd.
    const bool little_endian = (encapsulation[1] & 0x01) != 0;
    detail::Cursor c(payload, little_endian, 4);

    ParticipantMessageData m;
    // The full-GUID layout carries the whole participant GUID; the DDSI-RTPS one only its
    // prefix, followed by the 4-byte kind. Cyclone's automatic-liveliness messages carry one data byte,
    // which with its padding also makes 24 bytes, so the length alone cannot tell the two apart:
    // the participant entity id (00 00 01 C1) where the standard layout has its kind does.
    const auto body = c.rest();
    const bool has_participant_entity = body.size() >= 16 && body[12] == 0x00 &&
                                        body[13] == 0x00 && body[14] == 0x01 && body[15] == 0xC1;
    if (c.remaining() >= 24 && has_participant_entity) {
        std::array<std::uint8_t, 16> guid{};
        auto prefix = c.raw<12>();
        auto entity = c.raw<4>();
        std::copy(prefix.begin(), prefix.end(), guid.begin());
        std::copy(entity.begin(), entity.end(), guid.begin() + 12);
        m.participant_guid = Guid::from_bytes(guid);
        m.kind = c.u32();
    } else if (c.remaining() >= 20) {
        // DDSI-RTPS 9.6.2.1 layout: participantGuidPrefix, kind (octet[4]), data.
        m.participant_guid = Guid{c.guid_prefix(), ENTITYID_PARTICIPANT};
        const auto octets = c.raw<4>();
        m.kind = std::uint32_t{octets[0]} << 24 | std::uint32_t{octets[1]} << 16 |
                 std::uint32_t{octets[2]} << 8 | std::uint32_t{octets[3]};
    } else {
        return unexpected(WireError::unexpected_eof(20, c.position()));
    }
    const std::size_t length = c.u32();
    if (length > MAX_DATA_LEN) {
        return unexpected(
            WireError::value_out_of_range("ParticipantMessageData.data exceeds MAX_DATA_LEN"));
    }
    if (auto r = c.need(length); !r) return unexpected(r.error());
    auto rest = c.rest();
    m.data.assign(rest.begin(), rest.begin() + static_cast<long>(length));
    return m;
}

}  // namespace halvora::rtps
