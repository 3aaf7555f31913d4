/*
 * Checks TypeIdentifier's binary form. Each form is checked against fixed byte layouts, including
 * alignment padding, and every form must survive an encode-decode round trip. Every truncated
 * input must fail as end of data, and nesting past sixteen identifiers must be refused. Unknown
 * discriminators become one-octet opaque values, and the encoder checks SCC fields that the
 * decoder accepts as they come. The helpers build hashes that differ only at their ends, chains of
 * nested sequences, and one identifier of each form; tests encode through encode_checked and
 * decode with BufferReader.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"
#include "xtypes/type_identifier.hpp"

namespace halvora::cdr {
// Sits in DecodeError's own namespace so that gtest finds it by argument-dependent lookup and
// shows the message when an EXPECT_EQ on two errors fails.
void PrintTo(const DecodeError& e, std::ostream* os) {
    *os << e.message();
}
}  // namespace halvora::cdr

using namespace halvora::xtypes;
using halvora::cdr::Bytes;
using halvora::cdr::ByteView;

namespace {

using halvora::test_support::bytes_of;

// Fills byte i with i and then overwrites the first and last bytes, so two results differ only
// where the arguments do. The ordering test relies on this.
EquivalenceHash hash_of(std::uint8_t first, std::uint8_t last) {
    EquivalenceHash h;
    for (std::size_t i = 0; i < h.bytes.size(); ++i)
        h.bytes[i] = static_cast<std::uint8_t>(i);
    h.bytes.front() = first;
    h.bytes.back() = last;
    return h;
}

TypeIdentifier prim(PrimitiveKind k) {
    return TypeIdentifier::primitive(k);
}

// Wraps inner in levels small plain sequences with bound 0. Zero levels returns inner unchanged,
// and each level adds one identifier of nesting depth.
TypeIdentifier seq_chain(std::size_t levels, TypeIdentifier inner) {
    for (std::size_t i = 0; i < levels; ++i) {
        inner = ti::PlainSequenceSmall{{EK_MINIMAL, 0}, 0, std::move(inner)};
    }
    return inner;
}

// One identifier of each of the 16 forms, nested forms included.
std::vector<std::pair<std::string, TypeIdentifier>> every_form() {
    // The bounds straddle the small forms' one-octet range, for example 100 against 70000. The
    // nested entries put a hash, a string and a sequence inside collections, so decoding recurses.
    std::vector<std::pair<std::string, TypeIdentifier>> v;
    v.emplace_back("none", ti::None{});
    v.emplace_back("primitive", prim(PrimitiveKind::Float64));
    v.emplace_back("string8 small", ti::String8Small{100});
    v.emplace_back("string8 large", ti::String8Large{70000});
    v.emplace_back("string16 small", ti::String16Small{0});
    v.emplace_back("string16 large", ti::String16Large{300});
    v.emplace_back("sequence small",
                   ti::PlainSequenceSmall{{EK_MINIMAL, 0}, 10, prim(PrimitiveKind::Int16)});
    v.emplace_back(
        "sequence large",
        ti::PlainSequenceLarge{{EK_COMPLETE, 0x7F}, 1000, TypeIdentifier::minimal(hash_of(1, 2))});
    v.emplace_back(
        "array small",
        ti::PlainArraySmall{{EK_MINIMAL, 1}, {3, 4, 5}, TypeIdentifier(ti::String8Small{8})});
    v.emplace_back("array large",
                   ti::PlainArrayLarge{{EK_MINIMAL, 2}, {300, 2}, prim(PrimitiveKind::Char8)});
    v.emplace_back("map small", ti::PlainMapSmall{{EK_MINIMAL, 0},
                                                  5,
                                                  prim(PrimitiveKind::Int32),
                                                  0x0040,
                                                  TypeIdentifier(ti::String8Small{0})});
    v.emplace_back("map large",
                   ti::PlainMapLarge{{EK_COMPLETE, 3},
                                     100000,
                                     TypeIdentifier(ti::PlainSequenceSmall{
                                         {EK_MINIMAL, 0}, 2, prim(PrimitiveKind::Boolean)}),
                                     7,
                                     prim(PrimitiveKind::Uint64)});
    v.emplace_back("scc", ti::StronglyConnectedComponent{hash_of(9, 9), 3, 1});
    v.emplace_back("minimal hash", TypeIdentifier::minimal(hash_of(0xAB, 0xCD)));
    v.emplace_back("complete hash", TypeIdentifier::complete(hash_of(0x12, 0x34)));
    v.emplace_back("opaque", ti::Opaque{0xF7});
    return v;
}

// Checks that encoding succeeds without aborting the test, then hands back whatever the writer
// holds so that the caller's comparison reports the difference.
Bytes encode_checked(const TypeIdentifier& id) {
    BufferWriter w(8, true);
    auto r = id.encode_into(w);
    EXPECT_TRUE(r.has_value());
    return std::move(w).take();
}

}  // namespace

// Each case is encoded and compared with its bytes, then decoded back and compared, and the reader
// must be left empty. Tracing the map case: 0xA0 at 0, kind 0xF1 at 1, flags at 2–3, bound 4 at 4,
// the INT32 element 0x04 at 5, key flags aligned to offset 6–7, then the key 0x70 0x00.
TEST(TypeIdentifier, GoldenEncodings) {
    struct Case {
        const char* name;
        TypeIdentifier id;
        Bytes expected;
    };
    const Case cases[] = {
        {"INT32", prim(PrimitiveKind::Int32), bytes_of({0x04})},
        {"UINT8", prim(PrimitiveKind::Uint8), bytes_of({0x0D})},
        {"CHAR16", prim(PrimitiveKind::Char16), bytes_of({0x11})},
        {"string8 bound 100", ti::String8Small{100}, bytes_of({0x70, 0x64})},
        {"string16 large pads to 4", ti::String16Large{0x01020304},
         bytes_of({0x73, 0, 0, 0, 0x04, 0x03, 0x02, 0x01})},
        {"sequence small of INT16",
         ti::PlainSequenceSmall{{0xF1, 0}, 10, prim(PrimitiveKind::Int16)},
         bytes_of({0x80, 0xF1, 0x00, 0x00, 0x0A, 0x03})},
        {"array large, dims aligned to 4",
         ti::PlainArrayLarge{{0xF2, 0x0102}, {2, 3}, prim(PrimitiveKind::Byte)},
         bytes_of({0x91, 0xF2, 0x02, 0x01, 2, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0x02})},
        {"map small: key flags aligned after the element",
         ti::PlainMapSmall{
             {0xF1, 0}, 4, prim(PrimitiveKind::Int32), 0x0001, TypeIdentifier(ti::String8Small{0})},
         bytes_of({0xA0, 0xF1, 0, 0, 0x04, 0x04, 0x01, 0x00, 0x70, 0x00})},
        {"none", ti::None{}, bytes_of({0x00})},
        {"opaque 0x0E", ti::Opaque{0x0E}, bytes_of({0x0E})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_checked(c.id), c.expected);
        BufferReader r(c.expected);
        auto back = TypeIdentifier::decode(r);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(*back, c.id);
        EXPECT_EQ(r.remaining(), 0u);
    }
}

// A minimal hash is the discriminator followed by its 14 bytes, with no length and no padding.
TEST(TypeIdentifier, HashesAreRawBytesAfterTheDiscriminator) {
    const auto h = hash_of(0xAB, 0xCD);
    Bytes expected{EK_MINIMAL};
    expected.insert(expected.end(), h.bytes.begin(), h.bytes.end());
    EXPECT_EQ(encode_checked(TypeIdentifier::minimal(h)), expected);

    // SCC: 0xB0, hash at 1..14, scc_length aligned to 16, scc_index.
    Bytes scc{TI_STRONGLY_CONNECTED_COMPONENT};
    // The hash ends at offset 14, so scc_length needs one pad byte to reach 16. Then come 2 and 1
    // as little-endian 32-bit values, 24 bytes in all.
    scc.insert(scc.end(), h.bytes.begin(), h.bytes.end());
    for (int b : {0, 2, 0, 0, 0, 1, 0, 0, 0})
        scc.push_back(static_cast<std::uint8_t>(b));
    EXPECT_EQ(encode_checked(ti::StronglyConnectedComponent{h, 2, 1}), scc);
}

TEST(TypeIdentifier, EveryFormSurvivesEncodeDecode) {
    for (const auto& [name, id] : every_form()) {
        SCOPED_TRACE(name);
        const Bytes bytes = encode_checked(id);
        BufferReader r(bytes);
        auto back = TypeIdentifier::decode(r);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(*back, id);
        EXPECT_EQ(back->discriminator(), id.discriminator());
        EXPECT_EQ(r.remaining(), 0u);
    }
}

// Every length from 0 up to one short of the full encoding is tried. Zero means even the
// discriminator is missing, and each prefix must fail as UnexpectedEof, never succeed or report
// another kind.
TEST(TypeIdentifier, EveryProperPrefixFailsWithUnexpectedEof) {
    for (const auto& [name, id] : every_form()) {
        const Bytes bytes = encode_checked(id);
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            SCOPED_TRACE(name + " prefix " + std::to_string(n));
            BufferReader r(ByteView(bytes).first(n));
            auto back = TypeIdentifier::decode(r);
            ASSERT_FALSE(back.has_value());
            EXPECT_EQ(back.error().kind, DecodeError::Kind::UnexpectedEof);
        }
    }
}

// Fifteen sequences around an Int32 make sixteen identifiers, which still decode. One more
// sequence pushes the Int32 to seventeenth place and must fail.
TEST(TypeIdentifier, DepthLimitStopsAtTheSeventeenthIdentifier) {
    const Bytes ok = encode_checked(seq_chain(15, prim(PrimitiveKind::Int32)));
    BufferReader r_ok(ok);
    auto decoded = TypeIdentifier::decode(r_ok);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, seq_chain(15, prim(PrimitiveKind::Int32)));

    // 16 sequences: the first header takes 5 bytes, every later one 6 (it starts at an odd
    // offset, so its flags need a pad byte); the element at depth 16 starts at 5 + 15 * 6.
    const Bytes deep = encode_checked(seq_chain(16, prim(PrimitiveKind::Int32)));
    BufferReader r_deep(deep);
    auto failed = TypeIdentifier::decode(r_deep);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), DecodeError::length_exceeded(16, 0, 95));

    // Map keys count against the same limit.
    TypeIdentifier map_key_deep = ti::PlainMapSmall{
        {EK_MINIMAL, 0}, 0, prim(PrimitiveKind::Int8), 0, seq_chain(15, prim(PrimitiveKind::Int8))};
    // Depth counts through the key as well: the map is level 1, the fifteen key sequences are
    // levels 2–16, and the Int8 inside them is level 17, so decoding fails.
    const Bytes map_bytes = encode_checked(map_key_deep);
    BufferReader r_map(map_bytes);
    auto map_failed = TypeIdentifier::decode(r_map);
    ASSERT_FALSE(map_failed.has_value());
    EXPECT_EQ(map_failed.error().kind, DecodeError::Kind::LengthExceeded);
}

// Any of these discriminators decodes as Opaque after reading one octet only, leaving 0x55 0x66
// unread, and encodes back to that single octet.
TEST(TypeIdentifier, UnknownDiscriminatorsAreOpaqueSingleOctets) {
    for (int d : {0x0E, 0x0F, 0x12, 0x74, 0xB1, 0xF3, 0xFF}) {
        SCOPED_TRACE(d);
        const Bytes in = bytes_of({d, 0x55, 0x66});
        BufferReader r(in);
        auto id = TypeIdentifier::decode(r);
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(*id, TypeIdentifier(ti::Opaque{static_cast<std::uint8_t>(d)}));
        EXPECT_EQ(r.position(), 1u);
        EXPECT_EQ(encode_checked(*id), bytes_of({d}));
    }
}

// The cases show the rule the encoder keeps: scc_length must be above zero, and scc_index must be
// at least zero and below scc_length. Index equal to length, a negative value and a zero length
// are each refused.
TEST(TypeIdentifier, EncoderRejectsInvalidScc) {
    struct Case {
        std::int32_t length, index;
        bool ok;
    };
    for (const Case& c : {Case{2, 2, false}, Case{2, 1, true}, Case{-1, 0, false},
                          Case{3, -1, false}, Case{0, 0, false}}) {
        SCOPED_TRACE(std::to_string(c.length) + "/" + std::to_string(c.index));
        BufferWriter w;
        auto r = TypeIdentifier(ti::StronglyConnectedComponent{hash_of(0, 0), c.length, c.index})
                     .encode_into(w);
        EXPECT_EQ(r.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.error().message(), "SCC scc_length/scc_index invalid");
        }
    }
    // The decoder takes SCC fields as they come.
    Bytes in{TI_STRONGLY_CONNECTED_COMPONENT};
    // The discriminator and 14 hash bytes make 15. The pad byte and the two 32-bit fields follow,
    // with scc_index equal to scc_length, which the encoder would refuse.
    in.resize(15, 0);
    for (int b : {0, 2, 0, 0, 0, 2, 0, 0, 0})
        in.push_back(static_cast<std::uint8_t>(b));
    BufferReader r(in);
    auto id = TypeIdentifier::decode(r);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(std::get<ti::StronglyConnectedComponent>(id->form).scc_index, 2);
}

// A count of 0xFFFFFFFF cannot be met by 12 bytes of input. Decoding must stop with an end-of-data
// error when the dimensions run out, rather than first sizing storage from the count.
TEST(TypeIdentifier, FalseDimensionCountFailsWithoutReservingForIt) {
    // Large array announcing 0xFFFFFFFF dimensions, followed by one dimension only.
    const Bytes in = bytes_of({0x91, 0xF1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0});
    BufferReader r(in);
    auto id = TypeIdentifier::decode(r);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error(), DecodeError::unexpected_eof(4, 12));
}

// Identifiers differ by hash bytes, by minimal versus complete, by string width, by element type
// and by the header's equivalence kind. Hashes order byte by byte from the front, so (1,0xFF)
// sorts before (2,0).
TEST(TypeIdentifier, EqualityAndHashOrder) {
    EXPECT_NE(TypeIdentifier::minimal(hash_of(1, 2)), TypeIdentifier::minimal(hash_of(1, 3)));
    EXPECT_NE(TypeIdentifier::minimal(hash_of(1, 2)), TypeIdentifier::complete(hash_of(1, 2)));
    EXPECT_EQ(TypeIdentifier(ti::None{}), TypeIdentifier());
    EXPECT_NE(TypeIdentifier(ti::String8Small{1}), TypeIdentifier(ti::String16Small{1}));
    EXPECT_NE(
        TypeIdentifier(ti::PlainSequenceSmall{{EK_MINIMAL, 0}, 1, prim(PrimitiveKind::Int8)}),
        TypeIdentifier(ti::PlainSequenceSmall{{EK_MINIMAL, 0}, 1, prim(PrimitiveKind::Uint8)}));
    EXPECT_NE(
        TypeIdentifier(ti::PlainSequenceSmall{{EK_MINIMAL, 0}, 1, prim(PrimitiveKind::Int8)}),
        TypeIdentifier(ti::PlainSequenceSmall{{EK_COMPLETE, 0}, 1, prim(PrimitiveKind::Int8)}));
    EXPECT_LT(hash_of(1, 2), hash_of(1, 3));
    EXPECT_LT(hash_of(1, 0xFF), hash_of(2, 0));
    // Copies are deep: changing the copy's element leaves the original alone.
    TypeIdentifier a = ti::PlainSequenceSmall{{EK_MINIMAL, 0}, 1, prim(PrimitiveKind::Int8)};
    TypeIdentifier b = a;
    *std::get<ti::PlainSequenceSmall>(b.form).element = prim(PrimitiveKind::Int64);
    EXPECT_NE(a, b);
}

// Flags alignment is counted from the reader's start, not the header's. After 0xEE and 0xF1, the
// flags already sit at offset 2. When the header starts at 0, the byte at 1 is skipped as padding,
// and both reads give 0x1234.
TEST(TypeIdentifier, CollectionHeaderAlignsTheFlags) {
    const Bytes in = bytes_of({0xEE, 0xF1, 0x34, 0x12});
    BufferReader r(in);
    ASSERT_TRUE(r.read_u8().has_value());
    auto h = decode_collection_header(r);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(*h, (CollectionHeader{0xF1, 0x1234}));
    const Bytes misaligned = bytes_of({0xF1, 0x00, 0x34, 0x12});
    BufferReader r2(misaligned);
    auto h2 = decode_collection_header(r2);
    ASSERT_TRUE(h2.has_value());
    EXPECT_EQ(h2->element_flags, 0x1234);
}
