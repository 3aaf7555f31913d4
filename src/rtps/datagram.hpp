#pragma once
// RTPS messages: the 20-byte header followed by submessages (DDSI-RTPS 8.3.3, 9.4.4).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "rtps/parameter_list.hpp"
#include "rtps/submessages.hpp"
#include "rtps/types.hpp"
#include "rtps/wire_error.hpp"

namespace halvora::rtps {

inline constexpr std::size_t RTPS_HEADER_SIZE = 20;
inline constexpr std::size_t SUBMESSAGE_HEADER_SIZE = 4;
// HEADER_EXTENSION bodies longer than this are refused (MAX_HE_LENGTH).
inline constexpr std::size_t MAX_HE_LENGTH = 16384;

// HEADER_EXTENSION (0x80, DDSI-RTPS 2.5 9.4.5.2). The checksum is recorded, never verified;
// its alternative index is the C field (0 none, 1 CRC-32, 2 CRC-64, 3 MD5).
struct HeaderExtension {
    using Checksum =
        std::variant<std::monostate, std::uint32_t, std::uint64_t, std::array<std::uint8_t, 16>>;

    bool little_endian = true;
    std::optional<std::uint32_t> message_length;
    std::optional<Time> timestamp;
    std::optional<std::array<std::uint8_t, 4>> uextension4;
    std::optional<std::array<std::uint8_t, 8>> wextension8;
    Checksum checksum;
    std::optional<ParameterList> parameters;

    // L message length, W timestamp, U uExtension4, V wExtension8, C the checksum's size (two
    // bits from CHECKSUM_SHIFT: none, 4, 8 or 16 bytes), P a parameter list.
    static constexpr std::uint8_t FLAG_L = 0x02;
    static constexpr std::uint8_t FLAG_W = 0x04;
    static constexpr std::uint8_t FLAG_U = 0x08;
    static constexpr std::uint8_t FLAG_V = 0x10;
    static constexpr unsigned CHECKSUM_SHIFT = 5;
    static constexpr std::uint8_t FLAG_P = 0x80;

    // Errors: ValueOutOfRange "HE body exceeds MAX_HE_LENGTH", UnexpectedEof (field size, its
    // offset), ValueOutOfRange "HE trailing bytes without P-flag", parameter list errors.
    [[nodiscard]] static WireResult<HeaderExtension> decode_body(common::ByteView body,
                                                                 std::uint8_t flags);
    // Appends the body in the record's byte order and returns the flags.
    [[nodiscard]] WireResult<std::uint8_t> write_body(common::Bytes& out) const;

    friend bool operator==(const HeaderExtension&, const HeaderExtension&) = default;
};

// A submessage the decoder skipped: its id and flags.
struct UnknownSubmessage {
    std::uint8_t id = 0;
    std::uint8_t flags = 0;
    friend bool operator==(const UnknownSubmessage&, const UnknownSubmessage&) = default;
};

using InfoReply = InfoReplySubmessage;

// INFO_DST: the submessages that follow are meant for this participant (unknown prefix: for
// everyone), until the next INFO_DST.
struct InfoDestination {
    GuidPrefix guid_prefix;

    std::uint8_t write_body(common::Bytes& out) const;
    // UnexpectedEof (12, 0) when shorter than 12 bytes.
    [[nodiscard]] static WireResult<InfoDestination> read_body(common::ByteView body,
                                                               std::uint8_t flags);
    friend bool operator==(const InfoDestination&, const InfoDestination&) = default;
};

// One decoded submessage, in this variant order: Data, DataFrag, Heartbeat, HeartbeatFrag,
// AckNack, NackFrag, Gap, HeaderExtension, InfoSource, InfoReply, InfoTimestamp, Unknown,
// InfoDestination.
using ParsedSubmessage =
    std::variant<DataSubmessage, DataFragSubmessage, HeartbeatSubmessage, HeartbeatFragSubmessage,
                 AckNackSubmessage, NackFragSubmessage, GapSubmessage, HeaderExtension, InfoSource,
                 InfoReply, InfoTimestamp, UnknownSubmessage, InfoDestination>;

// The variant's name: "Data", "DataFrag", "Heartbeat", "HeartbeatFrag", "AckNack", "NackFrag",
// "Gap", "HeaderExtension", "InfoSource", "InfoReply", "InfoTimestamp", "Unknown",
// "InfoDestination".
std::string_view submessage_kind_name(const ParsedSubmessage& submessage);

struct ParsedDatagram {
    ProtocolVersion protocol_version;
    VendorId vendor_id;
    GuidPrefix guid_prefix;
    std::vector<ParsedSubmessage> submessages;
};

// Decodes one RTPS message, all or nothing. DATA payloads and DATA_FRAG fragments are ranges
// of `datagram`'s buffer. Errors: UnexpectedEof (20, 0) for a short header, InvalidMagic,
// UnexpectedEof for a truncated submessage header or body, ValueOutOfRange
// "Unknown submessage id with must-understand flag",
// "HeaderExtension must appear directly after the RTPS header", the body readers' errors and
// ParameterList::validate_must_understand_in_data_pipeline's error for inline QoS.
[[nodiscard]] WireResult<ParsedDatagram> decode_datagram(const common::SharedSlice& datagram);
[[nodiscard]] WireResult<ParsedDatagram> decode_datagram(const common::SharedBytes& datagram);
// Copies the bytes into a shared buffer first.
[[nodiscard]] WireResult<ParsedDatagram> decode_datagram(common::ByteView datagram);

// Appends "RTPS", the version, the vendor id and the prefix.
void write_rtps_header(common::Bytes& out, const GuidPrefix& prefix,
                       ProtocolVersion version = PROTOCOL_VERSION_2_5,
                       VendorId vendor = VENDOR_ID_HALVORA);

// Appends a little-endian submessage header (E forced on). The length must fit 16 bits.
void write_submessage_header(common::Bytes& out, std::uint8_t id, std::uint8_t flags,
                             std::uint16_t length);

// The header, then every DATA as a little-endian submessage; the message has no size limit.
// ValueOutOfRange "DATA submessage body exceeds u16::MAX" when one body is too long.
[[nodiscard]] WireResult<common::Bytes> encode_data_datagram(const GuidPrefix& prefix,
                                                             ProtocolVersion version,
                                                             VendorId vendor,
                                                             std::span<const DataSubmessage> data);

}  // namespace halvora::rtps
