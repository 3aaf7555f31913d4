// Data holders (tokens): the byte layout, encode -> decode identity, every proper prefix
// refused, hostile counts and lengths refused before anything is allocated, and an encoder that
// refuses exactly what the decoder refuses.

#include <gtest/gtest.h>

#include "dds_security/token.hpp"
#include "rtps/participant_data.hpp"
#include "security_test_util.hpp"
#include "support.hpp"

namespace halvora::dds_security {
namespace {

using Kind = MessageError::Kind;
using test_support::bytes_of;
using testing::bytes_of_text;
using testing::err;
using testing::error_of;

// Built fresh on each call, so each test compares against an independent equal holder. One
// character per string and three binary bytes make every length prefix, terminator and padding run
// visible in the layout test.
DataHolder small_holder() {
    DataHolder h;
    h.class_id = "a";
    h.properties = {{"n", "v"}};
    h.binary_properties = {{"b", {1, 2, 3}}};
    return h;
}

// Strings are a little-endian u32 length that counts the NUL, then the text and NUL, then zero
// padding to four bytes, so "a" takes 4 + 2 + 2 = 8 bytes. Binary values count only their bytes,
// so {1,2,3} has length 3 and one padding byte. The seven rows total 48 bytes.
TEST(Token, EncodesTheLayoutByteForByte) {
    const common::Bytes expected = bytes_of({
        0x02, 0x00, 0x00, 0x00, 'a',  0x00, 0x00, 0x00,  // class_id "a", padding
        0x01, 0x00, 0x00, 0x00,                          // one property
        0x02, 0x00, 0x00, 0x00, 'n',  0x00, 0x00, 0x00,  // name "n", padding
        0x02, 0x00, 0x00, 0x00, 'v',  0x00, 0x00, 0x00,  // value "v", padding
        0x01, 0x00, 0x00, 0x00,                          // one binary property
        0x02, 0x00, 0x00, 0x00, 'b',  0x00, 0x00, 0x00,  // name "b", padding
        0x03, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x00,  // 3 value bytes, padding
    });
    auto encoded = token::encode(small_holder());
    ASSERT_TRUE(encoded) << encoded.error().message();
    EXPECT_EQ(*encoded, expected);
    // encoded_size must report the exact count encode writes, here 48, so a caller can size a
    // buffer before encoding.
    auto size = token::encoded_size(small_holder());
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, expected.size());

    // The reported consumed count includes the final padding byte, not just the 47 bytes up to the
    // last value.
    auto decoded = token::decode_consumed(expected);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->holder, small_holder());
    EXPECT_EQ(decoded->consumed, expected.size());
}

// Covers the empty holder, one at the string and binary caps, one at the property count cap, and
// multi-byte UTF-8 text.
TEST(Token, EncodeThenDecodeGivesTheSameHolder) {
    DataHolder empty;
    DataHolder at_caps;
    // The wire length includes the terminator, so MAX_STRING_LENGTH - 1 characters is the longest
    // class id that stays inside the string cap.
    at_caps.class_id = std::string(DataHolder::MAX_STRING_LENGTH - 1, 'c');
    at_caps.binary_properties = {{"v", common::Bytes(DataHolder::MAX_BINARY_VALUE, 0x5A)}};
    DataHolder many;
    for (std::size_t i = 0; i < DataHolder::MAX_PROPERTIES; ++i) {
        // The i % 5, i % 3 and i % 7 lengths vary from entry to entry, so the padding after each
        // string and value keeps changing, and some names and values are empty.
        many.properties.push_back({"p" + std::to_string(i), std::string(i % 5, 'x')});
        many.binary_properties.push_back({std::string(i % 3, 'b'), common::Bytes(i % 7, 1)});
    }
    DataHolder utf8;
    // Two- and three-byte UTF-8 sequences in the class id and a four-byte one in a property name
    // must pass the decoder's UTF-8 check unchanged.
    utf8.class_id = "DDS:Auth:PKI-DH:1.0 \xC3\xA9\xE2\x82\xAC";
    utf8.properties = {{"\xF0\x9F\x94\x91", ""}};

    for (const DataHolder* h : {&empty, &at_caps, &many, &utf8}) {
        auto encoded = token::encode(*h);
        ASSERT_TRUE(encoded) << encoded.error().message();
        auto decoded = token::decode_consumed(*encoded);
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(decoded->holder, *h);
        EXPECT_EQ(decoded->consumed, encoded->size());
    }
}

TEST(Token, EveryProperPrefixFails) {
    DataHolder h = small_holder();
    h.properties.push_back({"", ""});
    h.binary_properties.push_back({"", {}});
    // A four-byte last value ends on a four-byte boundary, so the encoding has no trailing
    // padding. Every shorter prefix therefore cuts real data, not just the optional padding.
    h.binary_properties.push_back({"tail", {9, 9, 9, 9}});
    auto encoded = token::encode(h);
    ASSERT_TRUE(encoded);
    // n runs from 0 up to one short of the full size, so counts, lengths, empty strings and the
    // tail value are each cut somewhere.
    for (std::size_t n = 0; n < encoded->size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(token::decode_consumed(common::ByteView(*encoded).first(n)));
    }
}

