/*
 * Tests the XTypes TypeObject model against byte layouts, hashes and fixture files captured from
 * an IDL compiler and a live peer. Types are built by hand with the model, serialized with
 * `to_bytes_le` and compared byte for byte, and minimal forms derived with `to_minimal` or the
 * registry must match hand-built ones. `every_form` supplies one object of every minimal and
 * complete kind, with every optional part filled somewhere. Each of them must round-trip, and
 * every proper prefix of its encoding must be refused. Other tests check that decoding skips
 * unknown trailing bytes and members, and that the registry refuses recursive or unregistered
 * dependencies.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/hex.hpp"
#include "support.hpp"
#include "xtypes/type_registry.hpp"

using namespace halvora::xtypes;
using halvora::common::Bytes;
using halvora::common::ByteView;
using halvora::test_support::bytes_of;

namespace {

// Reads a fixture as raw bytes. A file that will not open fails the test and yields an empty
// buffer.
Bytes fixture(const std::string& name) {
    std::ifstream in(std::string(HALVORA_FIXTURES_DIR) + "/xtypes/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Lets hash bytes be compared as hex strings, so a mismatch prints readably.
std::string hex(ByteView b) {
    return halvora::common::to_hex(b);
}

TypeIdentifier prim(PrimitiveKind k) {
    return TypeIdentifier::primitive(k);
}

// sequence<T> of a fully described element, as idlc writes it: equivalence kind 0xF3 (both) and
// element flags TRY_CONSTRUCT1.
TypeIdentifier plain_seq(TypeIdentifier element, std::uint8_t bound = 0) {
    // A bound of 0, the default, is the standard's marker for an unbounded sequence. Passing a
    // bound gives a bounded small sequence.
    return ti::PlainSequenceSmall{{0xF3, TRY_CONSTRUCT1}, bound, std::move(element)};
}

// Builds a complete member whose detail carries only a name. Both annotation parts are left empty,
// so the hash depends on the name, id, flags and type alone.
CompleteStructMember complete_member(std::uint32_t id, std::uint16_t flags, TypeIdentifier type,
                                     std::string name) {
    return {id, flags, std::move(type), {std::move(name), std::nullopt, std::nullopt}};
}

// The types of the captured Cyclone DDS peer (module plant), written with our model.
struct Plant {
    // Each field is a complete object, so its identifier is a hash over its serialized bytes.
    CompleteTypeObject unit;
    CompleteTypeObject stamp;
    CompleteTypeObject reading;  // needs the identifiers of the other two
};

// Builds the enum and the stamp struct first, because reading refers to them by identifier and
// those identifiers are hashes of their finished objects. Changing either object changes the
// hashes that reading embeds.
Plant plant_types() {
    CompleteEnumeratedType unit{IS_FINAL, 32, {std::nullopt, std::nullopt, "plant::Unit"}, {}};
    int value = 0;
    // Literal values count up from 0, giving 0, 1 and 2 in the listed order.
    for (const char* name : {"CELSIUS", "KELVIN", "PASCAL"})
        unit.literal_seq.push_back({value++, 0, {name, std::nullopt, std::nullopt}});
    CompleteStructType stamp{
        IS_FINAL, TypeIdentifier{}, {std::nullopt, std::nullopt, "plant::Stamp"}, {}};
    stamp.member_seq.push_back(
        complete_member(0, TRY_CONSTRUCT1, prim(PrimitiveKind::Int32), "sec"));
    stamp.member_seq.push_back(
        complete_member(1, TRY_CONSTRUCT1, prim(PrimitiveKind::Uint32), "nanosec"));
    Plant p{unit, stamp, {}};
    const auto unit_id = *TypeObject(p.unit).identifier();
    const auto stamp_id = *TypeObject(p.stamp).identifier();
    CompleteStructType reading{
        IS_APPENDABLE, TypeIdentifier{}, {std::nullopt, std::nullopt, "plant::Reading"}, {}};
    // The key member is a string bounded to 16 characters, and it carries the key and
    // must-understand flags together.
    reading.member_seq.push_back(complete_member(0, TRY_CONSTRUCT1 | IS_KEY | IS_MUST_UNDERSTAND,
                                                 ti::String8Small{16}, "sensor"));
    reading.member_seq.push_back(complete_member(1, TRY_CONSTRUCT1, stamp_id, "stamp"));
    reading.member_seq.push_back(complete_member(2, TRY_CONSTRUCT1, unit_id, "unit"));
    reading.member_seq.push_back(
        complete_member(3, TRY_CONSTRUCT1, plain_seq(prim(PrimitiveKind::Float32)), "values"));
    // A one-dimensional array of two Float64 values with the same element flags as the sequence
    // above.
    reading.member_seq.push_back(complete_member(
        4, TRY_CONSTRUCT1,
        ti::PlainArraySmall{{0xF3, TRY_CONSTRUCT1}, {2}, prim(PrimitiveKind::Float64)}, "limits"));
    p.reading = reading;
    return p;
}

}  // namespace

TEST(TypeObject, NameHashesAndHashIdsAreMd5Prefixes) {
    // The example the XTypes TypeObject IDL gives for NameHash.
    EXPECT_EQ(name_hash("color"), (NameHash{0x70, 0xDD, 0xA5, 0xDF}));
    // The @hashid member id of TypeLookup_getTypes_In::type_ids, as Cyclone DDS sends it.
    EXPECT_EQ(hashed_member_id("type_ids"), 0x0c536065u);
}

TEST(TypeObject, HandBuiltStructHashesAsCycloneAnnouncesIt) {
    // struct bench::Msg { sequence<octet> payload; }: Cyclone announces minimal
    // f1 535515d9c79ca00f114126b29771 (44 bytes) and complete f2 b9bf61302e5353782c5e0d34b76b
    // (70 bytes).
    MinimalStructType minimal{IS_FINAL, TypeIdentifier{}, {}};
    minimal.member_seq.push_back(
        {0, TRY_CONSTRUCT1, plain_seq(prim(PrimitiveKind::Byte)), name_hash("payload")});
    CompleteStructType complete{
        IS_FINAL, TypeIdentifier{}, {std::nullopt, std::nullopt, "bench::Msg"}, {}};
    complete.member_seq.push_back(
        complete_member(0, TRY_CONSTRUCT1, plain_seq(prim(PrimitiveKind::Byte)), "payload"));

    auto m = TypeObject(MinimalTypeObject(minimal)).to_bytes_le();
    auto c = TypeObject(CompleteTypeObject(complete)).to_bytes_le();
    ASSERT_TRUE(m && c);
    EXPECT_EQ(m->size(), 44u);
    EXPECT_EQ(c->size(), 70u);
    // An equivalence hash is 14 bytes, shown as 28 hex digits, taken over the little-endian
    // serialized object.
    EXPECT_EQ(hex(equivalence_hash_of(*m).bytes), "535515d9c79ca00f114126b29771");
    EXPECT_EQ(hex(equivalence_hash_of(*c).bytes), "b9bf61302e5353782c5e0d34b76b");
    // The minimal form derived from the complete one is the hand-built one.
    auto derived = to_minimal(complete, [](const TypeIdentifier& id) { return id; });
    ASSERT_TRUE(derived.has_value());
    EXPECT_EQ(*derived, MinimalTypeObject(minimal));
}

TEST(TypeObject, HandBuiltPlantTypesGiveTheCapturedTypeInformationAndTypeMap) {
    const Plant plant = plant_types();
    TypeRegistry registry;
    // The two dependencies are registered before add_complete_with_minimal, which needs them in
    // the registry to derive the minimal form of reading.
    for (const auto* c : {&plant.unit, &plant.stamp, &plant.reading})
        ASSERT_TRUE(registry.add(TypeObject(*c)).has_value());
    auto minimal = registry.add_complete_with_minimal(plant.reading);
    ASSERT_TRUE(minimal.has_value()) << minimal.error().message();
    const auto complete = *TypeObject(plant.reading).identifier();

    // Both identifiers are passed because type information lists the minimal and the complete
    // identifier side by side.
    auto info = registry.type_information(*minimal, complete);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(*info->to_bytes_le(), fixture("idlc-plant-Reading-type-info.bin"));
    auto map = registry.type_mapping(*minimal, complete);
    ASSERT_TRUE(map.has_value());
    EXPECT_EQ(*map->to_bytes_le(), fixture("idlc-plant-Reading-type-map.bin"));

    // A Cyclone writer of plant/Reading announced exactly these bytes in SEDP
    // (PID_TYPE_INFORMATION at offset 0x98 of the captured datagram: 196 bytes after its header).
    const Bytes sedp = fixture("cyclone-sedp-writer-type-information.bin");
    // The byte at 0x98 is checked before slicing, so a changed capture fails here rather than
    // comparing the wrong bytes. The data starts at 0x9c = 0x98 + 4, past the 2-byte parameter id
    // and the 2-byte length.
    ASSERT_EQ(sedp[0x98], 0x75);
    const Bytes announced(sedp.begin() + 0x9c, sedp.begin() + 0x9c + 196);
    EXPECT_EQ(*info->to_bytes_le(), announced);
}

TEST(TypeObject, EmptyMinimalStructLayout) {
    auto bytes = TypeObject(MinimalTypeObject(MinimalStructType{IS_FINAL, TypeIdentifier{}, {}}))
                     .to_bytes_le();
    ASSERT_TRUE(bytes.has_value());
    // The 20 bytes after the outer DHEADER are: kind bytes 2, flags 2, header DHEADER 4, base type
    // 1, padding 3, sequence DHEADER 4 and count 4.
    EXPECT_EQ(*bytes, bytes_of({
                          0x14, 0,    0, 0,  // DHEADER of the TypeObject union: 20 bytes
                          0xF1,              // EK_MINIMAL
                          0x51,              // TK_STRUCTURE
                          0x01, 0x00,        // struct flags IS_FINAL
                          1,    0,    0, 0,  // MinimalStructHeader DHEADER
                          0x00,              // base type TK_NONE
                          0,    0,    0,     // padding
                          4,    0,    0, 0,  // member sequence DHEADER
                          0,    0,    0, 0,  // no members
                      }));
}

TEST(TypeObject, MinimalAliasEnumLiteralAndBitmaskCarryTheirDheaders) {
    // These three are where a layout without the nested DHEADERs would hash differently from
    // every other implementation.
    auto alias = TypeObject(MinimalTypeObject(MinimalAliasType{0, 0, prim(PrimitiveKind::Int32)}))
                     .to_bytes_le();
    ASSERT_TRUE(alias.has_value());
    // The 0x0f = 15 body bytes are: kind bytes 2, flags 2, empty header DHEADER 4, body DHEADER 4,
    // then related flags 2 and the type byte 1.
    EXPECT_EQ(*alias, bytes_of({
                          0x0f, 0,    0, 0,  // TypeObject DHEADER
                          0xF1, 0x30,        // minimal alias
                          0x00, 0x00,        // alias flags
                          0,    0,    0, 0,  // MinimalAliasHeader: empty, delimited
                          3,    0,    0, 0,  // MinimalAliasBody DHEADER
                          0x00, 0x00,        // related flags
                          0x04,              // related type INT32
                      }));
    auto bitmask = TypeObject(MinimalTypeObject(MinimalBitmaskType{0, 8, {{2, 0, {1, 2, 3, 4}}}}))
                       .to_bytes_le();
    ASSERT_TRUE(bitmask.has_value());
    // 0x28 = 40 is 2 kind bytes, 2 padding, the 4-byte inner DHEADER and its 0x20 = 32 bytes.
    // Those 32 bytes hold flags 2, padding 2, header 4 + 2, padding 2, and the flag sequence,
    // whose DHEADER (4) announces 0x10 = 16 bytes: count 4, flag DHEADER 4, position and flags 4,
    // name hash 4.
    EXPECT_EQ(*bitmask, bytes_of({
                            0x28, 0,    0, 0,  // TypeObject DHEADER
                            0xF1, 0x41,        // minimal bitmask
                            0,    0,           // padding: the bitmask type is itself delimited
                            0x20, 0,    0, 0,  // MinimalBitmaskType DHEADER
                            0,    0,           // bitmask flags
                            0,    0,           // padding
                            2,    0,    0, 0,  // header DHEADER
                            8,    0,           // bit bound
                            0,    0,           // padding
                            0x10, 0,    0, 0,  // flag sequence DHEADER
                            1,    0,    0, 0,  // one flag
                            8,    0,    0, 0,  // MinimalBitflag DHEADER
                            2,    0,    0, 0,  // position 2, flags 0
                            1,    2,    3, 4,  // name hash
                        }));
}

namespace {

// Builds an annotation parameter value from a kind octet, an integer payload and optional text, so
// tests can fill any variant compactly.
AnnotationParameterValue value(std::uint8_t kind, std::uint64_t v, std::string text = {}) {
    return {kind, v, std::move(text)};
}

// Fills all four builtin member annotation parts at once, so objects that use it exercise every
// optional field.
AppliedBuiltinMemberAnnotations unit_min_max() {
    return {"m", value(0x04, 0), value(0x0A, 0x4024000000000000ULL), "h"};
}

CompleteTypeDetail detail_of(std::string name) {
    // The first applied annotation has two parameters, one holding text and one holding an
    // integer. The second has no parameter sequence at all, so both the present and the absent
    // case are encoded.
    AppliedAnnotation custom{TypeIdentifier::complete({{9}}),
                             std::vector<AppliedAnnotationParameter>{
                                 {{1, 2, 3, 4}, value(0x20, 0, "txt")},
                                 {{5, 6, 7, 8}, value(0x02, 7)},
                             }};
    return {
        AppliedBuiltinTypeAnnotations{AppliedVerbatimAnnotation{"BEGIN_FILE", "c++", "// hi"}},
        AppliedAnnotationSeq{custom, AppliedAnnotation{prim(PrimitiveKind::Int32), std::nullopt}},
        std::move(name)};
}

// A member detail with the builtin annotations present and an empty, but present, custom
// annotation sequence.
CompleteMemberDetail member_detail(std::string name) {
    return {std::move(name), unit_min_max(), AppliedAnnotationSeq{}};
}

// One object of every form, minimal and complete, with every optional part present somewhere.
std::vector<std::pair<std::string, TypeObject>> every_form() {
    // Arbitrary short hashes, one minimal and one complete, used wherever a form needs a hashed
    // type reference.
    const TypeIdentifier h1 = TypeIdentifier::minimal({{1, 1}});
    const TypeIdentifier h2 = TypeIdentifier::complete({{2, 2}});
    std::vector<std::pair<std::string, TypeObject>> out;
    auto add_m = [&](std::string n, MinimalTypeObject o) {
        out.emplace_back("minimal " + n, TypeObject(std::move(o)));
    };
    auto add_c = [&](std::string n, CompleteTypeObject o) {
        out.emplace_back("complete " + n, TypeObject(std::move(o)));
    };
    add_m("alias", MinimalAliasType{0, 0, h1});
    add_m("enum",
          MinimalEnumeratedType{0, 16, {{-1, IS_DEFAULT, {1, 2, 3, 4}}, {5, 0, {5, 6, 7, 8}}}});
    // Bit position 63 is the highest that a 64-bit bound allows.
    add_m("bitmask", MinimalBitmaskType{0, 64, {{63, 0, {9, 9, 9, 9}}}});
    add_m("annotation", MinimalAnnotationType{
                            0,
                            {{0, prim(PrimitiveKind::Int64), {1, 1, 1, 1}, value(0x05, 1ULL << 40)},
                             {0, ti::String8Small{0}, {2, 2, 2, 2}, value(0x20, 0, "dflt")},
                             {0, h1, {3, 3, 3, 3}, value(0x7F, 0)}}});
    add_m("struct", MinimalStructType{IS_MUTABLE,
                                      h1,
                                      {{7, IS_KEY, prim(PrimitiveKind::Char8), {1, 2, 3, 4}},
                                       {9, IS_OPTIONAL, h1, {4, 3, 2, 1}}}});
    add_m("union",
          MinimalUnionType{IS_FINAL,
                           IS_KEY,
                           prim(PrimitiveKind::Int32),
                           {{1, 0, h1, {1, 2, -3}, {1, 1, 1, 1}},
                            {2, IS_DEFAULT, prim(PrimitiveKind::Int8), {}, {2, 2, 2, 2}}}});
    add_m("bitset",
          MinimalBitsetType{0, {{0, 0, 3, 0x07, {1, 2, 3, 4}}, {3, 0, 5, 0x07, {5, 6, 7, 8}}}});
    add_m("sequence", MinimalSequenceType{0, 100, {TRY_CONSTRUCT1, h1}});
    // A three-dimensional array whose last dimension, 400, does not fit in one byte.
    add_m("array", MinimalArrayType{0, {2, 3, 400}, {0, prim(PrimitiveKind::Uint16)}});
    add_m("map", MinimalMapType{0, 5, {0, ti::String8Small{8}}, {IS_EXTERNAL, h1}});

    add_c("alias",
          CompleteAliasType{0, detail_of("m::A"), 0, h2, unit_min_max(), AppliedAnnotationSeq{}});
    add_c("enum", CompleteEnumeratedType{0,
                                         32,
                                         detail_of("m::E"),
                                         {{0, 0, member_detail("ZERO")},
                                          {1, 0, {"ONE", std::nullopt, std::nullopt}}}});
    add_c("bitmask", CompleteBitmaskType{0, 16, detail_of("m::B"), {{0, 0, member_detail("F0")}}});
    add_c("annotation", CompleteAnnotationType{
                            0, "m::Ann", {{0, prim(PrimitiveKind::Float64), "x", value(0x0A, 0)}}});
    add_c("struct",
          CompleteStructType{
              IS_APPENDABLE, h2, detail_of("m::S"), {{1, TRY_CONSTRUCT1, h2, member_detail("a")}}});
    add_c("union", CompleteUnionType{IS_APPENDABLE,
                                     detail_of("m::U"),
                                     0,
                                     prim(PrimitiveKind::Int16),
                                     AppliedBuiltinTypeAnnotations{},
                                     AppliedAnnotationSeq{},
                                     {{1, 0, h2, {4}, member_detail("u")}}});
    add_c("bitset",
          CompleteBitsetType{0, detail_of("m::BS"), {{0, 0, 1, 0x01, member_detail("b")}}});
    add_c("sequence",
          CompleteSequenceType{0, 0, detail_of("m::Seq"), {0, h2, {unit_min_max(), std::nullopt}}});
    // A sequence with no detail at all, so the absent optional detail is also tested.
    add_c("anonymous sequence", CompleteSequenceType{0, 0, std::nullopt, {0, h2, {}}});
    add_c("array",
          CompleteArrayType{0, {7}, detail_of("m::Arr"), {0, prim(PrimitiveKind::Boolean), {}}});
    add_c("map", CompleteMapType{0,
                                 300,
                                 detail_of("m::Map"),
                                 {0, prim(PrimitiveKind::Int32), {}},
                                 {0, h2, {std::nullopt, AppliedAnnotationSeq{}}}});
    return out;
}

}  // namespace

TEST(TypeObject, EveryFormRoundTripsAndFailsOnEveryProperPrefix) {
    for (const auto& [name, object] : every_form()) {
        SCOPED_TRACE(name);
        auto bytes = object.to_bytes_le();
        ASSERT_TRUE(bytes.has_value());
        auto back = TypeObject::from_bytes_le(*bytes);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(*back, object);
        // The decoder must check each length it reads against the bytes left, so no proper prefix,
        // the empty one included, may decode.
        for (std::size_t n = 0; n < bytes->size(); ++n) {
            EXPECT_FALSE(TypeObject::from_bytes_le(ByteView(bytes->data(), n)).has_value())
                << "prefix " << n;
        }
        // The body without its DHEADER, as our vendor's lookup reply carries it, also round-trips.
        halvora::cdr::BufferWriter w(XCDR2_MAX_ALIGN);
        ASSERT_TRUE(object.encode_body(w).has_value());
        halvora::cdr::BufferReader r(w.bytes(), XCDR2_MAX_ALIGN);
        auto body = TypeObject::decode_body(r);
        ASSERT_TRUE(body.has_value());
        EXPECT_EQ(*body, object);
        EXPECT_EQ(r.remaining(), 0u);
    }
}

TEST(TypeObject, DecodingToleratesLongerBodiesAndRefusesWhatItCannotRead) {
    // A member whose DHEADER announces one byte more than we know: the byte is skipped and the
    // next member still reads.
    using halvora::cdr::BufferWriter;
    using R = halvora::cdr::EncodeError;
    MinimalStructType s{IS_FINAL,
                        TypeIdentifier{},
                        {{0, 0, prim(PrimitiveKind::Int32), {1, 2, 3, 4}},
                         {1, 0, prim(PrimitiveKind::Int16), {5, 6, 7, 8}}}};
    // Writes one minimal member inside its own DHEADER. With `extra` set it appends 0xEE, which
    // the decoder does not know and must skip.
    auto member = [](BufferWriter& w, const MinimalStructMember& m, bool extra) {
        return halvora::cdr::encode_appendable(w, [&](BufferWriter& b) -> halvora::Result<void, R> {
            b.write_u32(m.member_id);
            b.write_u16(m.member_flags);
            if (auto r = m.member_type_id.encode_into(b); !r) return r;
            b.write_bytes(m.name_hash);
            if (extra) b.write_u8(0xEE);
            return {};
        });
    };
    BufferWriter w(XCDR2_MAX_ALIGN);
    // Builds the struct layout by hand, the same as the encoder's except for the extra byte in the
    // first member, so the decoder's skipping can be tested on its own.
    ASSERT_TRUE(
        halvora::cdr::encode_appendable(w, [&](BufferWriter& o) -> halvora::Result<void, R> {
            o.write_u8(EK_MINIMAL);
            o.write_u8(TK_STRUCTURE);
            o.write_u16(IS_FINAL);
            if (auto r = halvora::cdr::encode_appendable(
                    o,
                    [](BufferWriter& h) -> halvora::Result<void, R> {
                        h.write_u8(TK_NONE);
                        return {};
                    });
                !r)
                return r;
            return halvora::cdr::encode_appendable(
                o, [&](BufferWriter& seq) -> halvora::Result<void, R> {
                    seq.write_u32(2);
                    if (auto r = member(seq, s.member_seq[0], true); !r) return r;
                    return member(seq, s.member_seq[1], false);
                });
        }).has_value());
    // Offset 24 is the first member's DHEADER: outer DHEADER 4, kind and flags 4, header 4 + 1 + 3
    // padding, sequence DHEADER 4, count 4. The 11 known bytes are id 4, flags 2, a one-byte
    // primitive type and a 4-byte name hash.
    EXPECT_EQ(w.bytes()[24], 12);  // the first member's DHEADER: 11 known bytes and one more
    auto back = TypeObject::from_bytes_le(w.bytes());
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, TypeObject(MinimalTypeObject(s)));
    const Bytes bytes = *TypeObject(MinimalTypeObject(s)).to_bytes_le();

    // A DHEADER announcing more than remains.
    Bytes too_long = bytes;
    // Setting the low byte to 0xFF makes the outer DHEADER announce 255 bytes, more than the
    // encoding holds.
    too_long[0] = 0xFF;
    auto e = TypeObject::from_bytes_le(too_long);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind, halvora::cdr::DecodeError::Kind::LengthExceeded);

    // Unknown TypeKind and equivalence-kind octets.
    auto bad_kind = TypeObject::from_bytes_le(bytes_of({2, 0, 0, 0, 0xF1, 0x54}));
    ASSERT_FALSE(bad_kind.has_value());
    EXPECT_EQ(bad_kind.error(), halvora::cdr::DecodeError::invalid_value(0x54));
    auto bad_ek = TypeObject::from_bytes_le(bytes_of({2, 0, 0, 0, 0xF3, 0x51}));
    ASSERT_FALSE(bad_ek.has_value());
    EXPECT_EQ(bad_ek.error(), halvora::cdr::DecodeError::invalid_value(0xF3));
}

TEST(TypeObject, MinimalUnionHeaderOfAnyLengthIsSkipped) {
    MinimalUnionType u{
        0, 0, prim(PrimitiveKind::Int32), {{1, 0, prim(PrimitiveKind::Int8), {1}, {1, 2, 3, 4}}}};
    auto bytes = *TypeObject(MinimalTypeObject(u)).to_bytes_le();
    // DH F1 52 flags(2) | header DH = 0 at offset 8.
    ASSERT_EQ(bytes[8], 0);
    // Keeps the first 8 bytes: outer DHEADER, kind bytes and the two union flag bytes.
    Bytes padded(bytes.begin(), bytes.begin() + 8);
    // A replacement header whose DHEADER announces 8 bytes of content the decoder does not know.
    const Bytes header = {8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    padded.insert(padded.end(), header.begin(), header.end());
    // Resumes after the original empty header DHEADER at bytes 8 to 11.
    padded.insert(padded.end(), bytes.begin() + 12, bytes.end());
    // The outer DHEADER grows by the 8 inserted bytes, so the union body still ends where it
    // should.
    padded[0] = static_cast<std::uint8_t>(padded[0] + 8);
    auto back = TypeObject::from_bytes_le(padded);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, TypeObject(MinimalTypeObject(u)));
}

TEST(TypeInformation, CapturedParametersDecodeAndEncodeAgain) {
    for (const char* name :
         {"idlc-plant-Reading-type-info.bin", "idlc-plant-Stamp-type-info.bin"}) {
        SCOPED_TRACE(name);
        const Bytes bytes = fixture(name);
        auto info = TypeInformation::from_bytes_le(bytes);
        ASSERT_TRUE(info.has_value()) << info.error().message();
        // Re-encoding must rebuild the fixture exactly, so no field may be normalized or dropped.
        EXPECT_EQ(*info->to_bytes_le(), bytes);
        for (std::size_t n = 0; n < bytes.size(); ++n)
            EXPECT_FALSE(TypeInformation::from_bytes_le(ByteView(bytes.data(), n)).has_value())
                << n;
    }
    const auto info = *TypeInformation::from_bytes_le(fixture("idlc-plant-Reading-type-info.bin"));
    // 150 is the recorded serialized size of reading's minimal object. The dependent count 2
    // matches the enum and the stamp it references.
    EXPECT_EQ(info.minimal.typeid_with_size.typeobject_serialized_size, 150u);
    EXPECT_EQ(info.minimal.dependent_typeid_count, 2);
    // The complete entry must carry a complete hash, not a minimal one or a fully described
    // identifier.
    EXPECT_TRUE(
        std::holds_alternative<ti::CompleteHash>(info.complete.typeid_with_size.type_id.form));
}

TEST(TypeInformation, UnknownMembersAreSkipped) {
    // A later version may add members: a member 0x1003 before the known ones is passed over.
    auto info = *TypeInformation::from_bytes_le(fixture("idlc-plant-Stamp-type-info.bin"));
    const Bytes bytes = *info.to_bytes_le();
    // The four leading zeros are a DHEADER patched below. The next four bytes, little-endian
    // 0x20001003, form a member header for id 0x1003 with length code 2, followed by four payload
    // bytes.
    Bytes extended = {0, 0, 0, 0, 0x03, 0x10, 0x00, 0x20, 0xAA, 0xBB, 0xCC, 0xDD};  // LC 2: 4 bytes
    // Appends the original members, skipping the original 4-byte DHEADER.
    extended.insert(extended.end(), bytes.begin() + 4, bytes.end());
    const auto body = static_cast<std::uint32_t>(extended.size() - 4);
    // Only the low two bytes of the new DHEADER are written. The upper two stay zero from the
    // placeholder.
    extended[0] = static_cast<std::uint8_t>(body);
    extended[1] = static_cast<std::uint8_t>(body >> 8);
    auto back = TypeInformation::from_bytes_le(extended);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, info);
}

TEST(TypeRegistry, DerivingMinimalObjectsRefusesRecursiveAndIncompleteTypes) {
    // A struct that names itself: its hash would depend on itself, which only strongly connected
    // components can express. Registered under a name we vouch for, it is refused, not looped on.
    const TypeIdentifier self = TypeIdentifier::complete({{0xAB}});
    CompleteStructType node{
        IS_APPENDABLE, TypeIdentifier{}, {std::nullopt, std::nullopt, "r::Node"}, {}};
    node.member_seq.push_back(complete_member(0, 0, plain_seq(self), "children"));
    TypeRegistry registry;
    ASSERT_TRUE(registry.insert(self, TypeObject(CompleteTypeObject(node))).has_value());
    CompleteStructType holder{
        IS_APPENDABLE, TypeIdentifier{}, {std::nullopt, std::nullopt, "r::Holder"}, {}};
    holder.member_seq.push_back(complete_member(0, 0, self, "root"));
    // Deriving holder's minimal form needs node's minimal form, and that leads back to node
    // itself. The registry must report RecursiveType instead of recursing.
    auto recursive = registry.add_complete_with_minimal(holder);
    ASSERT_FALSE(recursive.has_value());
    EXPECT_EQ(recursive.error().kind, RegistryError::Kind::RecursiveType);

    // A dependency that is not registered.
    auto missing = TypeRegistry{}.add_complete_with_minimal(holder);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, RegistryError::Kind::UnknownType);

    // The dependency walk itself stops on the cycle.
    EXPECT_EQ(registry.transitive_dependencies(self), std::vector<TypeIdentifier>{});
    // A primitive identifier names no object, so insert refuses any object under it.
    ASSERT_FALSE(registry.insert(prim(PrimitiveKind::Int32), TypeObject(CompleteTypeObject(node)))
                     .has_value());
}
