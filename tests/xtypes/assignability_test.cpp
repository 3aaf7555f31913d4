/*
 * Checks is_assignable, which decides whether data of a writer's type may be read as a reader's
 * type, by comparing each result with an exact error text. verdict turns every result into "ok" or
 * that text, so each table of cases holds plain strings. The identifier table runs against an
 * empty registry, while the structure, enumeration, alias, recursion and complete-hash tests first
 * store type objects in a Types registry and then refer to them by the identifiers it returns.
 * strict() turns on the sequence and string bound checks that default options leave off, and the
 * last test drives the same checks through TypeMatcher.
 */
#include <gtest/gtest.h>

#include "xtypes/assignability.hpp"

using namespace halvora::xtypes;

namespace {

using P = PrimitiveKind;

TypeIdentifier prim(P k) {
    return TypeIdentifier::primitive(k);
}

// Wraps an element type in a large-form plain sequence. The default bound 0 is passed as is, and
// both sequences of the widening case below use it.
TypeIdentifier seq(TypeIdentifier e, std::uint32_t bound = 0) {
    return ti::PlainSequenceLarge{{0xF3, 0}, bound, std::move(e)};
}

// Array dimensions are kept in order, so {3, 4} and {4, 3} are different types.
TypeIdentifier arr(std::vector<std::uint32_t> dims, TypeIdentifier e) {
    return ti::PlainArrayLarge{{0xF3, 0}, std::move(dims), std::move(e)};
}

TypeIdentifier map_of(TypeIdentifier k, TypeIdentifier e, std::uint32_t bound = 0) {
    // The map's fields take the bound, then the element type, then 0, then the key type. The key
    // is therefore the last field although it is the first argument of map_of.
    return ti::PlainMapLarge{{0xF3, 0}, bound, std::move(e), 0, std::move(k)};
}

MinimalStructMember member(std::uint32_t id, TypeIdentifier t, const char* name,
                           std::uint16_t flags = 0) {
    // A member carries an id and a hash of its name rather than the name string, which is why abc
    // and abx below differ only through name_hash.
    return {id, flags, std::move(t), name_hash(name)};
}

// Reducing a result to a string lets each table compare the exact error text, so any change of
// wording fails these tests.
std::string verdict(const Assignability& a) {
    return a ? "ok" : std::string(a.error().text);
}

// Default options ignore sequence and string bounds, as the "string bounds ignored" case shows by
// accepting a bound 10 into a bound 5. strict() turns both checks on and leaves every other option
// at its default.
AssignabilityOptions strict() {
    AssignabilityOptions o;
    o.ignore_sequence_bounds = false;
    o.ignore_string_bounds = false;
    return o;
}

}  // namespace

