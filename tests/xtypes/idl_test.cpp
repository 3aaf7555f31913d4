// IDL text from complete TypeObjects: the layout people read, and the refusals.

#include "xtypes/idl.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace halvora::xtypes;
using halvora::common::Bytes;

namespace {

// Reads the named fixture as raw bytes from the xtypes fixture directory. EXPECT is used rather
// than ASSERT because this function returns a value. A missing file therefore yields empty bytes,
// so the decode or comparison that follows fails as well.
Bytes fixture(const std::string& name) {
    std::ifstream in(std::string(HALVORA_FIXTURES_DIR) + "/xtypes/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Every complete object in the map is registered before printing, so that to_idl can resolve the
// types that members refer to. The first complete pair is taken as the topic type to print.
TEST(Idl, TheSensorTypeMapPrintsAsItsModule) {
    auto map = TypeMapping::from_bytes_le(fixture("idlc-plant-Reading-type-map.bin"));
    ASSERT_TRUE(map.has_value()) << map.error().message();
    TypeRegistry registry;
    for (const auto& pair : map->identifier_object_pair_complete)
        ASSERT_TRUE(registry.add(pair.type_object).has_value());
    auto idl = to_idl(map->identifier_object_pair_complete.front().type_identifier, registry);
    ASSERT_TRUE(idl.has_value()) << idl.error().message();
    // What a person reads for the fixture's IDL (Sensor.idl), kept beside it.
    const Bytes expected = fixture("plant-Reading-printed.idl");
    EXPECT_EQ(*idl, std::string(expected.begin(), expected.end()));
}

TEST(Idl, RefusesWhatNamesNoPrintableType) {
    TypeRegistry registry;
    CompleteStructType s;
    s.struct_flags = IS_FINAL;
    s.detail.type_name = "m::S";
    EquivalenceHash unknown{{1, 2, 3}};
    // The member refers by complete hash to a type that is never added. The registry still accepts
    // S, so the failure only shows once printing walks into the member.
    s.member_seq.push_back({0, 0, TypeIdentifier::complete(unknown), {"missing", {}, {}}});
    auto id = registry.add(CompleteTypeObject(s));
    ASSERT_TRUE(id.has_value());

    struct Case {
        const char* name;
        TypeIdentifier root;
        IdlError::Kind expected;
    };
    // Only complete hashes name something printable: a minimal hash and a primitive are both
    // refused as NotComplete, while complete hashes the registry lacks, at the root or inside a
    // member, give UnknownType.
    const Case cases[] = {
        {"a minimal hash", TypeIdentifier::minimal(unknown), IdlError::Kind::NotComplete},
        {"an unknown complete hash", TypeIdentifier::complete(unknown), IdlError::Kind::UnknownType},
        {"a member of an unknown type", *id, IdlError::Kind::UnknownType},
        {"a primitive", TypeIdentifier::primitive(PrimitiveKind::Int32),
         IdlError::Kind::NotComplete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto idl = to_idl(c.root, registry);
        ASSERT_FALSE(idl.has_value());
        EXPECT_EQ(idl.error().kind, c.expected);
    }
}
