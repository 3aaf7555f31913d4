// Participant generic messages: the captured Fast DDS handshake decodes and re-encodes byte for
// byte, encode -> decode identity, every proper prefix refused, the caps at their boundaries,
// hostile sizes, and an encoder that never writes what the decoder refuses.

#include <gtest/gtest.h>

#include "dds_security/generic_message.hpp"
#include "security_test_util.hpp"
#include "support.hpp"

namespace halvora::dds_security {
namespace {

using Kind = MessageError::Kind;
using test_support::bytes_of;
using testing::err;
using testing::error_of;
using testing::sample_message;

// Encodes with to_cdr_le, which gives the body without the 4-byte encapsulation header that
// encode_generic_message puts in front, so body offsets start at the first GUID. A failure is
// recorded as a non-fatal expectation and an empty body comes back, so the calling test carries on
// and fails on its own checks.
common::Bytes body_of(const ParticipantGenericMessage& m) {
    auto body = m.to_cdr_le();
    EXPECT_TRUE(body) << body.error().message();
    return body ? *body : common::Bytes{};
}

// A message whose only holder is `holder`.
ParticipantGenericMessage with_holder(DataHolder holder) {
    ParticipantGenericMessage m = sample_message();
    // Assigning a one-element list replaces the sample's holder rather than adding a second one.
    m.message_data = {std::move(holder)};
    return m;
}

// The expected payload is built by hand, field by field, so that any change in field order, width,
// byte order or padding in the encoder shows up here.
TEST(GenericMessage, EncodesTheLayoutByteForByte) {
    ParticipantGenericMessage m;
    // Every byte of this sequence number is distinct, so the expected bytes below show the
    // little-endian order: 0x0102030405060708 is written 08 07 06 05 04 03 02 01.
    m.message_identity = {testing::guid(0x01, {0x00, 0x02, 0x01, 0xC3}), 0x0102030405060708};
    // A sequence number of -1 is written as eight 0xFF bytes, which checks that negative values
    // keep their two's-complement form.
    m.related_message_identity = {testing::guid(0x21, {0x00, 0x02, 0x01, 0xC3}), -1};
    m.destination_participant_guid = testing::guid(0x21, {0x00, 0x00, 0x01, 0xC1});
    m.message_class_id = "x";
    m.message_data = {DataHolder{"c", {}, {}}};
    auto payload = encode_generic_message(m);
    ASSERT_TRUE(payload) << payload.error().message();

    common::Bytes expected = bytes_of({0x00, 0x01, 0x00, 0x00});  // CDR_LE, options 0
    // testing::guid fills the prefix with seed + index, so seed 0x01 gives the prefix bytes 01
    // through 0C.
    for (int i = 0; i < 12; ++i)
        expected.push_back(static_cast<std::uint8_t>(0x01 + i));
    for (int b : {0x00, 0x02, 0x01, 0xC3, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}) {
        expected.push_back(static_cast<std::uint8_t>(b));  // source entity, then sn as LE i64
    }
    for (int i = 0; i < 12; ++i)
        expected.push_back(static_cast<std::uint8_t>(0x21 + i));
    for (int b : {0x00, 0x02, 0x01, 0xC3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}) {
        expected.push_back(static_cast<std::uint8_t>(b));  // related identity, sn -1
    }
    for (int i = 0; i < 12; ++i)
        expected.push_back(static_cast<std::uint8_t>(0x21 + i));
    for (int b : {0x00, 0x00, 0x01, 0xC1})
        expected.push_back(static_cast<std::uint8_t>(b));
    expected.insert(expected.end(), 32, 0x00);  // destination and source endpoint GUIDs
    // CDR string lengths count the terminating NUL, so "x" has length 2. The string ends at body
    // offset 102, and two zero bytes align the following count to 104.
    const common::Bytes tail = bytes_of({
        0x02, 0x00, 0x00, 0x00, 'x', 0x00, 0x00, 0x00,  // message_class_id "x", padding
        0x01, 0x00, 0x00, 0x00,                         // one data holder
        0x02, 0x00, 0x00, 0x00, 'c', 0x00, 0x00, 0x00,  // class_id "c", padding
        0x00, 0x00, 0x00, 0x00,                         // no properties
        0x00, 0x00, 0x00, 0x00,                         // no binary properties
    });
    expected.insert(expected.end(), tail.begin(), tail.end());
    // The encoder must produce exactly the hand-built bytes.
    EXPECT_EQ(*payload, expected);

    // Decoding the same hand-built bytes must give back m, so both directions are checked against
    // one layout.
    auto decoded = decode_generic_message(expected);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, m);
}

TEST(GenericMessage, CapturedFastDdsHandshakeDecodesAndReencodesExactly) {
    struct Expect {
        std::string file;
        std::string class_id;
        std::vector<std::string> binary_names;
        std::int64_t sn;
        std::int64_t related_sn;
    };
    const std::vector<Expect> expectations = {
        {"fastdds-handshake-request.bin",
         "DDS:Auth:PKI-DH:1.0+Req",
         {"c.id", "c.pdata", "c.dsign_algo", "c.kagree_algo", "hash_c1", "dh1", "challenge1"},
         1,
         0},
        {"fastdds-handshake-reply.bin",
         "DDS:Auth:PKI-DH:1.0+Reply",
         {"c.id", "c.pdata", "c.dsign_algo", "c.kagree_algo", "hash_c2", "dh2", "hash_c1", "dh1",
          "challenge1", "challenge2", "signature"},
         1,
         1},
        {"fastdds-handshake-final.bin",
         "DDS:Auth:PKI-DH:1.0+Final",
         {"hash_c1", "hash_c2", "dh1", "dh2", "challenge1", "challenge2", "signature"},
         2,
         1},
    };
    // Holds the decoded request so the reply, which comes next in the list, can be checked against
    // it.
    std::optional<ParticipantGenericMessage> request;
    for (const auto& e : expectations) {
        SCOPED_TRACE(e.file);
        auto datagram = testing::read_file(testing::fixtures_dir() / e.file);
        ASSERT_TRUE(datagram);
        // The payload still carries its 4-byte encapsulation header, which is why it goes to
        // decode_generic_message and not to from_cdr_le.
        auto payload = testing::first_data_payload(*datagram);
        ASSERT_TRUE(payload);
        auto m = decode_generic_message(*payload);
        ASSERT_TRUE(m) << m.error().message();

        EXPECT_EQ(m->message_class_id, GMCLASSID_SECURITY_AUTH_HANDSHAKE);
        EXPECT_EQ(m->message_identity.source_guid.entity_id.to_wire(),
                  (std::array<std::uint8_t, 4>{0x00, 0x02, 0x01, 0xC3}));
        EXPECT_EQ(m->message_identity.sequence_number, e.sn);
        EXPECT_EQ(m->related_message_identity.sequence_number, e.related_sn);
        // Only the destination participant GUID is set in a captured handshake; both endpoint
        // GUIDs must decode as all zeros.
        EXPECT_EQ(m->destination_participant_guid.entity_id, rtps::ENTITYID_PARTICIPANT);
        EXPECT_EQ(m->destination_endpoint_guid, rtps::Guid{});
        EXPECT_EQ(m->source_endpoint_guid, rtps::Guid{});
        ASSERT_EQ(m->message_data.size(), 1u);
        const DataHolder& h = m->message_data[0];
        EXPECT_EQ(h.class_id, e.class_id);
        EXPECT_TRUE(h.properties.empty());
        // Names are collected in wire order, so the decoder must also keep the order of binary
        // properties, not only their contents.
        std::vector<std::string> names;
        for (const auto& p : h.binary_properties)
            names.push_back(p.name);
        EXPECT_EQ(names, e.binary_names);

        if (e.file == "fastdds-handshake-request.bin") {
            // The first request answers nothing: its related identity is all zeros.
            EXPECT_EQ(m->related_message_identity, MessageIdentity{});
            EXPECT_EQ(h.binary_property("c.id")->value.size(), 518u);
            EXPECT_EQ(h.binary_property("c.pdata")->value.size(), 544u);
            EXPECT_EQ(h.binary_property("dh1")->value.size(), 256u);
            EXPECT_EQ(common::as_text(h.binary_property("c.dsign_algo")->value), "ECDSA-SHA256");
            EXPECT_EQ(common::as_text(h.binary_property("c.kagree_algo")->value),
                      "DH+MODP-2048-256");
            request = *m;
        } else if (request && e.file == "fastdds-handshake-reply.bin") {
            // The reply names the request it answers.
            EXPECT_EQ(m->related_message_identity, request->message_identity);
            // The reply is addressed to the participant whose prefix was the source of the
            // request.
            EXPECT_EQ(m->destination_participant_guid.prefix,
                      request->message_identity.source_guid.prefix);
        }

        // Our encoding of what we read is the sender's payload, byte for byte.
        auto again = encode_generic_message(*m);
        ASSERT_TRUE(again) << again.error().message();
        // An exact match means the decoder keeps everything the encoder needs, including property
        // order and the choice to omit the final padding.
        EXPECT_EQ(*again, *payload);
    }
}

TEST(GenericMessage, EncodeThenDecodeGivesTheSameMessage) {
    std::vector<ParticipantGenericMessage> cases;
    cases.push_back(ParticipantGenericMessage{});
    cases.push_back(sample_message());
    // Each size limit filled to its cap, with the sequence numbers at the int64 extremes, must
    // survive the round trip as well.
    ParticipantGenericMessage caps = sample_message();
    caps.message_class_id = std::string(ParticipantGenericMessage::MAX_CLASS_ID, 'k');
    caps.message_data.assign(ParticipantGenericMessage::MAX_MESSAGE_DATA,
                             DataHolder{"h", {{"a", "b"}}, {{"c", {1}}}});
    caps.message_identity.sequence_number = INT64_MAX;
    caps.related_message_identity.sequence_number = INT64_MIN;
    cases.push_back(caps);
    ParticipantGenericMessage vendor_kinds = sample_message();
    // Entity kinds outside the standard list are kept, so a reply can name them exactly.
    vendor_kinds.message_identity.source_guid.entity_id.entity_kind = 0x4F;
    vendor_kinds.source_endpoint_guid = testing::guid(0x77, {0xAB, 0xCD, 0xEF, 0x99});
    cases.push_back(vendor_kinds);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        auto payload = encode_generic_message(cases[i]);
        ASSERT_TRUE(payload) << payload.error().message();
        auto decoded = decode_generic_message(*payload);
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(*decoded, cases[i]);
    }
}