TEST(Assignability, IdentifierTable) {
    // no_coercion also forbids coercion, so int16 to int32 fails with a different message from the
    // narrowing int32 to int16.
    AssignabilityOptions no_coercion = strict();
    no_coercion.coercion_allowed = false;
    struct Case {
        const char* name;
        TypeIdentifier writer;
        TypeIdentifier reader;
        AssignabilityOptions options;
        std::string expected;
    };
    // For strings, sequences and maps, a writer bound above the reader's fails, while a reader
    // bound 0 accepts a writer bound 10. Small and large forms of the same string or array compare
    // as equal, but a sequence against an array, or string8 against string16, fails as differing
    // kinds.
    const std::vector<Case> cases = {
        {"same primitive", prim(P::Int32), prim(P::Int32), strict(), "ok"},
        {"int16 widens to int32", prim(P::Int16), prim(P::Int32), strict(), "ok"},
        {"int16 to int32 without coercion", prim(P::Int16), prim(P::Int32), no_coercion,
         "primitive kinds differ (no coercion allowed)"},
        {"int32 never narrows", prim(P::Int32), prim(P::Int16), strict(),
         "primitive coercion not widening-safe"},
        {"float32 widens", prim(P::Float32), prim(P::Float64), strict(), "ok"},
        {"int32 to float64 is not widening-safe", prim(P::Int32), prim(P::Float64), strict(),
         "primitive coercion not widening-safe"},
        {"boolean to int8", prim(P::Boolean), prim(P::Int8), strict(),
         "primitive coercion not widening-safe"},
        {"primitive to string", prim(P::Char8), ti::String8Small{1}, strict(),
         "kinds do not match"},
        {"string bound 10 into 5", ti::String8Small{10}, ti::String8Small{5}, strict(),
         "writer string8 bound exceeds reader bound"},
        {"string bound 10 into unbounded", ti::String8Small{10}, ti::String8Small{0}, strict(),
         "ok"},
        {"string bounds ignored", ti::String8Small{10}, ti::String8Large{5}, AssignabilityOptions{},
         "ok"},
        {"wide string bound", ti::String16Large{300}, ti::String16Small{20}, strict(),
         "writer string16 bound exceeds reader bound"},
        {"string8 to string16", ti::String8Small{0}, ti::String16Small{0}, strict(),
         "kinds do not match"},
        {"sequence bound exceeded", seq(prim(P::Int32), 10), seq(prim(P::Int32), 5), strict(),
         "writer sequence bound exceeds reader bound"},
        {"sequence elements widen", seq(prim(P::Int16)), seq(prim(P::Int64)), strict(), "ok"},
        {"sequence to array", seq(prim(P::Int16)), arr({3}, prim(P::Int16)), strict(),
         "kinds do not match"},
        {"array dims transposed", arr({3, 4}, prim(P::Int8)), arr({4, 3}, prim(P::Int8)), strict(),
         "array bounds differ"},
        {"small and large array forms", ti::PlainArraySmall{{0xF3, 0}, {3, 4}, prim(P::Int8)},
         arr({3, 4}, prim(P::Int8)), strict(), "ok"},
        {"map bound exceeded", map_of(prim(P::Int32), prim(P::Int32), 9),
         map_of(prim(P::Int32), prim(P::Int32), 3), strict(),
         "writer map bound exceeds reader bound"},
        {"map keys compared first", map_of(prim(P::Int64), prim(P::Float64)),
         map_of(prim(P::Int32), prim(P::Float32)), strict(),
         "primitive coercion not widening-safe"},
        {"unknown minimal hashes", TypeIdentifier::minimal({{1}}), TypeIdentifier::minimal({{2}}),
         strict(), "writer alias resolution failed"},
        {"minimal against complete hash", TypeIdentifier::minimal({{1}}),
         TypeIdentifier::complete({{1}}), AssignabilityOptions{0}, "kinds do not match"},
        {"unknown hashes, no alias resolution", TypeIdentifier::minimal({{1}}),
         TypeIdentifier::minimal({{2}}), AssignabilityOptions{0},
         "unknown type objects for hash comparison"},
        {"unknown complete hashes, no alias resolution", TypeIdentifier::complete({{1}}),
         TypeIdentifier::complete({{2}}), AssignabilityOptions{0},
         "unknown complete type objects for hash comparison"},
        {"opaque forms", ti::Opaque{0x0E}, ti::Opaque{0x0F}, strict(), "kinds do not match"},
    };
    // The registry is empty, so every hash identifier names nothing. Under strict() an unknown
    // minimal pair fails at alias resolution, while AssignabilityOptions{0} makes the same pair
    // fail at hash comparison instead.
    const TypeRegistry empty;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verdict(is_assignable(c.writer, c.reader, empty, c.options)), c.expected);
    }
}

namespace {

// A registry of named structures, with helpers to add minimal and complete objects.
struct Types {
    TypeRegistry registry;
    // add and add_complete return the identifier the registry gives the stored object, and the
    // tests use it wherever that type is meant.
    TypeIdentifier add(MinimalTypeObject o) { return *registry.add(TypeObject(std::move(o))); }
    TypeIdentifier add_complete(CompleteTypeObject o) {
        return *registry.add(TypeObject(std::move(o)));
    }
};

// Builds a struct from extensibility flags and members. The base defaults to an empty identifier,
// which these tests use for structs without a base.
MinimalStructType st(std::uint16_t flags, std::vector<MinimalStructMember> members,
                     TypeIdentifier base = {}) {
    return {flags, std::move(base), std::move(members)};
}

}  // namespace

