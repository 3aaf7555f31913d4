/*
 * Encodes and decodes MQTT control packets for both protocol levels, with the `mqtt5` flag
 * deciding whether property blocks are written or read. Encoders append to a `Bytes` buffer: a
 * fixed header, a remaining length as a variable byte integer (VBI), two-byte big-endian length
 * prefixes for strings and binary fields, and optional property blocks. They fail with a
 * `CodecError` when a field or body exceeds `STRING_MAX` or `VBI_MAX`. Decoders walk the body with
 * `common::ByteReader` in big-endian order and report truncation, invalid UTF-8 or lengths that
 * disagree with each other. The CONNACK and PUBLISH property scanners step through a block one
 * identifier at a time and stop at an identifier whose value size they do not know.
 */
#include "mqtt/codec.hpp"

#include <bit>

#include "common/assert.hpp"
#include "common/byte_order.hpp"
#include "common/utf8.hpp"

namespace halvora::mqtt {
namespace {

using common::ByteReader;

// CONNECT flag bits that decide which optional payload fields `encode_connect_body_v` writes: will
// at 0x04, password at 0x40 and username at 0x80.
constexpr std::uint8_t CONNECT_FLAG_WILL = 0x04;
constexpr std::uint8_t CONNECT_FLAG_PASSWORD = 0x40;
constexpr std::uint8_t CONNECT_FLAG_USERNAME = 0x80;

// Writes the high byte first, so 300 (0x012C) becomes 0x01 0x2C.
void append_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// Length-prefixed field (UTF-8 string or binary data: same layout, same limit).
Result<void, CodecError> put_field(Bytes& out, ByteView bytes) {
    // The limit is checked before the cast to `uint16_t`, so the two-byte prefix can never wrap to
    // a shorter length than the data that follows it.
    if (bytes.size() > STRING_MAX) return unexpected(CodecError::of(DataTypeError::LengthTooLarge));
    append_u16(out, static_cast<std::uint16_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
}

Result<void, CodecError> put_text(Bytes& out, std::string_view text) {
    return put_field(out, common::as_bytes(text));
}

// Gives the full size of a property block as it goes on the wire: its VBI length prefix plus its
// contents. For example, 200 property bytes take 2 + 200 = 202. It is zero when `mqtt5` is false,
// because MQTT 3.1.1 packets carry no block at all.
std::size_t props_size(ByteView props, bool mqtt5) {
    if (!mqtt5) return 0;
    return vbi_size(static_cast<std::uint32_t>(props.size())) + props.size();
}

// Reads a length-prefixed UTF-8 string.
Result<std::string, CodecError> read_text(ByteReader& r) {
    // A missing length and a short string body are both reported as Truncated. The UTF-8 check
    // runs before the copy, so an invalid topic or property never becomes a `std::string`.
    auto len = r.u16();
    if (!len) return unexpected(CodecError::of(DataTypeError::Truncated));
    auto bytes = r.take(*len);
    if (!bytes) return unexpected(CodecError::of(DataTypeError::Truncated));
    std::string_view text = common::as_text(*bytes);
    if (!common::is_valid_utf8(text)) return unexpected(CodecError::of(DataTypeError::InvalidUtf8));
    return std::string(text);
}

// Reads a property length and returns the block. A block running past the body is a
// RemainingLengthMismatch: the announced lengths disagree with each other.
Result<ByteView, CodecError> read_props(ByteReader& r) {
    // `decode_vbi` only looks at the remaining bytes without moving the reader, so the reader is
    // advanced by `consumed` by hand. A bad VBI keeps its own error kind (Truncated or Malformed)
    // instead of becoming a length mismatch.
    auto len = decode_vbi(r.rest());
    if (!len) return unexpected(CodecError::of(len.error()));
    r.skip(len->consumed);
    auto block = r.take(len->value);
    if (!block) return unexpected(CodecError::of(CodecError::Kind::RemainingLengthMismatch));
    return *block;
}

}  // namespace

std::string_view to_text(ControlPacketType type) {
    switch (type) {
        case ControlPacketType::Connect:
            return "Connect";
        case ControlPacketType::ConnAck:
            return "ConnAck";
        case ControlPacketType::Publish:
            return "Publish";
        case ControlPacketType::PubAck:
            return "PubAck";
        case ControlPacketType::PubRec:
            return "PubRec";
        case ControlPacketType::PubRel:
            return "PubRel";
        case ControlPacketType::PubComp:
            return "PubComp";
        case ControlPacketType::Subscribe:
            return "Subscribe";
        case ControlPacketType::SubAck:
            return "SubAck";
        case ControlPacketType::Unsubscribe:
            return "Unsubscribe";
        case ControlPacketType::UnsubAck:
            return "UnsubAck";
        case ControlPacketType::PingReq:
            return "PingReq";
        case ControlPacketType::PingResp:
            return "PingResp";
        case ControlPacketType::Disconnect:
            return "Disconnect";
        case ControlPacketType::Auth:
            return "Auth";
    }
    return "?";
}

// The enum index is one less than the wire nibble, matching `wrap_packet` and `encode_ack`, which
// add the one back. For example, nibble 3 gives index 2, the value `decode_publish_v` treats as
// PUBLISH. Nibble 0 has no type, and values above 15 are refused for callers that pass a whole
// byte.
std::optional<ControlPacketType> packet_type_from_wire(std::uint8_t nibble) {
    if (nibble == 0 || nibble > 15) return std::nullopt;
    return static_cast<ControlPacketType>(nibble - 1);
}

std::string_view to_text(VbiError e) {
    switch (e) {
        case VbiError::Truncated:
            return "Truncated";
        case VbiError::Malformed:
            return "Malformed";
    }
    return "?";
}

std::string_view to_text(DataTypeError e) {
    switch (e) {
        case DataTypeError::Truncated:
            return "Truncated";
        case DataTypeError::InvalidUtf8:
            return "InvalidUtf8";
        case DataTypeError::LengthTooLarge:
            return "LengthTooLarge";
    }
    return "?";
}

std::string CodecError::message() const {
    switch (kind) {
        case Kind::Vbi:
            return "Vbi(" + std::string(to_text(vbi)) + ")";
        case Kind::DataType:
            return "DataType(" + std::string(to_text(data_type)) + ")";
        case Kind::HeaderTooShort:
            return "HeaderTooShort";
        case Kind::WrongPacketType:
            return "WrongPacketType(" + std::to_string(value) + ")";
        case Kind::MissingPacketIdentifier:
            return "MissingPacketIdentifier";
        case Kind::InvalidQoS:
            return "InvalidQoS(" + std::to_string(value) + ")";
        case Kind::RemainingLengthMismatch:
            return "RemainingLengthMismatch";
    }
    return "?";
}

// Each VBI byte carries 7 bits. 127 fits in 1 byte, 128 through 16,383 need 2, up to 2,097,151
// need 3, and anything larger is counted as 4 without checking `VBI_MAX`.
std::size_t vbi_size(std::uint32_t value) {
    if (value < 128) return 1;
    if (value < 16'384) return 2;
    if (value < 2'097'152) return 3;
    return 4;
}

// Writes the least significant 7-bit group first and sets 0x80 on every byte except the last. For
// example, 321 becomes 0xC1 (0x41 with the continuation bit) followed by 0x02. The do-while loop
// makes zero come out as a single 0x00 byte.
void append_vbi(Bytes& out, std::uint32_t value) {
    HV_ASSERT(value <= VBI_MAX, "vbi value out of range");
    do {
        auto group = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
        out.push_back(value != 0 ? static_cast<std::uint8_t>(group | 0x80) : group);
    } while (value != 0);
}

// Unlike `append_vbi`, which asserts, an out-of-range value here gives nullopt, so callers can
// pass unchecked input.
std::optional<Bytes> encode_vbi(std::uint32_t value) {
    if (value > VBI_MAX) return std::nullopt;
    Bytes out;
    out.reserve(4);
    append_vbi(out, value);
    return out;
}

// Reads at most four bytes. Running out of input before a terminating byte is Truncated, an empty
// view included. A fourth byte that still has 0x80 set is Malformed. For example, 0xC1 0x02 gives
// 0x41 | (2 << 7) = 321 with `consumed` 2.
Result<DecodedVbi, VbiError> decode_vbi(ByteView bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i == bytes.size()) return unexpected(VbiError::Truncated);
        const std::uint8_t b = bytes[i];
        value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) return DecodedVbi{value, i + 1};
    }
    return unexpected(VbiError::Malformed);
}