// A proper prefix fails, unless all it leaves out is the zero padding after the last value,
// which a message may end without.
TEST(GenericMessage, EveryProperPrefixFailsOrLacksOnlyTheFinalPadding) {
    // The bodies are the sample plus each captured message re-encoded, so the prefix checks run on
    // real handshake shapes too.
    std::vector<common::Bytes> bodies = {body_of(sample_message())};
    for (const auto& name : testing::handshake_fixtures()) {
        auto datagram = testing::read_file(testing::fixtures_dir() / name);
        ASSERT_TRUE(datagram);
        auto payload = testing::first_data_payload(*datagram);
        ASSERT_TRUE(payload);
        auto m = decode_generic_message(*payload);
        ASSERT_TRUE(m);
        bodies.push_back(body_of(*m));
    }
    for (const auto& body : bodies) {
        auto whole = ParticipantGenericMessage::from_cdr_le(body);
        ASSERT_TRUE(whole);
        std::size_t accepted = 0;
        for (std::size_t n = 0; n < body.size(); ++n) {
            SCOPED_TRACE(n);
            // Each prefix from 0 up to one byte short of the whole body is offered as the entire
            // input.
            auto r = ParticipantGenericMessage::from_cdr_le(common::ByteView(body).first(n));
            if (!r) continue;
            ++accepted;
            EXPECT_EQ(*r, *whole);
            // An accepted prefix may leave out only zero bytes from the end of the body.
            EXPECT_TRUE(std::all_of(body.begin() + static_cast<std::ptrdiff_t>(n), body.end(),
                                    [](std::uint8_t b) { return b == 0; }));
        }
        // Final padding is at most 3 bytes, so at most three prefixes can be accepted, namely
        // those 1, 2 or 3 bytes short of the whole.
        EXPECT_LE(accepted, 3u);
    }
}

