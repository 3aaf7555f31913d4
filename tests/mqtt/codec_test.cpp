/*
 * Tests the MQTT wire codec on its own, with no sockets. Variable byte integers are checked at
 * each width boundary and refused above four bytes, and UTF-8 strings at their 65,535-byte limit.
 * PUBLISH, CONNECT and SUBSCRIBE encodings are compared with exact byte vectors built by bytes_of.
 * Further tests fix the order in which encode and decode errors are reported, round-trip PUBLISH
 * in both protocol layouts, and cover property blocks, acknowledgements, CONNACK property scanning
 * and packet type nibbles. Errors are compared through their message() text, so a change to that
 * text fails these tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mqtt/codec.hpp"
#include "support.hpp"

using namespace halvora::mqtt;
using halvora::common::Bytes;

namespace {

using halvora::test_support::bytes_of;

// Copies each character of the view into one byte, with no terminator, so "hi" becomes two bytes.
Bytes text_bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

}  // namespace

// Each byte carries 7 bits, lowest group first, and a set high bit means another byte follows.
// Four bytes carry at most 28 bits, so 268,435,455 is the top value. For example, 128 encodes as
// 0x80 (low bits 0, continue) followed by 0x01 (1 × 128).
TEST(MqttVbi, EncodesBoundariesAndRefusesAboveMaximum) {
    struct Case {
        std::uint32_t value;
        std::optional<Bytes> bytes;
    };
    const Case cases[] = {
        {0, bytes_of({0x00})},
        {127, bytes_of({0x7F})},
        {128, bytes_of({0x80, 0x01})},
        {16'383, bytes_of({0xFF, 0x7F})},
        {16'384, bytes_of({0x80, 0x80, 0x01})},
        {2'097'151, bytes_of({0xFF, 0xFF, 0x7F})},
        {2'097'152, bytes_of({0x80, 0x80, 0x80, 0x01})},
        {268'435'455, bytes_of({0xFF, 0xFF, 0xFF, 0x7F})},
        {268'435'456, std::nullopt},
        {0xFFFFFFFF, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The expected value is an optional, so the nullopt rows check that values above the
        // maximum are refused rather than truncated.
        EXPECT_EQ(encode_vbi(c.value), c.bytes);
        if (c.bytes) {
            // vbi_size and the round trip are checked only for encodable values; refused values
            // have no byte form to compare.
            EXPECT_EQ(vbi_size(c.value), c.bytes->size());
            auto back = decode_vbi(*c.bytes);
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(back->value, c.value);
            EXPECT_EQ(back->consumed, c.bytes->size());
        }
    }
}

// Running out of input while the continuation bit is still set is Truncated. A fourth byte that
// still has the continuation bit set is Malformed, whatever follows it.
TEST(MqttVbi, DecodeReportsTruncatedMalformedAndAcceptsNonMinimal) {
    EXPECT_EQ(decode_vbi(bytes_of({0x80})).error(), VbiError::Truncated);
    EXPECT_EQ(decode_vbi(bytes_of({})).error(), VbiError::Truncated);
    EXPECT_EQ(decode_vbi(bytes_of({0x80, 0x80, 0x80})).error(), VbiError::Truncated);
    // Four continuation bytes already pass the four-byte limit, so this is Malformed without
    // needing a fifth byte.
    EXPECT_EQ(decode_vbi(bytes_of({0x80, 0x80, 0x80, 0x80})).error(), VbiError::Malformed);
    EXPECT_EQ(decode_vbi(bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0x01})).error(), VbiError::Malformed);
    // Non-minimal forms are accepted: 0x80 0x00 decodes to 0 and consumes both bytes.
    auto nonminimal = decode_vbi(bytes_of({0x80, 0x00}));
    ASSERT_TRUE(nonminimal.has_value());
    EXPECT_EQ(*nonminimal, (DecodedVbi{0, 2}));
    // Bytes after the integer are not consumed.
    auto prefix = decode_vbi(bytes_of({0x05, 0xAA}));
    ASSERT_TRUE(prefix.has_value());
    EXPECT_EQ(*prefix, (DecodedVbi{5, 1}));
}

// The length prefix is two big-endian bytes, so 65,535 characters give FF FF plus the data, 65,537
// bytes in all.
TEST(MqttCodec, StringLimitIs65535Bytes) {
    auto ok = encode_utf8_string(std::string(65'535, 'a'));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->size(), 65'537u);
    EXPECT_EQ((*ok)[0], 0xFF);
    EXPECT_EQ((*ok)[1], 0xFF);
    EXPECT_EQ(encode_utf8_string(std::string(65'536, 'a')).error(), DataTypeError::LengthTooLarge);

    // The topic goes through the same string limit; one byte over surfaces from encode_publish_v
    // wrapped as DataType(LengthTooLarge).
    PublishPacket p{std::string(65'535, 't'), std::nullopt, 0, false, false, {}, {}};
    EXPECT_TRUE(encode_publish_v(p, true).has_value());
    p.topic.push_back('t');
    EXPECT_EQ(encode_publish_v(p, true).error().message(), "DataType(LengthTooLarge)");
}

TEST(MqttCodec, GoldenPackets) {
    PublishPacket p{"a/b", std::nullopt, 0, false, false, {}, text_bytes("hi")};
    // 0x30 carries type 3 in the high nibble and no flags. The remaining length is 8 = 2 topic
    // length bytes + 3 topic bytes + 1 property length byte + 2 payload bytes.
    EXPECT_EQ(encode_publish_v(p, true).value_or(Bytes{}),
              bytes_of({0x30, 0x08,                 // PUBLISH qos 0, remaining length 8
                 0x00, 0x03, 'a', '/', 'b',  // topic
                 0x00,                       // property length
                 'h', 'i'}));                // payload
    // QoS 1 sets flag bits 0x02, which gives 0x32, and adds a two-byte identifier, so the
    // remaining length grows to 10.
    p.qos = 1;
    p.packet_id = 1;
    EXPECT_EQ(encode_publish_v(p, true).value_or(Bytes{}),
              bytes_of({0x32, 0x0A, 0x00, 0x03, 'a', '/', 'b', 0x00, 0x01,  // packet identifier
                 0x00, 'h', 'i'}));
    // MQTT 3.1.1 layout: no property length.
    EXPECT_EQ(encode_publish_v(p, false).value_or(Bytes{}),
              bytes_of({0x32, 0x09, 0x00, 0x03, 'a', '/', 'b', 0x00, 0x01, 'h', 'i'}));
    // dup, qos 2, retain; an identifier is written only for qos > 0.
    PublishPacket flags{"t", 7, 2, true, true, bytes_of({0x01, 0x01}), {}};
    // The flags nibble 0x0D is dup 0x08 | QoS 2 (0x04) | retain 0x01. The remaining length is 8 =
    // 3 topic + 2 identifier + 1 property length + 2 property bytes.
    EXPECT_EQ(encode_publish_v(flags, true).value_or(Bytes{}),
              bytes_of({0x3D, 0x08, 0x00, 0x01, 't', 0x00, 0x07, 0x02, 0x01, 0x01}));
    // The encoder goes by qos, not by whether packet_id is set, so identifier 9 is dropped here.
    PublishPacket qos0_with_id{"t", 9, 0, false, false, {}, {}};
    EXPECT_EQ(encode_publish_v(qos0_with_id, true).value_or(Bytes{}),
              bytes_of({0x30, 0x04, 0x00, 0x01, 't', 0x00}));

    ConnectBody c;
    c.connect_flags = 0x02;  // clean start
    c.keep_alive = 30;
    c.client_id = "c1";
    auto body = encode_connect_body_v(c, true);
    ASSERT_TRUE(body.has_value());
    const Bytes connect_body = bytes_of({0x00, 0x04, 'M', 'Q', 'T', 'T',  // protocol name
                                  0x05,                            // level
                                  0x02,                            // flags
                                  0x00, 0x1E,                      // keep alive 30
                                  0x00,                            // properties
                                  0x00, 0x02, 'c', '1'});          // client id
    EXPECT_EQ(*body, connect_body);
    // 0x0F is 15, the length of connect_body.
    Bytes framed = bytes_of({0x10, 0x0F});
    framed.insert(framed.end(), connect_body.begin(), connect_body.end());
    EXPECT_EQ(wrap_packet(0, 0, *body).value_or(Bytes{}), framed);

    SubscribeBody s{1, {}, {{"t", 1}}};
    auto sub = encode_subscribe_body_v(s, true);
    ASSERT_TRUE(sub.has_value());
    EXPECT_EQ(*sub, bytes_of({0x00, 0x01, 0x00, 0x00, 0x01, 't', 0x01}));
    // wrap_packet's first argument is a zero-based type index: 0 gives nibble 1 (0x10) and 7 gives
    // nibble 8. The second argument is the flags nibble, 2 here, which gives 0x82.
    EXPECT_EQ(wrap_packet(7, 2, *sub).value_or(Bytes{}),
              bytes_of({0x82, 0x07, 0x00, 0x01, 0x00, 0x00, 0x01, 't', 0x01}));
    // An empty filter list still encodes.
    EXPECT_EQ(encode_subscribe_body_v(SubscribeBody{3, {}, {}}, true).value_or(Bytes{}),
              bytes_of({0x00, 0x03, 0x00}));
}

// Which optional payload fields follow the client identifier depends only on the flags. Will
// properties, topic and payload come with 0x04, then the user name with 0x80, then the password
// with 0x40. Fields that are set while their flag is clear are not written.
TEST(MqttCodec, ConnectPayloadFollowsTheFlags) {
    ConnectBody c;
    c.client_id = "c";
    c.username = "u";
    c.password = text_bytes("pw");
    c.will_topic = "w";
    c.will_payload = text_bytes("x");
    struct Case {
        std::uint8_t flags;
        Bytes tail;  // after the client identifier
    };
    const Case cases[] = {
        {0xC2, bytes_of({0x00, 0x01, 'u', 0x00, 0x02, 'p', 'w'})},   // user name and password
        {0x42, bytes_of({0x00, 0x02, 'p', 'w'})},                    // password only
        {0x82, bytes_of({0x00, 0x01, 'u'})},                         // user name only
        {0x06, bytes_of({0x00, 0x00, 0x01, 'w', 0x00, 0x01, 'x'})},  // will: props, topic, payload
        {0x02, bytes_of({})},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(int(k.flags));
        c.connect_flags = k.flags;
        auto body = encode_connect_body_v(c, true);
        ASSERT_TRUE(body.has_value());
        // Only the flags byte varies between cases; keep alive and property length stay zero, and
        // the client identifier is "c".
        Bytes expected =
            bytes_of({0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, k.flags, 0x00, 0x00, 0x00, 0x00, 0x01, 'c'});
        expected.insert(expected.end(), k.tail.begin(), k.tail.end());
        EXPECT_EQ(*body, expected);
    }
    // A password flag with an empty password writes 00 00.
    ConnectBody empty_pw;
    empty_pw.connect_flags = 0x40;
    // With mqtt5 false there is no property length, so the six zero bytes are keep alive, an empty
    // client identifier and the empty password. The level byte is still 0x05 here.
    auto body = encode_connect_body_v(empty_pw, false);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body,
              bytes_of({0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    // Over-long binary password.
    empty_pw.password.assign(65'536, 0);
    // 65,536 bytes cannot fit the two-byte length prefix of binary data, just as with strings.
    EXPECT_EQ(encode_connect_body_v(empty_pw, true).error().message(), "DataType(LengthTooLarge)");
}

// Checks fix the order in which errors are reported: QoS validity, then a missing identifier for
// QoS above 0, then topic length. Each case breaks a later rule as well, to show that the earlier
// check wins.
TEST(MqttCodec, EncodeErrorsComeInTheirOrder) {
    struct Case {
        const char* name;
        PublishPacket packet;
        const char* message;
    };
    const std::string long_topic(65'536, 'x');
    const Case cases[] = {
        {"qos 3 before missing id", {"t", std::nullopt, 3, false, false, {}, {}}, "InvalidQoS(3)"},
        {"qos 7", {"t", 1, 7, false, false, {}, {}}, "InvalidQoS(7)"},
        {"qos 1 without id",
         {"t", std::nullopt, 1, false, false, {}, {}},
         "MissingPacketIdentifier"},
        {"missing id before long topic",
         {long_topic, std::nullopt, 2, false, false, {}, {}},
         "MissingPacketIdentifier"},
        {"long topic", {long_topic, 1, 1, false, false, {}, {}}, "DataType(LengthTooLarge)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = encode_publish_v(c.packet, true);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(MqttCodec, BodyAtTheVbiLimitIsRefused) {
    // 268,435,455 body bytes fit; one more does not. 2 bytes of topic length + 1 topic byte +
    // 1 property length byte leave the rest to the payload.
    PublishPacket p{"t", std::nullopt, 0, false, false, {}, {}};
    // The body is 2 + 1 + 1 + (VBI_MAX − 4) = VBI_MAX bytes, the largest remaining length.
    p.payload.assign(VBI_MAX - 4, 0);
    auto fits = encode_publish_v(p, true);
    ASSERT_TRUE(fits.has_value());
    // The result is 1 type byte + 4 length bytes + VBI_MAX body bytes.
    EXPECT_EQ(fits->size(), std::size_t{VBI_MAX} + 5);
    // Releases the large buffer before the next allocation.
    fits = Bytes{};
    p.payload.push_back(0);
    // One more body byte makes the remaining length unencodable, which is reported as a VBI error
    // rather than a size error.
    EXPECT_EQ(encode_publish_v(p, true).error().message(), "Vbi(Malformed)");
    p.payload.resize(std::size_t{VBI_MAX} + 1);
    EXPECT_EQ(wrap_packet(2, 0, p.payload).error().message(), "Vbi(Malformed)");
}

// Decode checks run in stream order: header byte, packet type, QoS flags (before the length is
// read), remaining length, body availability, then topic, identifier and properties.
TEST(MqttCodec, DecodeErrorsTable) {
    struct Case {
        const char* why;
        Bytes bytes;
        const char* message;
    };
    const Case cases[] = {
        {"empty input", bytes_of({}), "HeaderTooShort"},
        {"CONNACK type", bytes_of({0x20, 0x02, 0x00, 0x00}), "WrongPacketType(2)"},
        {"PUBACK type", bytes_of({0x40}), "WrongPacketType(4)"},
        {"qos 3", bytes_of({0x36, 0x00}), "InvalidQoS(3)"},
        {"qos 3 checked before the length", bytes_of({0x36}), "InvalidQoS(3)"},
        {"no length byte", bytes_of({0x30}), "Vbi(Truncated)"},
        {"length cut", bytes_of({0x30, 0x80}), "Vbi(Truncated)"},
        {"length too long", bytes_of({0x30, 0x80, 0x80, 0x80, 0x80}), "Vbi(Malformed)"},
        {"body shorter than announced", bytes_of({0x30, 0x05, 0x00, 0x03, 'a'}),
         "RemainingLengthMismatch"},
        {"body below 2 bytes", bytes_of({0x30, 0x01, 0x00}), "DataType(Truncated)"},
        {"topic past the body", bytes_of({0x30, 0x03, 0x00, 0x05, 'a'}), "DataType(Truncated)"},
        {"topic not UTF-8", bytes_of({0x30, 0x04, 0x00, 0x02, 0xC0, 0xAF}), "DataType(InvalidUtf8)"},
        {"identifier cut", bytes_of({0x32, 0x04, 0x00, 0x01, 't', 0x00}), "DataType(Truncated)"},
        {"property length missing", bytes_of({0x30, 0x03, 0x00, 0x01, 't'}), "Vbi(Truncated)"},
        {"property length malformed", bytes_of({0x30, 0x07, 0x00, 0x01, 't', 0x80, 0x80, 0x80, 0x80}),
         "Vbi(Malformed)"},
        {"properties past the body", bytes_of({0x30, 0x05, 0x00, 0x01, 't', 0x05, 0x01}),
         "RemainingLengthMismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto r = decode_publish_v(c.bytes, true);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.message);
    }
}

// Every packet is round-tripped in both layouts. Properties are cleared for the 3.1.1 layout,
// which has no property block, so the comparison with the input holds.
TEST(MqttCodec, DecodeRoundTripsAndEveryProperPrefixFails) {
    const PublishPacket packets[] = {
        {"a/b", std::nullopt, 0, false, false, {}, text_bytes("hi")},
        {"sensors/\xC3\xA4", 65'535, 1, true, false, bytes_of({0x02, 0, 0, 0, 5}), bytes_of({0, 1, 0, 2})},
        {"t", 0, 2, false, true, {}, {}},  // identifier 0 is accepted on input
    };
    for (const auto& p : packets) {
        SCOPED_TRACE(p.topic);
        for (bool mqtt5 : {true, false}) {
            PublishPacket in = p;
            if (!mqtt5) in.properties.clear();
            auto wire = encode_publish_v(in, mqtt5);
            ASSERT_TRUE(wire.has_value());
            Bytes trailing = *wire;
            // Decoding stops at the announced remaining length, so the extra byte must not change
            // the result.
            trailing.push_back(0xEE);  // bytes beyond the remaining length are ignored
            auto back = decode_publish_v(trailing, mqtt5);
            ASSERT_TRUE(back.has_value()) << back.error().message();
            EXPECT_EQ(back->packet, in);
            EXPECT_EQ(back->header.flags, (*wire)[0] & 0x0F);
            // size − 2 holds only because each of these bodies is under 128 bytes, so the
            // remaining length takes one VBI byte.
            EXPECT_EQ(back->header.remaining_length, wire->size() - 2);
            // A packet cut anywhere, including the empty span, must fail rather than decode
            // partially.
            for (std::size_t n = 0; n < wire->size(); ++n) {
                EXPECT_FALSE(decode_publish_v(std::span(wire->data(), n), mqtt5).has_value())
                    << "prefix " << n;
            }
        }
    }
}

// Each property is an identifier byte followed by its value. The expiry is four big-endian bytes,
// and strings carry a two-byte length. User properties may repeat, and their order is kept.
TEST(MqttCodec, PublishPropertiesEncodeExactlyAndReadBack) {
    PublishProperties props;
    props.message_expiry_secs = 0x01020304;
    props.content_type = "a/b";
    props.user = {{"k", "v"}, {"k", "w"}};
    const Bytes golden = bytes_of({
        0x02, 0x01, 0x02, 0x03, 0x04,              // Message Expiry Interval
        0x03, 0x00, 0x03, 'a', '/', 'b',           // Content Type
        0x26, 0x00, 0x01, 'k', 0x00, 0x01, 'v',    // User Property
        0x26, 0x00, 0x01, 'k', 0x00, 0x01, 'w',    // a second one with the same name
    });
    auto wire = encode_publish_properties(props);
    ASSERT_TRUE(wire.has_value());
    EXPECT_EQ(*wire, golden);
    EXPECT_EQ(decode_publish_properties(golden), std::optional<PublishProperties>(props));
    // With duplicate names, user_property returns the first value.
    EXPECT_EQ(props.user_property("k"), std::optional<std::string>("v"));
    EXPECT_EQ(props.user_property("x"), std::nullopt);
    // Nothing set: an empty block.
    EXPECT_EQ(encode_publish_properties({}).value_or(Bytes{1}), Bytes{});
    // The properties the bridge does not read are skipped; one PUBLISH cannot carry is refused.
    const Bytes others = bytes_of({0x01, 0x01, 0x23, 0x00, 0x07, 0x08, 0x00, 0x01, 'r', 0x09, 0x00,
                                   0x02, 0xAA, 0xBB, 0x0B, 0x81, 0x01, 0x26, 0x00, 0x01, 'a', 0x00,
                                   0x00});
    auto read = decode_publish_properties(others);
    ASSERT_TRUE(read.has_value());
    // Of everything in `others`, only the user property is read back; the other properties are
    // passed over.
    EXPECT_EQ(read->user, (std::vector<std::pair<std::string, std::string>>{{"a", ""}}));
    EXPECT_FALSE(decode_publish_properties(bytes_of({0x21, 0x00, 0x01})).has_value());
    // The content type here is a lone 0xFF byte, which is never valid UTF-8.
    EXPECT_FALSE(decode_publish_properties(bytes_of({0x03, 0x00, 0x01, 0xFF})).has_value());
    // Every proper prefix that cuts a property is refused.
    for (std::size_t n = 1; n < golden.size(); ++n) {
        // Properties end at offsets 5, 11 (5 + 6) and 18 (11 + 7), so those prefixes are valid
        // shorter blocks.
        if (n == 5 || n == 11 || n == 18) continue;  // ends between two properties
        EXPECT_FALSE(decode_publish_properties(std::span(golden.data(), n)).has_value()) << n;
    }
    PublishProperties huge;
    huge.content_type.assign(65'536, 'x');
    EXPECT_FALSE(encode_publish_properties(huge).has_value());
}

TEST(MqttCodec, AcksSubackAndConnackProperties) {
    // encode_ack returns a fixed four-byte array: type, length 2 and the big-endian identifier.
    EXPECT_EQ(encode_ack(ControlPacketType::PubAck, 0x1234),
              (std::array<std::uint8_t, 4>{0x40, 0x02, 0x12, 0x34}));
    EXPECT_EQ(encode_ack(ControlPacketType::PubRec, 1)[0], 0x50);
    // PUBREL must carry flags 0010, so its first byte is 0x62 rather than 0x60.
    EXPECT_EQ(encode_ack(ControlPacketType::PubRel, 1)[0], 0x62);  // flags 0010
    EXPECT_EQ(encode_ack(ControlPacketType::PubComp, 1)[0], 0x70);

    // Without a third byte the reason code defaults to 0.
    auto ack = decode_ack_body(bytes_of({0x00, 0x07}));
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->packet_id, 7);
    EXPECT_EQ(ack->reason_code, 0);
    auto rejected = decode_ack_body(bytes_of({0x00, 0x07, 0x87, 0x00}));
    ASSERT_TRUE(rejected.has_value());
    EXPECT_EQ(rejected->reason_code, 0x87);
    EXPECT_EQ(decode_ack_body(bytes_of({0x00})).error().message(), "DataType(Truncated)");

    // The body is the identifier, a property length of 0, then one reason code per filter.
    auto suback = decode_suback_body(bytes_of({0x00, 0x02, 0x00, 0x01, 0x87}), true);
    ASSERT_TRUE(suback.has_value());
    EXPECT_EQ(suback->packet_id, 2);
    EXPECT_EQ(suback->reason_codes, bytes_of({0x01, 0x87}));
    // A property length of 9 runs past the three-byte body.
    EXPECT_EQ(decode_suback_body(bytes_of({0x00, 0x02, 0x09}), true).error().message(),
              "RemainingLengthMismatch");

    // Mosquitto's CONNACK: receive maximum 20 among other properties.
    auto props =
        scan_connack_properties(bytes_of({0x00, 0x00, 0x12, 0x22, 0x00, 0x0A,  // topic alias maximum
                                   0x21, 0x00, 0x14,                    // receive maximum 20
                                   0x1F, 0x00, 0x01, 'x',               // reason string
                                   0x13, 0x00, 0x05,                    // server keep alive 5
                                   0x27, 0x00, 0x01, 0x00, 0x00}));     // max packet
    // Scanning starts after the flags and reason bytes, reads the block length 0x12 (18) and skips
    // properties it does not keep. 00 01 00 00 is 65,536.
    EXPECT_EQ(props.receive_maximum, 20);
    EXPECT_EQ(props.server_keep_alive, 5);
    EXPECT_EQ(props.maximum_packet_size, 65'536u);
    // No property block at all, and a block that stops in the middle of a value.
    EXPECT_FALSE(scan_connack_properties(bytes_of({0x00, 0x00})).receive_maximum.has_value());
    // The scan returns what it has read so far instead of an error. The block claims 5 bytes, but
    // the server keep alive has only one of its two value bytes, so only receive maximum survives.
    auto cut = scan_connack_properties(bytes_of({0x00, 0x00, 0x05, 0x21, 0x00, 0x14, 0x13, 0x00}));
    EXPECT_EQ(cut.receive_maximum, 20);
    EXPECT_FALSE(cut.server_keep_alive.has_value());
    // A receive maximum of 0 is a protocol error and is ignored.
    EXPECT_FALSE(scan_connack_properties(bytes_of({0x00, 0x00, 0x03, 0x21, 0x00, 0x00}))
                     .receive_maximum.has_value());
}

TEST(MqttCodec, PacketTypeNamesAndWireNibbles) {
    // Nibbles 1 to 15 map to packet types; 0 and anything above 15 give nullopt.
    EXPECT_EQ(packet_type_from_wire(0), std::nullopt);
    EXPECT_EQ(packet_type_from_wire(16), std::nullopt);
    EXPECT_EQ(packet_type_from_wire(1), ControlPacketType::Connect);
    EXPECT_EQ(packet_type_from_wire(3), ControlPacketType::Publish);
    EXPECT_EQ(packet_type_from_wire(15), ControlPacketType::Auth);
    EXPECT_EQ(to_text(ControlPacketType::Publish), "Publish");
    EXPECT_EQ(to_text(ControlPacketType::ConnAck), "ConnAck");
}