// Final structs must match member for member, appendable ones accept a writer with extra trailing
// members, and mutable ones match members by id, as the cases below show.
TEST(Assignability, StructureTable) {
    Types t;
    const auto abc =
        t.add(st(IS_FINAL, {member(0, prim(P::Int32), "a"), member(1, prim(P::Int32), "b"),
                            member(2, prim(P::Int32), "c")}));
    // abcd adds a fourth member d to abc.
    const auto abcd =
        t.add(st(IS_FINAL, {member(0, prim(P::Int32), "a"), member(1, prim(P::Int32), "b"),
                            member(2, prim(P::Int32), "c"), member(3, prim(P::Int32), "d")}));
    // abx equals abc except for the name hash of its third member.
    const auto abx =
        t.add(st(IS_FINAL, {member(0, prim(P::Int32), "a"), member(1, prim(P::Int32), "b"),
                            member(2, prim(P::Int32), "x")}));
    // As writer, app_abc's extra member c is accepted by app_ab. As reader, it makes app_ab fall
    // short by one member.
    const auto app_abc =
        t.add(st(IS_APPENDABLE, {member(0, prim(P::Int32), "a"), member(1, prim(P::Int32), "b"),
                                 member(2, prim(P::Int16), "c")}));
    const auto app_ab =
        t.add(st(IS_APPENDABLE, {member(0, prim(P::Int32), "a"), member(1, prim(P::Int32), "b")}));
    // app_ab_key differs from app_ab only in the IS_KEY flag on a, and that alone fails the match.
    const auto app_ab_key = t.add(st(
        IS_APPENDABLE, {member(0, prim(P::Int32), "a", IS_KEY), member(1, prim(P::Int32), "b")}));
    // The reader mut_opt has id 9 as Int32, which the writer's Int16 widens into, and an optional
    // id 7 the writer lacks, so the pair is ok. In mut_req id 7 is required and that fails; the
    // writer's id 5 has no reader counterpart and causes no failure.
    const auto mut_writer =
        t.add(st(IS_MUTABLE, {member(5, prim(P::Int32), "a"), member(9, prim(P::Int16), "b")}));
    const auto mut_opt = t.add(st(
        IS_MUTABLE, {member(9, prim(P::Int32), "b"), member(7, prim(P::Int32), "z", IS_OPTIONAL)}));
    const auto mut_req =
        t.add(st(IS_MUTABLE, {member(9, prim(P::Int32), "b"), member(7, prim(P::Int32), "z")}));
    // mut_renamed keeps id 9 under another name, which fails even though the ids match.
    const auto mut_renamed = t.add(st(IS_MUTABLE, {member(9, prim(P::Int32), "other")}));
    // Bases: the same members reached through different bases.
    const auto base_a = t.add(st(IS_FINAL, {member(0, prim(P::Int32), "a")}));
    // base_b declares a as Float64, so derived_a's inherited Int32 a cannot widen into
    // derived_b's, giving the "not widening-safe" failure below.
    const auto base_b = t.add(st(IS_FINAL, {member(0, prim(P::Float64), "a")}));
    const auto derived_a = t.add(st(IS_FINAL, {member(1, prim(P::Int32), "b")}, base_a));
    const auto derived_b = t.add(st(IS_FINAL, {member(1, prim(P::Int32), "b")}, base_b));
    // flat_ab declares a and b directly, matching derived_a's inherited a plus its own b.
    const auto flat_ab =
        t.add(st(IS_FINAL, {member(0, prim(P::Int32), "a"), member(1, prim(P::Int32), "b")}));
    // The base identifier {{7}} is never added to the registry.
    const auto unknown_base =
        t.add(st(IS_FINAL, {member(1, prim(P::Int32), "b")}, TypeIdentifier::minimal({{7}})));
    // The base is an enumeration type, added inline.
    const auto enum_base = t.add(st(IS_FINAL, {}, t.add(MinimalEnumeratedType{0, 32, {}})));

    struct Case {
        const char* name;
        TypeIdentifier writer;
        TypeIdentifier reader;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"final, same members", abc, abc, "ok"},
        {"final, member count", abc, abcd, "final struct member count mismatch"},
        {"final, member name", abc, abx, "final struct member name-hash differs"},
        {"final against appendable", abc, app_ab, "extensibility mismatch"},
        {"appendable, writer has more", app_abc, app_ab, "ok"},
        {"appendable, writer has fewer", app_ab, app_abc,
         "appendable: writer has fewer members than reader"},
        {"appendable, key differs", app_ab, app_ab_key, "member key flag differs"},
        {"mutable, optional reader member absent", mut_writer, mut_opt, "ok"},
        {"mutable, required reader member absent", mut_writer, mut_req,
         "mutable: reader member missing in writer"},
        {"mutable, same id other name", mut_writer, mut_renamed,
         "mutable: member name-hash differs despite id match"},
        {"bases with the same members", derived_a, derived_a, "ok"},
        {"bases with different members", derived_a, derived_b,
         "primitive coercion not widening-safe"},
        {"a base's members count as the derived type's", derived_a, flat_ab, "ok"},
        {"unknown base", unknown_base, derived_a, "unknown base type"},
        {"a base that is no structure", enum_base, abc, "base type is not a structure"},
        {"structure against enumeration", abc, t.add(MinimalEnumeratedType{0, 32, {}}),
         "type kinds do not match"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verdict(is_assignable(c.writer, c.reader, t.registry, strict())), c.expected);
    }
    // A member type that does not widen, found by id.
    const auto mut_writer64 = t.add(st(IS_MUTABLE, {member(9, prim(P::Int64), "b")}));
    // Writer id 9 is Int64 against the reader's Int32, so the member found by id would narrow.
    EXPECT_EQ(verdict(is_assignable(mut_writer64, mut_opt, t.registry, strict())),
              "primitive coercion not widening-safe");
    AssignabilityOptions names_ignored = strict();
    // With names ignored, abc and abx, which differ only in a name hash, are accepted.
    names_ignored.ignore_member_names = true;
    EXPECT_EQ(verdict(is_assignable(abc, abx, t.registry, names_ignored)), "ok");
}

