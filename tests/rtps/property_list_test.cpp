/*
 * Tests WirePropertyList: a count, name/value string pairs, then a count of binary properties, in
 * both byte orders. Each string is a 32-bit length that includes the terminating null, then the
 * characters, the null and padding to four bytes. Decoding checks binary properties but keeps only
 * the text ones, and it accepts a value that ends right after the text pairs. Caps and truncation
 * are reported with exact WireErrors. Encoding refuses too many properties, strings over the cap
 * and inner null bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "rtps/property_list.hpp"
#include "wire_test_util.hpp"

using namespace halvora::rtps;
using namespace halvora::rtps::testing;
using halvora::common::Bytes;
using halvora::common::ByteView;

TEST(WirePropertyList, GoldenBytesAndRoundTripInBothByteOrders) {
    WirePropertyList list;
    // The empty name and value each encode as length 1 holding just the null, padded so each takes
    // eight bytes with its length field.
    list.properties = {{"ab", "xyz"}, {"", ""}};
    const Bytes expected = concat({
        bytes({0x02, 0x00, 0x00, 0x00}),                          // 2 properties
        bytes({0x03, 0x00, 0x00, 0x00, 'a', 'b', 0x00, 0x00}),    // "ab" + pad
        bytes({0x04, 0x00, 0x00, 0x00, 'x', 'y', 'z', 0x00}),     // "xyz"
        bytes({0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),  // "" + pad
        bytes({0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
        bytes({0x00, 0x00, 0x00, 0x00}),  // no binary properties
    });
    auto le = list.encode(true);
    ASSERT_TRUE(le.has_value());
    EXPECT_EQ(*le, expected);
    // The big-endian bytes are not pinned down; they only have to decode with the same flag into
    // an equal list.
    for (bool little : {true, false}) {
        auto encoded = list.encode(little);
        ASSERT_TRUE(encoded.has_value());
        auto back = WirePropertyList::decode(*encoded, little);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(*back, list);
    }
}

TEST(WirePropertyList, BinaryPropertiesAreCheckedAndDropped) {
    // One text property k=v, then two binary ones: b with a 3-byte value padded to four, and c
    // with an empty value. Only k=v survives decoding.
    const Bytes value = concat({
        le32(1),
        le32(2),
        bytes({'k', 0, 0, 0}),
        le32(2),
        bytes({'v', 0, 0, 0}),
        le32(2),  // two binary properties
        le32(2),
        bytes({'b', 0, 0, 0}),
        le32(3),
        bytes({1, 2, 3, 0}),
        le32(2),
        bytes({'c', 0, 0, 0}),
        le32(0),
    });
    auto list = WirePropertyList::decode(value, true);
    ASSERT_TRUE(list.has_value()) << list.error().message();
    EXPECT_EQ(list->properties, (std::vector<WireProperty>{{"k", "v"}}));
}

TEST(WirePropertyList, ValueWithoutTheBinarySequenceDecodes) {
    // As Fast DDS 2.9 sends it: the text properties, then the end of the value.
    const Bytes value =
        concat({le32(1), le32(2), bytes({'k', 0, 0, 0}), le32(3), bytes({'v', 'w', 0, 0})});
    // The value stops after the text pairs with no binary count at all, which decodes as no binary
    // properties. A partial count is still an error, as the DecodeErrors cases show.
    auto list = WirePropertyList::decode(value, true);
    ASSERT_TRUE(list.has_value()) << list.error().message();
    EXPECT_EQ(list->properties, (std::vector<WireProperty>{{"k", "vw"}}));
}

TEST(WirePropertyList, DecodeErrors) {
    // Announces one property whose name length of 65538 is above the string cap, with no
    // characters after it.
    const Bytes long_string_header = concat({le32(1), le32(65538)});
    struct Case {
        const char* name;
        Bytes value;
        WireError expected;
    };
    // Counts and lengths are checked against their caps before the bytes they announce are read,
    // so a bare count of 1025 or a length of 65538 gives a range error, not an end-of-input one.
    // The unexpected_eof pairs fit bytes needed and offset, such as 4 bytes at 4 + 4 + 4 = 12 for
    // the missing value.
    const Case cases[] = {
        {"empty", {}, WireError::unexpected_eof(4, 0)},
        {"count above MAX_PROPERTIES", le32(1025),
         WireError::value_out_of_range("PropertyList: count exceeds MAX_PROPERTIES")},
        {"string above the cap", long_string_header,
         WireError::value_out_of_range("CDR string exceeds MAX_PROPERTY_STRING_LEN")},
        {"name cut short", concat({le32(1), le32(8), bytes({'a', 'b'})}),
         WireError::unexpected_eof(8, 8)},
        {"value missing", concat({le32(1), le32(2), bytes({'k', 0, 0, 0})}),
         WireError::unexpected_eof(4, 12)},
        {"name length 0", concat({le32(1), le32(0)}),
         WireError::value_out_of_range("CDR string length 0 (missing null terminator)")},
        {"binary count cut short", concat({le32(0), bytes({0, 0})}),
         WireError::unexpected_eof(4, 4)},
        {"binary count above MAX_PROPERTIES", concat({le32(0), le32(1025)}),
         WireError::value_out_of_range("PropertyList: binary count exceeds MAX_PROPERTIES")},
        {"binary value above the cap",
         concat({le32(0), le32(1), le32(2), bytes({'b', 0, 0, 0}), le32(65537)}),
         WireError::value_out_of_range("PropertyList: binary value exceeds cap")},
        {"binary value cut short",
         concat({le32(0), le32(1), le32(2), bytes({'b', 0, 0, 0}), le32(9), bytes({1, 2})}),
         WireError::unexpected_eof(9, 20)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = WirePropertyList::decode(c.value, true);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.expected);
    }
    // A string of exactly the cap is fine.
    WirePropertyList at_cap;
    // The name is the longest the cap allows, and it decodes, so the cap is inclusive.
    at_cap.properties = {{std::string(WirePropertyList::MAX_PROPERTY_STRING_LEN, 'n'), "v"}};
    auto encoded = at_cap.encode(true);
    ASSERT_TRUE(encoded.has_value());
    auto back = WirePropertyList::decode(*encoded, true);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, at_cap);
}

TEST(WirePropertyList, EncodeErrors) {
    struct Case {
        const char* name;
        WirePropertyList list;
        const char* error;
    };
    WirePropertyList too_many;
    // resize adds default-constructed properties; only their count matters here.
    too_many.properties.resize(WirePropertyList::MAX_PROPERTIES + 1);
    // Each brace form builds a list holding a single pair. A std::string built with an explicit
    // length keeps the embedded null that a plain literal would cut short.
    const Case cases[] = {
        {"too many", too_many, "PropertyList: exceeds MAX_PROPERTIES"},
        {"inner null in a name",
         {{{std::string("a\0b", 3), "v"}}},
         "PropertyList: string contains inner null byte"},
        {"inner null in a value",
         {{{"k", std::string("\0", 1)}}},
         "PropertyList: string contains inner null byte"},
        {"value above the cap",
         {{{"k", std::string(65537, 'v')}}},
         "PropertyList: string exceeds MAX_PROPERTY_STRING_LEN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.list.encode(true);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), WireError::value_out_of_range(c.error));
    }
}
