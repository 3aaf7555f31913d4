#pragma once
// ParticipantMessageData (DDSI-RTPS 8.4.13.5, 9.6.2.1): the sample of the writer liveliness
// protocol's builtin topic.

#include <cstddef>
#include <cstdint>

#include "common/bytes.hpp"
#include "rtps/types.hpp"
#include "rtps/wire_error.hpp"

namespace halvora::rtps {

struct ParticipantMessageData {
    static constexpr std::size_t MAX_DATA_LEN = 4096;

    Guid participant_guid;
    std::uint32_t kind = 0;
    common::Bytes data;

    // Encapsulation (00 01 little-endian, 00 00 big-endian), options 00 00, the 16-byte guid,
    // kind (u32), data length (u32), data: 28 + data bytes. ValueOutOfRange
    // "ParticipantMessageData.data exceeds MAX_DATA_LEN".
    [[nodiscard]] WireResult<common::Bytes> to_cdr(bool little_endian) const;

    // Reads the layout above when at least 24 bytes follow the encapsulation and bytes 12..15
    // after it are the participant entity id 00 00 01 C1; else, from 20 bytes on, the DDSI-RTPS
    // layout (12-byte guid prefix, 4-byte kind read as u32, data; the participant entity id
    // implied). Errors:
    // UnexpectedEof, UnsupportedEncapsulation (anything but 00 00, 00 01, 00 06, 00 07),
    // ValueOutOfRange "ParticipantMessageData.data exceeds MAX_DATA_LEN".
    [[nodiscard]] static WireResult<ParticipantMessageData> from_cdr(common::ByteView payload);

    friend bool operator==(const ParticipantMessageData&, const ParticipantMessageData&) = default;
};

}  // namespace halvora::rtps