// Every writer literal must appear in the reader, matched by name hash unless literals_by_value is
// set, and a bit bound of 32 against 8 fails.
TEST(Assignability, EnumerationTable) {
    Types t;
    // Each literal is a value, flags and a name hash; rgb holds R = 0, G = 1 and B = 2.
    const auto rgb = t.add(MinimalEnumeratedType{
        0, 32, {{0, 0, name_hash("R")}, {1, 0, name_hash("G")}, {2, 0, name_hash("B")}}});
    const auto rgbx = t.add(MinimalEnumeratedType{0,
                                                  32,
                                                  {{0, 0, name_hash("R")},
                                                   {1, 0, name_hash("G")},
                                                   {2, 0, name_hash("B")},
                                                   {3, 0, name_hash("X")}}});
    // renamed keeps value 2 but names it Blue, so only matching by value accepts it.
    const auto renamed = t.add(MinimalEnumeratedType{
        0, 32, {{0, 0, name_hash("R")}, {1, 0, name_hash("G")}, {2, 0, name_hash("Blue")}}});
    // narrow has bit bound 8 and only the literal R.
    const auto narrow = t.add(MinimalEnumeratedType{0, 8, {{0, 0, name_hash("R")}}});
    // With no literals at all, even matching by value finds nothing for the writer's R.
    const auto empty = t.add(MinimalEnumeratedType{0, 32, {}});
    struct Case {
        const char* name;
        TypeIdentifier writer;
        TypeIdentifier reader;
        bool by_value;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"reader has extra literals", rgb, rgbx, false, "ok"},
        {"writer literal unknown", rgbx, rgb, false, "enum writer literal unknown in reader"},
        {"same value, other name", rgb, renamed, false, "enum writer literal unknown in reader"},
        {"same value, other name, by value", rgb, renamed, true, "ok"},
        {"bit bound", rgb, narrow, false, "enum bit_bound mismatch"},
        {"reader without literals", rgb, empty, true, "enum writer literal unknown in reader"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AssignabilityOptions o = strict();
        // by_value switches literal matching from name hash to value, which turns the renamed case
        // into ok.
        o.literals_by_value = c.by_value;
        EXPECT_EQ(verdict(is_assignable(c.writer, c.reader, t.registry, o)), c.expected);
    }
}