TEST(GenericMessage, CapsHoldAtTheirBoundaries) {
    ParticipantGenericMessage m = sample_message();

    // A 256-character class id must decode.
    m.message_class_id = std::string(256, 'k');
    EXPECT_TRUE(ParticipantGenericMessage::from_cdr_le(body_of(m)));

    // 257 characters: written by hand, since the encoder refuses it.
    common::Bytes body = body_of(m);
    // The class id length is the first field after 96 bytes of identities and GUIDs: two 24-byte
    // identities (a 16-byte GUID plus an 8-byte sequence number each) and three 16-byte GUIDs.
    const std::size_t length_at = 96;
    // 256 characters plus the NUL give a length of 257, whose low byte is 0x01.
    ASSERT_EQ(body[length_at], 257 & 0xFF);
    // The length is rewritten to 258 (0x0102), and one more 'k' is inserted after the length word,
    // so the string now holds 257 characters plus the NUL.
    body[length_at] = 258 & 0xFF;
    body[length_at + 1] = 258 >> 8;
    body.insert(body.begin() + static_cast<std::ptrdiff_t>(length_at + 4), 'k');
    EXPECT_EQ(error_of(ParticipantGenericMessage::from_cdr_le(body)),
              err(Kind::MessageStringAboveCap));
    m.message_class_id = std::string(257, 'k');
    // The encoder refuses the same string length that the decoder refuses.
    EXPECT_EQ(error_of(m.to_cdr_le()), err(Kind::MessageStringAboveCap));

    m = sample_message();
    m.message_data.assign(64, DataHolder{});
    body = body_of(m);
    EXPECT_TRUE(ParticipantGenericMessage::from_cdr_le(body));
    // The count sits right after "dds.sec.auth" (4 + 13 bytes, padded to 20).
    const std::size_t count_at = 96 + 20;
    ASSERT_EQ(body[count_at], 64);
    body[count_at] = 65;
    // Adds three zero 32-bit words, the 12 bytes the encoder writes for an empty holder, so the
    // body is as long as 65 empty holders would make it.
    body.insert(body.end(), 12, 0);  // a 65th empty holder
    EXPECT_EQ(error_of(ParticipantGenericMessage::from_cdr_le(body)),
              err(Kind::MessageDataTooLong));
    m.message_data.assign(65, DataHolder{});
    EXPECT_EQ(error_of(m.to_cdr_le()), err(Kind::MessageDataTooLong));
}

