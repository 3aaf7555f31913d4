#pragma once
// MQTT 5.0 control packet codec (with the MQTT 3.1.1 layout when `mqtt5` is false).
//
// Pure functions without state: no I/O, no clock. Every returned byte sequence is a fresh owned
// buffer; an encoder that fails drops what it built. Property blocks are carried as opaque bytes,
// except for the few CONNACK properties a client must obey (see scan_connack_properties).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace halvora::mqtt {

using common::Bytes;
using common::ByteView;

// The wire packet type (upper nibble of the first byte) is the index plus one.
enum class ControlPacketType : std::uint8_t {
    Connect,
    ConnAck,
    Publish,
    PubAck,
    PubRec,
    PubRel,
    PubComp,
    Subscribe,
    SubAck,
    Unsubscribe,
    UnsubAck,
    PingReq,
    PingResp,
    Disconnect,
    Auth,
};

// The type's name as written in diagnostics ("Publish", "ConnAck", ...).
std::string_view to_text(ControlPacketType type);

// Maps a wire nibble 1..15 to its type; 0 and anything above 15 give nullopt.
std::optional<ControlPacketType> packet_type_from_wire(std::uint8_t nibble);

// Largest value a variable byte integer can carry (2^28 - 1).
inline constexpr std::uint32_t VBI_MAX = 268'435'455;
// Largest UTF-8 string or binary data field.
inline constexpr std::size_t STRING_MAX = 65'535;

enum class VbiError : std::uint8_t { Truncated, Malformed };
enum class DataTypeError : std::uint8_t { Truncated, InvalidUtf8, LengthTooLarge };

std::string_view to_text(VbiError e);
std::string_view to_text(DataTypeError e);

// The codec's single error type. message() is the variant name, with the carried value in
// parentheses when there is one: "Vbi(Malformed)", "WrongPacketType(4)", "HeaderTooShort".
struct CodecError {
    enum class Kind : std::uint8_t {
        Vbi,
        DataType,
        HeaderTooShort,
        WrongPacketType,
        MissingPacketIdentifier,
        InvalidQoS,
        RemainingLengthMismatch,
    };
    Kind kind = Kind::HeaderTooShort;
    VbiError vbi = VbiError::Truncated;                  // Kind::Vbi
    DataTypeError data_type = DataTypeError::Truncated;  // Kind::DataType
    std::uint8_t value = 0;                              // WrongPacketType, InvalidQoS

    static CodecError of(VbiError e) { return {Kind::Vbi, e, {}, 0}; }
    static CodecError of(DataTypeError e) { return {Kind::DataType, {}, e, 0}; }
    static CodecError of(Kind k, std::uint8_t v = 0) { return {k, {}, {}, v}; }

    std::string message() const;
    friend bool operator==(const CodecError&, const CodecError&) = default;
};

// One PUBLISH message; owns all of its fields.
struct PublishPacket {
    std::string topic;
    std::optional<std::uint16_t> packet_id;  // present for QoS 1 and 2
    std::uint8_t qos = 0;
    bool dup = false;
    bool retain = false;
    Bytes properties;  // encoded property list without its length prefix
    Bytes payload;
    friend bool operator==(const PublishPacket&, const PublishPacket&) = default;
};

// A PUBLISH to encode without copying its topic and payload first (the client's send path).
struct PublishView {
    std::string_view topic;
    std::optional<std::uint16_t> packet_id;
    std::uint8_t qos = 0;
    bool dup = false;
    bool retain = false;
    ByteView properties;
    ByteView payload;
};

// Variable header and payload of CONNECT. `connect_flags` is written as given; its Will (bit 2),
// Password (bit 6) and User Name (bit 7) bits decide which payload fields follow.
struct ConnectBody {
    std::string protocol_name = "MQTT";
    std::uint8_t protocol_level = 5;
    std::uint8_t connect_flags = 0;
    std::uint16_t keep_alive = 0;
    Bytes properties;
    std::string client_id;
    Bytes will_properties;
    std::optional<std::string> will_topic;
    Bytes will_payload;
    std::optional<std::string> username;
    Bytes password;
};