TEST(Assignability, AliasesResolveWithinTheirLimit) {
    Types t;
    const auto target = t.add(MinimalStructType{IS_FINAL, {}, {member(0, prim(P::Int32), "a")}});
    TypeIdentifier chain = target;
    // Each pass wraps the previous identifier in a new alias, so after pass i the chain has i + 1
    // aliases. At i == 2, three aliases still resolve to target.
    for (int i = 0; i < 70; ++i) {
        chain = t.add(MinimalAliasType{0, 0, chain});
        if (i == 2) {
            EXPECT_EQ(verdict(is_assignable(chain, target, t.registry, strict())), "ok");
        }
    }
    // Seventy aliases exceed the resolution limit, and the failure names the side: writer here,
    // reader on the next check.
    EXPECT_EQ(verdict(is_assignable(chain, target, t.registry, strict())),
              "writer alias resolution failed");
    EXPECT_EQ(verdict(is_assignable(target, chain, t.registry, strict())),
              "reader alias resolution failed");
    // An alias of a primitive compares as the primitive.
    const auto count = t.add(MinimalAliasType{0, 0, prim(P::Int16)});
    // An alias of Int16 against Int32 succeeds because Int16 widens.
    EXPECT_EQ(verdict(is_assignable(count, prim(P::Int32), t.registry, strict())), "ok");
    // An alias naming itself.
    const TypeIdentifier self = TypeIdentifier::minimal({{0x5E}});
    // insert files the object under an identifier chosen here, which lets the alias refer to
    // itself.
    ASSERT_TRUE(t.registry.insert(self, TypeObject(MinimalTypeObject(MinimalAliasType{0, 0, self})))
                    .has_value());
    EXPECT_EQ(verdict(is_assignable(self, target, t.registry, strict())),
              "writer alias resolution failed");
    // resolve_alias_chain, given a limit of 64, reports the loop as AliasCycle.
    auto resolved = resolve_alias_chain(self, t.registry, 64);
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error().kind, RegistryError::Kind::AliasCycle);
}

TEST(Assignability, RecursiveTypesCompareInFiniteSteps) {
    // Two self-referencing lists, registered under names we vouch for (their hashes would need
    // strongly connected components), and two that refer to each other.
    Types t;
    const TypeIdentifier list_a = TypeIdentifier::minimal({{0xA1}});
    const TypeIdentifier list_b = TypeIdentifier::minimal({{0xB1}});
    const TypeIdentifier list_c = TypeIdentifier::minimal({{0xC1}});
    const TypeIdentifier ping = TypeIdentifier::minimal({{0xD1}});
    const TypeIdentifier pong = TypeIdentifier::minimal({{0xD2}});
    // Builds an appendable struct whose next member is a sequence of the given type, which is how
    // each list refers to itself or to its partner.
    auto node = [](TypeIdentifier next, P value) {
        return TypeObject(MinimalTypeObject(MinimalStructType{
            IS_APPENDABLE,
            {},
            {member(0, prim(value), "value"), member(1, seq(std::move(next)), "next")}}));
    };
    // list_a and list_b have the same shape under different identifiers, list_c differs only in
    // holding Float32, and ping and pong refer to each other.
    ASSERT_TRUE(t.registry.insert(list_a, node(list_a, P::Int32)).has_value());
    ASSERT_TRUE(t.registry.insert(list_b, node(list_b, P::Int32)).has_value());
    ASSERT_TRUE(t.registry.insert(list_c, node(list_c, P::Float32)).has_value());
    ASSERT_TRUE(t.registry.insert(ping, node(pong, P::Int32)).has_value());
    ASSERT_TRUE(t.registry.insert(pong, node(ping, P::Int32)).has_value());

    // list_a against list_b returns ok instead of recursing without end through next.
    EXPECT_EQ(verdict(is_assignable(list_a, list_b, t.registry, strict())), "ok");
    // A self-referencing list and a two-type cycle of the same shape are assignable.
    EXPECT_EQ(verdict(is_assignable(list_a, ping, t.registry, strict())), "ok");
    // Int32 and Float32 fail in both directions, since neither widens safely into the other.
    EXPECT_EQ(verdict(is_assignable(list_a, list_c, t.registry, strict())),
              "primitive coercion not widening-safe");
    EXPECT_EQ(verdict(is_assignable(list_c, list_a, t.registry, strict())),
              "primitive coercion not widening-safe");

    // A chain nested deeper than the cap is refused, not followed to the end of the stack.
    TypeIdentifier deep = list_a;
    for (std::size_t i = 0; i < MAX_ASSIGNABILITY_DEPTH + 5; ++i) {
        // Each pass wraps the previous type as the only member of a new final struct, giving
        // MAX_ASSIGNABILITY_DEPTH + 5 levels above list_a.
        deep = t.add(MinimalStructType{IS_FINAL, {}, {member(0, deep, "inner")}});
    }
    // The second chain bottoms at list_b, so it is built from different identifiers than the
    // first.
    TypeIdentifier deep_b = list_b;
    for (std::size_t i = 0; i < MAX_ASSIGNABILITY_DEPTH + 5; ++i) {
        deep_b = t.add(MinimalStructType{IS_FINAL, {}, {member(0, deep_b, "inner")}});
    }
    // The comparison stops at the depth cap with "type nesting too deep".
    EXPECT_EQ(verdict(is_assignable(deep, deep_b, t.registry, strict())), "type nesting too deep");
}