// small_holder ends with three value bytes and one padding byte. Cutting zero or one byte leaves
// the value whole, and consumed then reports the shorter length.
TEST(Token, PaddingAfterTheLastValueIsOptional) {
    // A holder that ends its message may stop right after its last value.
    const common::Bytes padded = *token::encode(small_holder());
    for (std::size_t cut : {0u, 1u}) {
        SCOPED_TRACE(cut);
        auto decoded = token::decode_consumed(common::ByteView(padded).first(padded.size() - cut));
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(decoded->holder, small_holder());
        EXPECT_EQ(decoded->consumed, padded.size() - cut);
    }
}

TEST(Token, ZeroLengthStringReadsAsEmpty) {
    // Some writers send "" as a bare zero length; the holder still decodes.
    const common::Bytes bytes = bytes_of({
        0x00, 0x00, 0x00, 0x00,  // class_id: length 0, no terminator
        0x01, 0x00, 0x00, 0x00,  // one property
        0x00, 0x00, 0x00, 0x00,  // name: length 0
        0x00, 0x00, 0x00, 0x00,  // value: length 0
        0x00, 0x00, 0x00, 0x00,  // no binary properties
    });
    // A zero length has no content or padding after it, so the five u32 fields are all 20 bytes
    // and consumed covers them.
    auto decoded = token::decode_consumed(bytes);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->holder.class_id, "");
    ASSERT_EQ(decoded->holder.properties.size(), 1u);
    EXPECT_EQ(decoded->holder.properties[0], (WireProperty{"", ""}));
    EXPECT_EQ(decoded->consumed, bytes.size());
}