// SUBSCRIBE: each filter's options byte goes onto the wire exactly as given.
struct SubscribeBody {
    std::uint16_t packet_id = 0;
    Bytes properties;
    std::vector<std::pair<std::string, std::uint8_t>> filters;
};

struct FixedHeader {
    ControlPacketType packet_type = ControlPacketType::Publish;
    std::uint8_t flags = 0;  // low nibble of the first byte
    std::uint32_t remaining_length = 0;
    friend bool operator==(const FixedHeader&, const FixedHeader&) = default;
};

struct DecodedPublish {
    FixedHeader header;
    PublishPacket packet;
};

struct DecodedVbi {
    std::uint32_t value = 0;
    std::size_t consumed = 0;  // 1 to 4
    friend bool operator==(const DecodedVbi&, const DecodedVbi&) = default;
};

// Encodes 1 to 4 bytes, or nullopt when `value` exceeds VBI_MAX.
[[nodiscard]] std::optional<Bytes> encode_vbi(std::uint32_t value);

// Appends the encoding of `value` (at most VBI_MAX, which the caller has checked).
void append_vbi(Bytes& out, std::uint32_t value);

// Number of bytes encode_vbi produces for `value` (at most VBI_MAX).
std::size_t vbi_size(std::uint32_t value);

// Decodes a variable byte integer from the start of `bytes`. Truncated: the input ends before a
// byte with bit 7 clear. Malformed: the 4th byte still has bit 7 set. Non-minimal encodings
// (80 00) are accepted.
[[nodiscard]] Result<DecodedVbi, VbiError> decode_vbi(ByteView bytes);

// Two-byte big-endian length, then the bytes. LengthTooLarge above 65,535 bytes.
[[nodiscard]] Result<Bytes, DataTypeError> encode_utf8_string(std::string_view text);

// Appends VBI(props.size()) then props when mqtt5 is true; nothing otherwise.
// Vbi(Malformed) for a block longer than VBI_MAX.
[[nodiscard]] Result<void, CodecError> put_props(Bytes& out, ByteView props, bool mqtt5);

// Body bytes (no fixed header) of CONNECT / SUBSCRIBE. DataType(LengthTooLarge) for an
// over-long string or binary field, Vbi(Malformed) for an over-long property block.
[[nodiscard]] Result<Bytes, CodecError> encode_connect_body_v(const ConnectBody& body, bool mqtt5);
[[nodiscard]] Result<Bytes, CodecError> encode_subscribe_body_v(const SubscribeBody& body,
                                                                bool mqtt5);
// Body of UNSUBSCRIBE: packet identifier, an empty property block (mqtt5), the filters.
[[nodiscard]] Result<Bytes, CodecError> encode_unsubscribe_body_v(
    std::uint16_t packet_id, const std::vector<std::string>& filters, bool mqtt5);

// First byte ((type_index + 1) << 4 | flags), VBI remaining length, body. `type_index` is the
// ControlPacketType index (0..14). Vbi(Malformed) for a body of 268,435,456 bytes or more.
[[nodiscard]] Result<Bytes, CodecError> wrap_packet(std::uint8_t type_index, std::uint8_t flags,
                                                    ByteView body);

// The complete PUBLISH packet. Errors, checked in this order: InvalidQoS(qos) for qos >= 3,
// MissingPacketIdentifier for qos > 0 without an identifier, DataType(LengthTooLarge) for a
// topic above 65,535 bytes, Vbi(Malformed) for a body or property block above VBI_MAX.
[[nodiscard]] Result<Bytes, CodecError> encode_publish_v(const PublishPacket& packet, bool mqtt5);

// Same, appending to `out` (which keeps what it held before, also on failure).
[[nodiscard]] Result<void, CodecError> encode_publish_into(Bytes& out, const PublishView& packet,
                                                           bool mqtt5);