TEST(GenericMessage, HostileSizesFailWithTheirOwnError) {
    // The default message supplies the 96 bytes of identities and GUIDs; each case replaces
    // everything after them.
    const common::Bytes header = body_of(ParticipantGenericMessage{});  // 96 bytes of GUIDs, ...
    const common::Bytes guids(header.begin(), header.begin() + 96);
    // Every tail begins at body offset 96, where the class id length is read.
    auto with = [&](std::initializer_list<int> tail) {
        common::Bytes b = guids;
        const common::Bytes t = bytes_of(tail);
        b.insert(b.end(), t.begin(), t.end());
        return b;
    };
    struct Case {
        const char* why;
        common::Bytes body;
        Kind expected;
    };
    std::vector<Case> cases = {
        {"longer than 262144 bytes", common::Bytes(262145, 0), Kind::MessagePayloadExceedsCap},
        {"cut inside the first identity", common::Bytes(20, 0), Kind::MessageTruncated},
        {"no class id length", with({0x01, 0x00}), Kind::MessageTruncated},
        {"class id length 0", with({0x00, 0x00, 0x00, 0x00}), Kind::MessageZeroLengthString},
        {"class id length 4 GiB", with({0xFF, 0xFF, 0xFF, 0xFF}), Kind::MessageStringAboveCap},
        {"class id runs past the end", with({0x05, 0x00, 0x00, 0x00, 'a'}), Kind::MessageTruncated},
        {"class id without terminator", with({0x01, 0x00, 0x00, 0x00, 'a'}),
         Kind::MessageMissingNul},
        {"class id not UTF-8", with({0x02, 0x00, 0x00, 0x00, 0xFF, 0x00}), Kind::MessageNonUtf8},
        {"no message_data count", with({0x02, 0x00, 0x00, 0x00, 'a', 0x00}),
         Kind::MessageTruncated},
        {"4 billion data holders",
         with({0x02, 0x00, 0x00, 0x00, 'a', 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}),
         Kind::MessageDataTooLong},
        {"a holder announced, none sent",
         with({0x02, 0x00, 0x00, 0x00, 'a', 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}),
         Kind::TokenTruncatedU32},
    };
    // 70000 bytes whose only holder starts at offset 100: the holder's decoder refuses to be
    // handed more than 65536 bytes.
    common::Bytes long_tail =
        with({0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00});
    // Zero bytes fill the body out to 70000 bytes, so the holder has far more input after its
    // start than the token decoder accepts.
    long_tail.resize(70000, 0);
    cases.push_back({"holder 69900 bytes before the end", long_tail, Kind::TokenPayloadExceedsCap});

    // Each hostile input must fail with its own Kind, not a generic error, so the order of the
    // decoder's checks is pinned: for example, a 4 GiB length reports the cap rather than
    // truncation.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(error_of(ParticipantGenericMessage::from_cdr_le(c.body)), err(c.expected));
    }
}