// Only the `DataTypeError` part of the failure is passed on. `put_text` can only fail with
// LengthTooLarge, which is stored in that field.
Result<Bytes, DataTypeError> encode_utf8_string(std::string_view text) {
    Bytes out;
    out.reserve(text.size() + 2);
    if (auto r = put_text(out, text); !r) return unexpected(r.error().data_type);
    return out;
}

// When `mqtt5` is true, an empty block still writes a single 0x00 length byte, which is what MQTT
// 5 packets without properties need. When it is false, nothing is written.
Result<void, CodecError> put_props(Bytes& out, ByteView props, bool mqtt5) {
    if (!mqtt5) return {};
    if (props.size() > VBI_MAX) return unexpected(CodecError::of(VbiError::Malformed));
    append_vbi(out, static_cast<std::uint32_t>(props.size()));
    out.insert(out.end(), props.begin(), props.end());
    return {};
}

// Writes the fields in wire order: protocol name, level, flags, keep-alive, properties, then
// client id. The will fields, username and password follow only when their flag bits are set. The
// password is written whenever its flag is set, even if empty (a zero-length field). The username
// also needs its value to be present. The caller keeps the flags and fields consistent.
Result<Bytes, CodecError> encode_connect_body_v(const ConnectBody& body, bool mqtt5) {
    Bytes out;
    out.reserve(body.properties.size() + body.client_id.size() + 64);
    const std::uint8_t flags = body.connect_flags;
    if (auto r = put_text(out, body.protocol_name); !r) return unexpected(r.error());
    out.push_back(body.protocol_level);
    out.push_back(flags);
    append_u16(out, body.keep_alive);
    if (auto r = put_props(out, body.properties, mqtt5); !r) return unexpected(r.error());
    if (auto r = put_text(out, body.client_id); !r) return unexpected(r.error());
    // Will properties come before the will topic and payload, and like every property block they
    // appear only for MQTT 5.
    if (flags & CONNECT_FLAG_WILL) {
        if (auto r = put_props(out, body.will_properties, mqtt5); !r) return unexpected(r.error());
        if (body.will_topic) {
            if (auto r = put_text(out, *body.will_topic); !r) return unexpected(r.error());
        }
        if (auto r = put_field(out, body.will_payload); !r) return unexpected(r.error());
    }
    if ((flags & CONNECT_FLAG_USERNAME) && body.username) {
        if (auto r = put_text(out, *body.username); !r) return unexpected(r.error());
    }
    if (flags & CONNECT_FLAG_PASSWORD) {
        if (auto r = put_field(out, body.password); !r) return unexpected(r.error());
    }
    return out;
}