// Decodes a whole PUBLISH packet, fixed header included. Bytes beyond the remaining length are
// ignored. Errors: HeaderTooShort, WrongPacketType(nibble), InvalidQoS(3), Vbi(...),
// RemainingLengthMismatch, DataType(Truncated | InvalidUtf8).
[[nodiscard]] Result<DecodedPublish, CodecError> decode_publish_v(ByteView bytes, bool mqtt5);

// Decodes a PUBLISH from its flags nibble and its body (the remaining-length bytes), with the
// same checks and errors as decode_publish_v after the fixed header.
[[nodiscard]] Result<PublishPacket, CodecError> decode_publish_body(std::uint8_t flags,
                                                                    ByteView body, bool mqtt5);

// --- Packets the client session needs beyond CONNECT, SUBSCRIBE and PUBLISH ---

// PUBACK, PUBREC, PUBREL or PUBCOMP with the success reason code (MQTT 5 3.4.2.1 lets the
// reason code and properties be left out when the reason is Success). PUBREL carries flags 0010.
std::array<std::uint8_t, 4> encode_ack(ControlPacketType type, std::uint16_t packet_id);

inline constexpr std::array<std::uint8_t, 2> PINGREQ_PACKET{0xC0, 0x00};
// DISCONNECT with reason Normal disconnection and no properties.
inline constexpr std::array<std::uint8_t, 2> DISCONNECT_PACKET{0xE0, 0x00};

// Body of PUBACK, PUBREC, PUBREL or PUBCOMP: packet identifier and reason code (0 when the body
// holds only the identifier). DataType(Truncated) when the body is shorter than 2 bytes.
struct AckBody {
    std::uint16_t packet_id = 0;
    std::uint8_t reason_code = 0;
};
[[nodiscard]] Result<AckBody, CodecError> decode_ack_body(ByteView body);

// Body of SUBACK (or UNSUBACK, which has the same shape): packet identifier and one reason code
// per filter (the property block is skipped when mqtt5). DataType(Truncated) or Vbi(...) / RemainingLengthMismatch for a short or
// inconsistent body.
struct SubAckBody {
    std::uint16_t packet_id = 0;
    Bytes reason_codes;
};
[[nodiscard]] Result<SubAckBody, CodecError> decode_suback_body(ByteView body, bool mqtt5);

// The CONNACK properties a client has to obey (MQTT 5 3.2.2.3). Absent ones stay nullopt.
struct ConnackProperties {
    std::optional<std::uint16_t> receive_maximum;      // 0x21
    std::optional<std::uint16_t> server_keep_alive;    // 0x13
    std::optional<std::uint32_t> maximum_packet_size;  // 0x27
};

// Reads the property block that follows the two fixed CONNACK bytes. A CONNACK without a
// property block, or one whose block is malformed, yields what could be read before the fault:
// these values only ever narrow what the client sends, so a broker's fault never widens it.
ConnackProperties scan_connack_properties(ByteView connack_body);

// The PUBLISH properties the bridge sets and reads (MQTT 5 3.3.2.3).
struct PublishProperties {
    std::optional<std::uint32_t> message_expiry_secs;  // 0x02
    std::string content_type;                          // 0x03, left out when empty
    std::vector<std::pair<std::string, std::string>> user;  // 0x26, in order

    // The value of the first user property named `name`.
    std::optional<std::string> user_property(std::string_view name) const;
    friend bool operator==(const PublishProperties&, const PublishProperties&) = default;
};

// The property block (without its length prefix, as PublishView::properties carries it), in
// the order expiry, content type, user properties. DataType(LengthTooLarge) for a text above
// 65,535 bytes.
[[nodiscard]] Result<Bytes, CodecError> encode_publish_properties(const PublishProperties& props);

// Reads a PUBLISH property block: the values above; the other PUBLISH properties are skipped.
// nullopt for a block that is truncated, holds text that is not UTF-8, or a property that
// PUBLISH cannot carry (its length would be unknown).
std::optional<PublishProperties> decode_publish_properties(ByteView block);

}  // namespace halvora::mqtt