TEST(GenericMessage, EncapsulationMustBeCdrLe) {
    common::Bytes payload = *encode_generic_message(sample_message());
    EXPECT_TRUE(decode_generic_message(payload));
    // Inputs of 0 to 3 bytes are shorter than the 4-byte encapsulation header.
    for (std::size_t n = 0; n < 4; ++n) {
        EXPECT_EQ(error_of(decode_generic_message(common::ByteView(payload).first(n))),
                  err(Kind::EncapsulationTruncated));
    }
    // Only 00 01 (CDR_LE) is accepted; any other second byte is refused even though the body after
    // it is valid.
    for (std::uint8_t kind : {0x00, 0x02, 0x03, 0x07}) {
        SCOPED_TRACE(int{kind});
        common::Bytes other = payload;
        other[1] = kind;
        EXPECT_EQ(error_of(decode_generic_message(other)), err(Kind::EncapsulationNotCdrLe));
    }
    common::Bytes big_endian = payload;
    // 00 00 marks big-endian CDR, which is refused as well.
    big_endian[0] = 0x00;
    big_endian[1] = 0x00;
    EXPECT_EQ(error_of(decode_generic_message(big_endian)), err(Kind::EncapsulationNotCdrLe));
}

TEST(GenericMessage, EncoderNeverWritesWhatTheDecoderRefuses) {
    struct Case {
        const char* why;
        ParticipantGenericMessage message;
        Kind expected;
    };
    std::vector<Case> cases;
    ParticipantGenericMessage m = sample_message();
    // The explicit length of 7 keeps the inner NUL in the std::string, where a plain literal would
    // stop at it.
    m.message_class_id = std::string("dds\0sec", 7);
    cases.push_back({"class id with an inner NUL", m, Kind::MessageStringInnerNul});
    m.message_class_id = "\xC0\xAF";
    cases.push_back({"class id not UTF-8 (overlong)", m, Kind::MessageNonUtf8});
    // The token encoder's refusal reaches the caller with its own Token kind.
    cases.push_back({"a holder the token encoder refuses",
                     with_holder(DataHolder{"", {}, {{"v", common::Bytes(8193, 0)}}}),
                     Kind::TokenBinaryValueAboveCap});
    // Two holders of about 40000 bytes each: each is fine alone, but the first starts more than
    // 65536 bytes before the end of the message.
    DataHolder big;
    // Five 8000-byte values make each holder about 40000 bytes, and two such holders give a span
    // of about 80000 bytes from the start of the first to the end of the message.
    for (int i = 0; i < 5; ++i)
        big.binary_properties.push_back({"v", common::Bytes(8000, 3)});
    m = sample_message();
    m.message_data = {big, big};
    cases.push_back({"a holder too far from the end", m, Kind::TokenPayloadExceedsCap});
    DataHolder max_holder;
    // Seven 8192-byte values give 57344 bytes per holder. Sixty-four of them come to about 3.6 MB,
    // far above the 262144-byte message limit, and the expected Kind shows that this overall limit
    // is the one reported.
    for (int i = 0; i < 7; ++i) {
        max_holder.binary_properties.push_back({"v", common::Bytes(8192, 3)});
    }
    m.message_data.assign(64, max_holder);
    cases.push_back({"64 holders of 57 KiB", m, Kind::MessagePayloadExceedsCap});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(error_of(encode_generic_message(c.message)), err(c.expected));
    }

    // The message with two large holders, written by hand, is refused by the decoder alike.
    m = sample_message();
    m.message_data = {big};
    common::Bytes body = body_of(m);
    // The second holder is encoded on its own and appended to a one-holder body, which gives the
    // encoder no chance to refuse the message.
    const auto second = token::encode(big);
    ASSERT_TRUE(second);
    const std::size_t count_at = 96 + 20;
    // The holder count is raised to 2 so the decoder reads the appended holder.
    body[count_at] = 2;
    // Zero bytes pad the body to a 4-byte multiple before the holder is added; the expression
    // gives 0 when the body is already aligned and 1 to 3 otherwise.
    body.insert(body.end(), (4 - body.size() % 4) % 4, 0);
    body.insert(body.end(), second->begin(), second->end());
    // The decoder refuses the over-long span with the same Kind as the encoder.
    EXPECT_EQ(error_of(ParticipantGenericMessage::from_cdr_le(body)),
              err(Kind::TokenPayloadExceedsCap));

    // The largest holder that may come last still fits behind a full header.
    m = sample_message();
    DataHolder last;
    last.binary_properties.push_back({"v", {}});
    // The base is the encoded size of a holder whose only property is "v" with an empty value; the
    // loop spends the remaining MAX_SPAN - base bytes.
    auto base = token::encoded_size(last);
    ASSERT_TRUE(base);
    std::size_t room = DataHolder::MAX_SPAN - *base;
    while (room > 0) {
        // Each value is filled to at most MAX_BINARY_VALUE bytes. If 12 bytes or more remain,
        // another property with an empty name and an empty value is added and charged 12 bytes;
        // otherwise the last value grows by the remainder.
        const std::size_t n = std::min<std::size_t>(room, DataHolder::MAX_BINARY_VALUE);
        last.binary_properties.back().value.assign(n, 9);
        room -= n;
        if (room >= 12) {
            last.binary_properties.push_back({"", {}});
            room -= 12;
        } else {
            last.binary_properties.back().value.resize(n + room);
            room = 0;
        }
    }
    auto last_size = token::encoded_size(last);
    ASSERT_TRUE(last_size) << last_size.error().message();
    // The exact-size check confirms the loop's accounting: the holder's encoding is exactly
    // MAX_SPAN.
    EXPECT_EQ(*last_size, DataHolder::MAX_SPAN);
    m.message_data = {last};
    // A last holder of exactly MAX_SPAN bytes behind the sample's header must encode and decode,
    // so the span limit is inclusive.
    auto payload = encode_generic_message(m);
    ASSERT_TRUE(payload) << payload.error().message();
    auto decoded = decode_generic_message(*payload);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, m);
}

}  // namespace
}  // namespace halvora::dds_security