// Each case is built so decoding stops at one particular check, and the test asserts the error
// kind rather than mere failure.
TEST(Token, HostileInputsFailWithTheirOwnError) {
    struct Case {
        const char* why;
        common::Bytes bytes;
        Kind expected;
    };
    // The 65537 zero bytes would otherwise decode as an empty holder (zero-length class id, no
    // properties, no binary properties), so the error here can only come from the cap on the whole
    // span.
    const std::vector<Case> cases = {
        {"more than 65536 bytes up to the message end", common::Bytes(65537, 0),
         Kind::TokenPayloadExceedsCap},
        {"no class id length", bytes_of({0x01, 0x00}), Kind::TokenTruncatedU32},
        {"class id length 4 GiB", bytes_of({0xFF, 0xFF, 0xFF, 0xFF}), Kind::TokenStringAboveCap},
        {"class id length 8193", bytes_of({0x01, 0x20, 0x00, 0x00}), Kind::TokenStringAboveCap},
        {"class id runs past the end", bytes_of({0x08, 0x00, 0x00, 0x00, 'a', 'b'}),
         Kind::TokenTruncatedString},
        {"class id without terminator", bytes_of({0x02, 0x00, 0x00, 0x00, 'a', 'b'}),
         Kind::TokenStringMissingNul},
        {"class id not UTF-8", bytes_of({0x03, 0x00, 0x00, 0x00, 0xC3, 0x28, 0x00}),
         Kind::TokenStringNotUtf8},
        {"padding before the property count runs out",
         bytes_of({0x02, 0x00, 0x00, 0x00, 'a', 0x00}), Kind::TokenTruncatedU32},
        {"4 billion properties", bytes_of({0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}),
         Kind::TokenPropertyCountAboveCap},
        {"257 properties", bytes_of({0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00}),
         Kind::TokenPropertyCountAboveCap},
        {"one property announced, none sent",
         bytes_of({0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}), Kind::TokenTruncatedU32},
        {"no binary property count", bytes_of({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
         Kind::TokenTruncatedU32},
        {"257 binary properties",
         bytes_of({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00}),
         Kind::TokenBinaryPropertyCountAboveCap},
        {"binary value of 8193 bytes", bytes_of({0x00, 0x00, 0x00, 0x00,    // class_id
                                                 0x00, 0x00, 0x00, 0x00,    // no properties
                                                 0x01, 0x00, 0x00, 0x00,    // one binary property
                                                 0x00, 0x00, 0x00, 0x00,    // name ""
                                                 0x01, 0x20, 0x00, 0x00}),  // value length 8193
         Kind::TokenBinaryValueAboveCap},
        {"binary value of 4 GiB",
         bytes_of({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}),
         Kind::TokenBinaryValueAboveCap},
        {"binary value runs past the end",
         bytes_of({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                   0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x02}),
         Kind::TokenTruncatedBinary},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(error_of(token::decode_consumed(c.bytes)), err(c.expected));
    }
}

// encode_into must validate the whole holder before writing anything. The four 0xEE marker bytes
// already in out must survive every refusal.
TEST(Token, EncoderRefusesExactlyWhatTheDecoderRefuses) {
    struct Case {
        const char* why;
        DataHolder holder;
        Kind expected;
    };
    std::vector<Case> cases;
    // 8192 characters give a wire length of 8193, the same value the decoder refuses in the
    // hostile-input table.
    cases.push_back({"class id of 8192 characters (8193 with its terminator)",
                     DataHolder{std::string(8192, 'c'), {}, {}}, Kind::TokenStringAboveCap});
    cases.push_back(
        {"property name not UTF-8", DataHolder{"", {{"\xFF", "v"}}, {}}, Kind::TokenStringNotUtf8});
    cases.push_back({"value with an inner NUL", DataHolder{"", {{"n", std::string("a\0b", 3)}}, {}},
                     Kind::TokenStringInnerNul});
    cases.push_back({"binary value of 8193 bytes",
                     DataHolder{"", {}, {{"v", common::Bytes(8193, 0)}}},
                     Kind::TokenBinaryValueAboveCap});
    DataHolder too_many;
    // resize makes 257 default, empty properties, so only the count breaks a cap.
    too_many.properties.resize(257);
    cases.push_back({"257 properties", too_many, Kind::TokenPropertyCountAboveCap});
    DataHolder too_many_binary;
    too_many_binary.binary_properties.resize(257);
    cases.push_back(
        {"257 binary properties", too_many_binary, Kind::TokenBinaryPropertyCountAboveCap});
    // Each 8192-byte value is within the binary cap, but the eight values alone total 65536 bytes;
    // their names and length fields push the span past the total cap.
    DataHolder too_big;
    for (int i = 0; i < 8; ++i)
        too_big.binary_properties.push_back({"v", common::Bytes(8192, 0)});
    cases.push_back({"more than 65536 bytes in all", too_big, Kind::TokenPayloadExceedsCap});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        common::Bytes out{0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(error_of(token::encode_into(c.holder, out)), err(c.expected));
        EXPECT_EQ(out, (common::Bytes{0xEE, 0xEE, 0xEE, 0xEE})) << "output left unchanged";
    }

    // Just inside every cap: the largest holder the decoder takes is written.
    DataHolder largest;
    // The 8191-character class id takes 4 + 8192 = 8196 bytes. Each "v" entry takes an 8-byte
    // name, a 4-byte length and 8192 value bytes, 8204 in all. Six entries plus the two counts
    // give encoded_size 57428.
    largest.class_id = std::string(8191, 'c');
    for (int i = 0; i < 6; ++i)
        largest.binary_properties.push_back({"v", common::Bytes(8192, 7)});
    auto size = token::encoded_size(largest);
    ASSERT_TRUE(size);
    // The 12 bytes are the empty name, written as length 1 plus NUL and padding (8 bytes), and the
    // value's length field (4 bytes). The value then fills the span exactly to MAX_SPAN.
    largest.binary_properties.push_back({"", common::Bytes(DataHolder::MAX_SPAN - *size - 12, 1)});
    auto encoded = token::encode(largest);
    ASSERT_TRUE(encoded) << encoded.error().message();
    EXPECT_EQ(encoded->size(), DataHolder::MAX_SPAN);
    // decode, unlike decode_consumed, returns only the holder; a buffer exactly at the span cap
    // must still be accepted.
    auto decoded = token::decode(*encoded);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, largest);
}

// A captured datagram holds a 192-byte identity token in its SPDP record. Decoding and re-encoding
// must reproduce it byte for byte, which checks our terminator and padding choices against bytes
// written by another implementation.
TEST(Token, CapturedIdentityTokenOfTheSpdpRecordDecodesAndReencodesExactly) {
    auto datagram = testing::read_file(testing::fixtures_dir() / "fastdds-spdp-identity-token.bin");
    ASSERT_TRUE(datagram);
    auto payload = testing::first_data_payload(*datagram);
    ASSERT_TRUE(payload);
    auto participant = rtps::ParticipantBuiltinTopicData::from_pl_cdr_le(*payload);
    ASSERT_TRUE(participant) << participant.error().message();
    ASSERT_TRUE(participant->identity_token);
    EXPECT_EQ(participant->identity_token->size(), 192u);

    auto token = token::decode(*participant->identity_token);
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(token->class_id, "DDS:Auth:PKI-DH:1.0");
    const std::vector<WireProperty> expected{{"dds.cert.sn", "/C=XX/O=Test/CN=sub"},
                                             {"dds.cert.algo", "ECDSA-SHA256"},
                                             {"dds.ca.sn", "/C=XX/O=Test/CN=Test CA"},
                                             {"dds.ca.algo", "ECDSA-SHA256"}};
    EXPECT_EQ(token->properties, expected);
    EXPECT_TRUE(token->binary_properties.empty());
    ASSERT_NE(token->property("dds.ca.sn"), nullptr);
    EXPECT_EQ(token->property("dds.ca.sn")->value, "/C=XX/O=Test/CN=Test CA");
    // property() looks a name up among the text properties and returns nullptr when it is absent.
    EXPECT_EQ(token->property("absent"), nullptr);

    auto again = token::encode(*token);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *participant->identity_token);
}

}  // namespace
}  // namespace halvora::dds_security
