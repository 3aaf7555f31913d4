#pragma once
// ParticipantMessageData (DDSI-RTPS 8.4.13.5, 9.6.2.1): the sample of the writer liveliness
// protocol's builtin topic.

#include <cstddef>
#include <cstdint>

#include "common/bytes.hpp"
#include "rtps/types.hpp"
#include "rtps/wire_error.hpp"

namespace halvora::rtps {

// The kinds of DDSI-RTPS 9.6.2.1, an octet[4] on the wire read as a big-endian number.
inline constexpr std::uint32_t PARTICIPANT_MESSAGE_KIND_UNKNOWN = 0x00000000;
inline constexpr std::uint32_t PARTICIPANT_MESSAGE_KIND_AUTOMATIC = 0x00000001;
inline constexpr std::uint32_t PARTICIPANT_MESSAGE_KIND_MANUAL_BY_PARTICIPANT = 0x00000002;

struct ParticipantMessageData {
    static constexpr std::size_t MAX_DATA_LEN = 4096;

    Guid participant_guid;
    // The kind's four octets as a big-endian number (AUTOMATIC is 00 00 00 01 = 1).
    std::uint32_t kind = 0;
    common::Bytes data;

    // The DDSI-RTPS layout Cyclone DDS and Fast DDS read: encapsulation (00 01 little-endian,
    // 00 00 big-endian), options (00 0n, n the padding bytes at the end), the participant's
    // 12-byte GUID prefix, the kind's four octets, data length (u32), data, zeros up to a
    // multiple of four: 24 + data bytes + padding. The entity id is not carried (it is always
    // the participant's). ValueOutOfRange "ParticipantMessageData.data exceeds MAX_DATA_LEN";
    // "ParticipantMessageData.kind reads as a participant entity id" for the one kind
    // (00 00 01 C1) that readers of the full-GUID layout below would take for a GUID.
    [[nodiscard]] WireResult<common::Bytes> to_cdr(bool little_endian) const;

    // Reads the full-GUID layout (the 16-byte guid, then the kind as a u32 in the
    // encapsulation's byte order) when at least 24 bytes follow the encapsulation and bytes
    // 12..15 after it are the participant entity id 00 00 01 C1; else, from 20 bytes on, the
    // DDSI-RTPS layout (12-byte guid prefix, the kind's octets, data; the participant entity id
    // implied). Errors:
    // UnexpectedEof, UnsupportedEncapsulation (anything but 00 00, 00 01, 00 02, 00 03, 00 06,
    // 00 07; Fast DDS sends 00 03),
    // ValueOutOfRange "ParticipantMessageData.data exceeds MAX_DATA_LEN".
    [[nodiscard]] static WireResult<ParticipantMessageData> from_cdr(common::ByteView payload);

    friend bool operator==(const ParticipantMessageData&, const ParticipantMessageData&) = default;
};

}  // namespace halvora::rtps