TEST(Assignability, CompleteHashesAreComparedThroughTheCompleteMap) {
    Types t;
    // Builds a final complete struct with the given type name and one member v of the given
    // primitive; the three below differ in name and member type.
    auto complete = [](const char* name, P type) {
        return CompleteStructType{IS_FINAL,
                                  {},
                                  {std::nullopt, std::nullopt, name},
                                  {{0, 0, prim(type), {"v", std::nullopt, std::nullopt}}}};
    };
    const auto c16 = t.add_complete(complete("m::A", P::Int16));
    const auto c32 = t.add_complete(complete("m::B", P::Int32));
    const auto c8 = t.add_complete(complete("m::C", P::Char8));
    // Complete-hash identifiers are compared through their complete objects: Int16 into Int32
    // widens, while Int32 into Int16 and Char8 into Int32 fail.
    EXPECT_EQ(verdict(is_assignable(c16, c32, t.registry, strict())), "ok");
    EXPECT_EQ(verdict(is_assignable(c32, c16, t.registry, strict())),
              "primitive coercion not widening-safe");
    EXPECT_EQ(verdict(is_assignable(c8, c32, t.registry, strict())),
              "primitive coercion not widening-safe");
    // The same hash bytes as minimal identifiers name nothing.
    const auto as_minimal = TypeIdentifier::minimal(std::get<ti::CompleteHash>(c16.form).hash);
    // Complete objects are not found through a minimal identifier, even with the same hash bytes.
    EXPECT_FALSE(t.registry.contains(as_minimal));
}

TEST(Assignability, TypeMatcherBuildsItsOptions) {
    TypeMatcher matcher;
    // prevent_type_widening forbids coercion, giving the no-coercion message instead of a
    // widening.
    matcher.prevent_type_widening = true;
    const TypeRegistry empty;
    EXPECT_EQ(verdict(matcher.match_types(prim(P::Int16), prim(P::Int32), empty)),
              "primitive kinds differ (no coercion allowed)");
    matcher.prevent_type_widening = false;
    EXPECT_EQ(verdict(matcher.match_types(prim(P::Int16), prim(P::Int32), empty)), "ok");
    // With unknown hashes and an empty registry, the matcher fails at alias resolution as strict()
    // does. An unknown reader alone fails on the reader side.
    EXPECT_EQ(verdict(matcher.match_types(TypeIdentifier::minimal({{1}}),
                                          TypeIdentifier::minimal({{2}}), empty)),
              "writer alias resolution failed");
    EXPECT_EQ(verdict(matcher.match_types(prim(P::Int16), TypeIdentifier::minimal({{2}}), empty)),
              "reader alias resolution failed");
    // Two default-constructed unions passed to check_minimal_types with the matcher's options
    // still yield "type kinds do not match".
    EXPECT_EQ(verdict(check_minimal_types(MinimalTypeObject(MinimalUnionType{}),
                                          MinimalTypeObject(MinimalUnionType{}), empty,
                                          matcher.options())),
              "type kinds do not match");
}