// The body is the packet id, the property block, then each filter string followed by its options
// byte, which is written exactly as given. An empty filter list yields only the id and the
// property block.
Result<Bytes, CodecError> encode_subscribe_body_v(const SubscribeBody& body, bool mqtt5) {
    Bytes out;
    out.reserve(body.properties.size() + 16 * body.filters.size() + 8);
    append_u16(out, body.packet_id);
    if (auto r = put_props(out, body.properties, mqtt5); !r) return unexpected(r.error());
    for (const auto& [filter, options] : body.filters) {
        if (auto r = put_text(out, filter); !r) return unexpected(r.error());
        out.push_back(options);
    }
    return out;
}

// Always sends an empty property block for MQTT 5. Unlike SUBSCRIBE, each filter is written
// without an options byte.
Result<Bytes, CodecError> encode_unsubscribe_body_v(std::uint16_t packet_id,
                                                   const std::vector<std::string>& filters,
                                                   bool mqtt5) {
    Bytes out;
    append_u16(out, packet_id);
    if (auto r = put_props(out, {}, mqtt5); !r) return unexpected(r.error());
    for (const std::string& filter : filters) {
        if (auto r = put_text(out, filter); !r) return unexpected(r.error());
    }
    return out;
}

// The first byte holds `type_index` + 1 in the high nibble and the low four bits of `flags`. For
// example, `type_index` 7 with flags 0x02 gives 0x82. The body length is checked against `VBI_MAX`
// so that `append_vbi`'s assertion cannot fire.
Result<Bytes, CodecError> wrap_packet(std::uint8_t type_index, std::uint8_t flags, ByteView body) {
    HV_ASSERT(type_index < 15, "control packet type index out of range");
    if (body.size() > VBI_MAX) return unexpected(CodecError::of(VbiError::Malformed));
    Bytes out;
    out.reserve(body.size() + 5);
    out.push_back(static_cast<std::uint8_t>(((type_index + 1) & 0x0F) << 4 | (flags & 0x0F)));
    append_vbi(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Appends to `out`, so several publishes can be gathered in one buffer. Every check runs before
// the first byte is written, so a failure leaves the existing contents untouched. Example body
// length: topic "a/b" (3 bytes) at QoS 1 with an empty MQTT 5 property block and a 10-byte payload
// gives 2 + 3 + 2 + 1 + 10 = 18.
Result<void, CodecError> encode_publish_into(Bytes& out, const PublishView& p, bool mqtt5) {
    if (p.qos >= 3) return unexpected(CodecError::of(CodecError::Kind::InvalidQoS, p.qos));
    if (p.qos > 0 && !p.packet_id) {
        return unexpected(CodecError::of(CodecError::Kind::MissingPacketIdentifier));
    }
    if (p.topic.size() > STRING_MAX) {
        return unexpected(CodecError::of(DataTypeError::LengthTooLarge));
    }
    if (mqtt5 && p.properties.size() > VBI_MAX) {
        return unexpected(CodecError::of(VbiError::Malformed));
    }
    const std::size_t body_len = 2 + p.topic.size() + (p.qos > 0 ? 2 : 0) +
                                 props_size(p.properties, mqtt5) + p.payload.size();
    if (body_len > VBI_MAX) return unexpected(CodecError::of(VbiError::Malformed));

    out.reserve(out.size() + body_len + 5);
    // 0x30 is PUBLISH, DUP is bit 3, QoS takes bits 1-2 and retain is bit 0. For example, QoS 1
    // with DUP and retain gives 0x3B.
    out.push_back(static_cast<std::uint8_t>(0x30 | (p.dup ? 0x08 : 0) | (p.qos << 1) |
                                            (p.retain ? 0x01 : 0)));
    append_vbi(out, static_cast<std::uint32_t>(body_len));
    append_u16(out, static_cast<std::uint16_t>(p.topic.size()));
    out.insert(out.end(), p.topic.begin(), p.topic.end());
    if (p.qos > 0) append_u16(out, *p.packet_id);
    if (mqtt5) {
        append_vbi(out, static_cast<std::uint32_t>(p.properties.size()));
        out.insert(out.end(), p.properties.begin(), p.properties.end());
    }
    out.insert(out.end(), p.payload.begin(), p.payload.end());
    return {};
}

// Builds a `PublishView` over the packet's own fields so both encoders share
// `encode_publish_into`.
Result<Bytes, CodecError> encode_publish_v(const PublishPacket& packet, bool mqtt5) {
    Bytes out;
    PublishView view{packet.topic,  packet.packet_id,  packet.qos,    packet.dup,
                     packet.retain, packet.properties, packet.payload};
    if (auto r = encode_publish_into(out, view, mqtt5); !r) return unexpected(r.error());
    return out;
}

// QoS, DUP and retain come from the fixed-header flags. The packet id is read only for QoS above
// 0. Whatever follows the topic, id and properties is the payload, which may be empty.
Result<PublishPacket, CodecError> decode_publish_body(std::uint8_t flags, ByteView body,
                                                      bool mqtt5) {
    const auto qos = static_cast<std::uint8_t>((flags >> 1) & 0x03);
    if (qos == 3) return unexpected(CodecError::of(CodecError::Kind::InvalidQoS, qos));
    PublishPacket p;
    p.qos = qos;
    p.dup = (flags & 0x08) != 0;
    p.retain = (flags & 0x01) != 0;

    ByteReader r(body, std::endian::big);
    auto topic = read_text(r);
    if (!topic) return unexpected(topic.error());
    p.topic = std::move(*topic);
    if (qos > 0) {
        auto id = r.u16();
        if (!id) return unexpected(CodecError::of(DataTypeError::Truncated));
        p.packet_id = *id;
    }
    if (mqtt5) {
        auto props = read_props(r);
        if (!props) return unexpected(props.error());
        p.properties.assign(props->begin(), props->end());
    }
    ByteView payload = r.rest();
    p.payload.assign(payload.begin(), payload.end());
    return p;
}

// Decodes a whole packet including its fixed header. A one-byte input is reported as a truncated
// VBI. Bytes after the announced remaining length are ignored, but fewer than announced is a
// RemainingLengthMismatch.
Result<DecodedPublish, CodecError> decode_publish_v(ByteView bytes, bool mqtt5) {
    if (bytes.empty()) return unexpected(CodecError::of(CodecError::Kind::HeaderTooShort));
    const std::uint8_t first = bytes[0];
    const auto nibble = static_cast<std::uint8_t>(first >> 4);
    if (nibble != 3) return unexpected(CodecError::of(CodecError::Kind::WrongPacketType, nibble));
    const auto qos = static_cast<std::uint8_t>((first >> 1) & 0x03);
    if (qos == 3) return unexpected(CodecError::of(CodecError::Kind::InvalidQoS, qos));
    if (bytes.size() == 1) return unexpected(CodecError::of(VbiError::Truncated));
    auto len = decode_vbi(bytes.subspan(1));
    if (!len) return unexpected(CodecError::of(len.error()));
    const std::size_t header = 1 + len->consumed;
    if (bytes.size() - header < len->value) {
        return unexpected(CodecError::of(CodecError::Kind::RemainingLengthMismatch));
    }
    const auto flags = static_cast<std::uint8_t>(first & 0x0F);
    auto packet = decode_publish_body(flags, bytes.subspan(header, len->value), mqtt5);
    if (!packet) return unexpected(packet.error());
    return DecodedPublish{FixedHeader{ControlPacketType::Publish, flags, len->value},
                          std::move(*packet)};
}

// Builds a 4-byte acknowledgement with remaining length 2 and no reason code, which MQTT 5 reads
// as success. PUBREL needs the reserved flags 0x02. For example, type index 3 with id 0x1234 gives
// 0x40 0x02 0x12 0x34.
std::array<std::uint8_t, 4> encode_ack(ControlPacketType type, std::uint16_t packet_id) {
    const auto index = static_cast<std::uint8_t>(type);
    const std::uint8_t flags = type == ControlPacketType::PubRel ? 0x02 : 0x00;
    return {static_cast<std::uint8_t>((index + 1) << 4 | flags), 0x02,
            static_cast<std::uint8_t>(packet_id >> 8), static_cast<std::uint8_t>(packet_id & 0xFF)};
}

// Only the packet id is required. A missing reason code counts as 0 (success), and any properties
// after it are not read.
Result<AckBody, CodecError> decode_ack_body(ByteView body) {
    ByteReader r(body, std::endian::big);
    auto id = r.u16();
    if (!id) return unexpected(CodecError::of(DataTypeError::Truncated));
    return AckBody{*id, r.u8().value_or(0)};
}

// The property block is checked for length and then dropped. The remaining bytes are the reason
// codes, one per requested filter, in request order.
Result<SubAckBody, CodecError> decode_suback_body(ByteView body, bool mqtt5) {
    ByteReader r(body, std::endian::big);
    auto id = r.u16();
    if (!id) return unexpected(CodecError::of(DataTypeError::Truncated));
    if (mqtt5) {
        auto props = read_props(r);
        if (!props) return unexpected(props.error());
    }
    ByteView codes = r.rest();
    return SubAckBody{*id, Bytes(codes.begin(), codes.end())};
}

// Collects values on a best-effort basis and never fails: a short body, a bad block or an unknown
// identifier returns whatever was gathered up to that point. After skipping the acknowledge flags
// and reason code, only Server Keep Alive (0x13), Receive Maximum (0x21) and Maximum Packet Size
// (0x27) are kept. Every other known property is skipped by the size of its value.
ConnackProperties scan_connack_properties(ByteView connack_body) {
    ConnackProperties out;
    ByteReader r(connack_body, std::endian::big);
    if (!r.skip(2)) return out;
    auto block = read_props(r);
    if (!block) return out;
    ByteReader p(*block, std::endian::big);
    while (!p.empty()) {
        // Property identifiers are VBIs, but every identifier defined by MQTT 5 fits one byte.
        auto id = p.u8();
        if (!id) break;
        switch (*id) {
            // one byte
            case 0x01:
            case 0x17:
            case 0x19:
            case 0x24:
            case 0x25:
            case 0x28:
            case 0x29:
            case 0x2A:
                if (!p.skip(1)) return out;
                break;
            // two bytes
            case 0x13:
            case 0x21:
            case 0x22:
            case 0x23: {
                auto v = p.u16();
                if (!v) return out;
                if (*id == 0x13) out.server_keep_alive = *v;
                // A Receive Maximum of 0 is a protocol error (3.2.2.3.3); ignore it.
                if (*id == 0x21 && *v != 0) out.receive_maximum = *v;
                break;
            }
            // four bytes
            case 0x02:
            case 0x11:
            case 0x18:
            case 0x27: {
                auto v = p.u32();
                if (!v) return out;
                // A Maximum Packet Size of 0 is ignored, leaving the field unset rather than
                // allowing no packets at all.
                if (*id == 0x27 && *v != 0) out.maximum_packet_size = *v;
                break;
            }
            // variable byte integer
            case 0x0B: {
                auto v = decode_vbi(p.rest());
                if (!v) return out;
                p.skip(v->consumed);
                break;
            }
            // UTF-8 string or binary data
            case 0x03:
            case 0x08:
            case 0x09:
            case 0x12:
            case 0x15:
            case 0x16:
            case 0x1A:
            case 0x1C:
            case 0x1F: {
                auto len = p.u16();
                if (!len || !p.skip(*len)) return out;
                break;
            }
            // UTF-8 string pair
            case 0x26:
                for (int k = 0; k < 2; ++k) {
                    auto len = p.u16();
                    if (!len || !p.skip(*len)) return out;
                }
                break;
            default:
                return out;  // unknown identifier: the rest cannot be delimited
        }
    }
    return out;
}

// Returns the value of the first pair with this name; later pairs with the same name are not seen.
std::optional<std::string> PublishProperties::user_property(std::string_view name) const {
    for (const auto& [key, value] : user)
        if (key == name) return value;
    return std::nullopt;
}

// Produces the property contents without their length prefix, which `encode_publish_into` or
// `put_props` adds. Message Expiry is written as two big-endian halves, giving four bytes. Content
// Type is written only when non-empty. User properties keep their order and may repeat.
Result<Bytes, CodecError> encode_publish_properties(const PublishProperties& props) {
    Bytes out;
    if (props.message_expiry_secs) {
        out.push_back(0x02);
        const std::uint32_t v = *props.message_expiry_secs;
        append_u16(out, static_cast<std::uint16_t>(v >> 16));
        append_u16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    }
    if (!props.content_type.empty()) {
        out.push_back(0x03);
        if (auto r = put_text(out, props.content_type); !r) return unexpected(r.error());
    }
    for (const auto& [key, value] : props.user) {
        out.push_back(0x26);
        if (auto r = put_text(out, key); !r) return unexpected(r.error());
        if (auto r = put_text(out, value); !r) return unexpected(r.error());
    }
    return out;
}

// Keeps Message Expiry, Content Type and user properties and skips the other identifiers PUBLISH
// may carry. Response Topic is still read as a string, so invalid UTF-8 in it fails. Any truncated
// value, invalid string or unlisted identifier turns the whole block into nullopt.
std::optional<PublishProperties> decode_publish_properties(ByteView block) {
    PublishProperties out;
    ByteReader r(block, std::endian::big);
    while (!r.empty()) {
        // Every identifier PUBLISH may carry fits one byte of its VBI.
        auto id = r.u8();
        if (!id) return std::nullopt;
        switch (*id) {
            case 0x01:  // Payload Format Indicator
                if (!r.skip(1)) return std::nullopt;
                break;
            case 0x23:  // Topic Alias
                if (!r.skip(2)) return std::nullopt;
                break;
            case 0x02: {
                auto v = r.u32();
                if (!v) return std::nullopt;
                out.message_expiry_secs = *v;
                break;
            }
            case 0x03:
            case 0x08: {  // Content Type, Response Topic
                auto text = read_text(r);
                if (!text) return std::nullopt;
                if (*id == 0x03) out.content_type = std::move(*text);
                break;
            }
            case 0x09: {  // Correlation Data
                auto len = r.u16();
                if (!len || !r.skip(*len)) return std::nullopt;
                break;
            }
            case 0x0B: {  // Subscription Identifier
                auto v = decode_vbi(r.rest());
                if (!v) return std::nullopt;
                r.skip(v->consumed);
                break;
            }
            case 0x26: {
                auto key = read_text(r);
                if (!key) return std::nullopt;
                auto value = read_text(r);
                if (!value) return std::nullopt;
                out.user.emplace_back(std::move(*key), std::move(*value));
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return out;
}

}  // namespace halvora::mqtt
