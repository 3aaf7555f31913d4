/*
 * Checks the TypeLookup service against captured datagrams from a peer and against hand-built
 * values. Requests and replies are decoded from the captured datagrams, compared field by field
 * and encoded again to the same bytes, in both GUID layouts. The vendor bodies, which lack the
 * request and reply header, are round-tripped on their own and fed a table of malformed inputs. A
 * small registry built by `served()` then drives `answer_get_types` and
 * `answer_get_type_dependencies`, covering duplicates, unknown identifiers, reply limits and
 * paging by continuation point. Every reader and writer uses `XCDR2_MAX_ALIGN`, so the bytes
 * compared are laid out the same way.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support.hpp"
#include "xtypes/type_lookup.hpp"

using namespace halvora::xtypes;
using halvora::cdr::DecodeError;
using halvora::common::Bytes;
using halvora::common::ByteView;
using halvora::test_support::bytes_of;

namespace {

// Reads a whole fixture file as raw bytes. A file that cannot be opened is reported as a test
// failure, and an empty buffer is returned rather than aborting the test.
Bytes fixture(const std::string& name) {
    std::ifstream in(std::string(HALVORA_FIXTURES_DIR) + "/xtypes/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// In both captured datagrams the serialized body starts after the 4-byte encapsulation header at
// 0x38 (00 07: XCDR2 little-endian, delimited).
constexpr std::size_t BODY = 0x3c;

// Encodes a value that takes no GUID layout into a fresh XCDR2 buffer. An encode failure is
// flagged, and whatever bytes were written are still returned.
template <typename T>
Bytes encode(const T& value) {
    halvora::cdr::BufferWriter w(XCDR2_MAX_ALIGN);
    EXPECT_TRUE(value.encode_into(w).has_value());
    return w.bytes();
}

// Same as the overload above for message types whose writer GUID depends on the chosen layout.
template <typename T>
Bytes encode(const T& value, GuidLayout layout) {
    halvora::cdr::BufferWriter w(XCDR2_MAX_ALIGN);
    EXPECT_TRUE(value.encode_into(w, layout).has_value());
    return w.bytes();
}

// The complete identifier of the reading type that the captured request asks for. Later tests
// compare decoded identifiers against it.
const TypeIdentifier READING_COMPLETE = [] {
    EquivalenceHash h{
        {0x10, 0xd2, 0xbe, 0xed, 0xe2, 0xd7, 0x3c, 0xb6, 0xb7, 0xe5, 0x93, 0x70, 0x74, 0x1f}};
    return TypeIdentifier::complete(h);
}();

}  // namespace

// Decodes the captured getTypes request, checks every field, then requires our encoder to rebuild
// the same body and every truncation of it to fail.
TEST(TypeLookup, CycloneGetTypesRequestDecodesAndEncodesAgain) {
    const Bytes datagram = fixture("cyclone-typelookup-request-gettypes.bin");
    // BODY is 0x3c because the 4-byte encapsulation header sits at 0x38: 0x38 + 4 = 0x3c.
    const ByteView body(datagram.data() + BODY, datagram.size() - BODY);
    halvora::cdr::BufferReader r(body, XCDR2_MAX_ALIGN);
    auto req = TypeLookupRequest::decode_from(r, GuidLayout::LittleEndianWords);
    ASSERT_TRUE(req.has_value()) << req.error().message();
    EXPECT_EQ(req->kind, LookupKind::GetTypes);
    EXPECT_EQ(req->instance_name, default_instance_name());
    EXPECT_EQ(req->request_id.sequence_number, 1);
    // The requester's writer, in RTPS order: its prefix is the one in the datagram's header.
    EXPECT_EQ(Bytes(req->request_id.writer_guid.begin(), req->request_id.writer_guid.begin() + 12),
              Bytes(datagram.begin() + 8, datagram.begin() + 20));
    // The last four GUID bytes are the entity part, which the RTPS header does not carry, so they
    // are checked against fixed bytes.
    EXPECT_EQ(Bytes(req->request_id.writer_guid.begin() + 12, req->request_id.writer_guid.end()),
              bytes_of({0x00, 0x03, 0x00, 0xc3}));
    ASSERT_EQ(req->type_ids.size(), 1u);
    EXPECT_EQ(req->type_ids[0], READING_COMPLETE);
    // Our encoding is Cyclone's, up to the one padding byte the encapsulation options announce.
    EXPECT_EQ(r.remaining(), 1u);
    // The one trailing byte left unread is excluded, so the encoded request must equal the body
    // minus that byte.
    EXPECT_EQ(encode(*req, GuidLayout::LittleEndianWords), Bytes(body.begin(), body.end() - 1));
    // In the standard octet order each GUID word is reversed.
    const Bytes octets = encode(*req, GuidLayout::Octets);
    // Bytes 8 to 12 of the datagram are the start of the RTPS header's GUID prefix, which follows
    // the 4-byte protocol tag and the 2-byte version and vendor fields. The Octets encoding must
    // begin with exactly those bytes.
    EXPECT_EQ(Bytes(octets.begin(), octets.begin() + 4),
              Bytes(datagram.begin() + 8, datagram.begin() + 12));

    // The stop at n + 1 < size skips the prefix that lacks only the padding byte, because that
    // prefix is the whole request and decodes. Every shorter prefix must be refused.
    for (std::size_t n = 0; n + 1 < body.size(); ++n) {
        halvora::cdr::BufferReader cut(body.first(n), XCDR2_MAX_ALIGN);
        EXPECT_FALSE(TypeLookupRequest::decode_from(cut, GuidLayout::LittleEndianWords).has_value())
            << n;
    }
}

// A reply body does not say which operation it answers, so the decoder is told the kind of the
// pending request. The same bytes are accepted as getTypes and refused as getTypeDependencies.
TEST(TypeLookup, CycloneGetTypesReplyIsReadByTheKindOfThePendingRequest) {
    const Bytes datagram = fixture("cyclone-typelookup-reply-gettypes.bin");
    const ByteView body(datagram.data() + BODY, datagram.size() - BODY);
    halvora::cdr::BufferReader r(body, XCDR2_MAX_ALIGN);
    auto reply =
        TypeLookupReply::decode_from(r, LookupKind::GetTypes, GuidLayout::LittleEndianWords);
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(reply->return_code, 0);
    EXPECT_EQ(r.remaining(), 0u);
    ASSERT_EQ(reply->types.size(), 1u);
    EXPECT_EQ(reply->types[0].type_identifier, READING_COMPLETE);
    // The object is the one it is named by: a registry takes it.
    TypeRegistry registry;
    // The registry accepts the identifier and object pair, which shows that the identifier in the
    // reply matches the object it carries.
    EXPECT_TRUE(registry.add_pair(reply->types[0]).has_value());
    EXPECT_EQ(std::get<CompleteTypeObject>(reply->types[0].type_object.form).type_name(),
              "plant::Reading");
    EXPECT_EQ(encode(*reply, GuidLayout::LittleEndianWords), Bytes(body.begin(), body.end()));

    // Read as the answer to a getTypeDependencies request, it is refused, naming the operation.
    halvora::cdr::BufferReader again(body, XCDR2_MAX_ALIGN);
    auto wrong = TypeLookupReply::decode_from(again, LookupKind::GetTypeDependencies,
                                              GuidLayout::LittleEndianWords);
    ASSERT_FALSE(wrong.has_value());
    // The error reports the operation hash id found in the body, so a mismatch can be told apart
    // from damaged bytes.
    EXPECT_EQ(wrong.error(), DecodeError::invalid_value(TYPELOOKUP_GETTYPES_HASHID));

    // Unlike the request, this body has no padding byte, so every proper prefix, down to the empty
    // one, must fail.
    for (std::size_t n = 0; n < body.size(); ++n) {
        halvora::cdr::BufferReader cut(body.first(n), XCDR2_MAX_ALIGN);
        EXPECT_FALSE(
            TypeLookupReply::decode_from(cut, LookupKind::GetTypes, GuidLayout::LittleEndianWords)
                .has_value())
            << n;
    }
}

TEST(TypeLookup, StandardDependenciesRequestAndReplyRoundTrip) {
    TypeLookupRequest req;
    // The sequence number (1 << 32) + 5 = 4294967301 sets both the high and the low 32-bit halves,
    // so a decoder that kept only one half would fail the comparison.
    req.request_id = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 3, 0, 0xc3},
                      (std::int64_t{1} << 32) + 5};
    req.instance_name = default_instance_name();
    req.kind = LookupKind::GetTypeDependencies;
    req.type_ids = {READING_COMPLETE, TypeIdentifier::minimal({{3}})};
    // A three-byte continuation point shows that a short one survives the round trip unchanged.
    req.continuation_point = {{1, 2, 3}};
    // The request must round-trip under each layout. Encoding and decoding use the same layout, so
    // any reordering of GUID words cancels out.
    for (GuidLayout layout : {GuidLayout::Octets, GuidLayout::LittleEndianWords}) {
        const Bytes bytes = encode(req, layout);
        halvora::cdr::BufferReader r(bytes, XCDR2_MAX_ALIGN);
        auto back = TypeLookupRequest::decode_from(r, layout);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, req);
    }
    TypeLookupReply reply;
    reply.related_request_id = req.request_id;
    reply.kind = LookupKind::GetTypeDependencies;
    // The second field of each entry is the serialized size of that type's object. 217 and 40 are
    // arbitrary values that must survive the round trip.
    reply.dependent_typeids = {{READING_COMPLETE, 217}, {TypeIdentifier::minimal({{4}}), 40}};
    reply.continuation_point = {{8, 0, 0, 0, 0, 0, 0, 0}};
    const Bytes bytes = encode(reply, GuidLayout::Octets);
    halvora::cdr::BufferReader r(bytes, XCDR2_MAX_ALIGN);
    auto back =
        TypeLookupReply::decode_from(r, LookupKind::GetTypeDependencies, GuidLayout::Octets);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, reply);
    // A failed call carries its return code and nothing else.
    reply.return_code = 1;
    // Payload fields are emptied to match a failed reply. After decoding, only the return code is
    // checked.
    reply.dependent_typeids.clear();
    reply.continuation_point = {};
    const Bytes failed = encode(reply, GuidLayout::Octets);
    halvora::cdr::BufferReader rf(failed, XCDR2_MAX_ALIGN);
    auto failed_back =
        TypeLookupReply::decode_from(rf, LookupKind::GetTypeDependencies, GuidLayout::Octets);
    ASSERT_TRUE(failed_back.has_value());
    EXPECT_EQ(failed_back->return_code, 1);
}

// Vendor bodies are the operation payloads alone. A reply body is read through
// `decode_vendor_reply`, whose variant alternative is chosen by the lookup kind passed in.
TEST(TypeLookup, VendorBodiesRoundTripAndAreReadByRequestKind) {
    const GetTypesRequest types_req{
        {READING_COMPLETE, TypeIdentifier::primitive(PrimitiveKind::Int32)}};
    const GetTypeDependenciesRequest deps_req{{READING_COMPLETE}, {{1, 2}}};
    const GetTypesReply types_reply{{TypeObject(MinimalTypeObject(
        MinimalAliasType{0, 0, TypeIdentifier::primitive(PrimitiveKind::Int8)}))}};
    const GetTypeDependenciesReply deps_reply{{{READING_COMPLETE, 7}}, {}};
    {
        const Bytes b = encode(types_req);
        halvora::cdr::BufferReader r(b, XCDR2_MAX_ALIGN);
        EXPECT_EQ(*GetTypesRequest::decode_from(r), types_req);
    }
    {
        const Bytes b = encode(deps_req);
        halvora::cdr::BufferReader r(b, XCDR2_MAX_ALIGN);
        EXPECT_EQ(*GetTypeDependenciesRequest::decode_from(r), deps_req);
    }
    {
        const Bytes b = encode(types_reply);
        halvora::cdr::BufferReader r(b, XCDR2_MAX_ALIGN);
        auto v = decode_vendor_reply(LookupKind::GetTypes, r);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(std::get<GetTypesReply>(*v), types_reply);
    }
    {
        const Bytes b = encode(deps_reply);
        // The trailing four zero bytes are the length of the empty continuation point sequence,
        // which is still written.
        EXPECT_EQ(Bytes(b.end() - 4, b.end()), bytes_of({0, 0, 0, 0}));  // empty continuation point
        halvora::cdr::BufferReader r(b, XCDR2_MAX_ALIGN);
        auto v = decode_vendor_reply(LookupKind::GetTypeDependencies, r);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(std::get<GetTypeDependenciesReply>(*v), deps_reply);
    }
}

// Each case feeds malformed bytes to one body decoder and requires one exact error, so a change in
// how or where a decoder fails shows up here.
TEST(TypeLookup, VendorBodyDecodingErrors) {
    struct Case {
        const char* name;
        Bytes bytes;
        // Selects the decoder to use. Any value other than 0, 1 or 2 falls to the `default` branch
        // of the switch, which reads GetTypesReply.
        int body;  // 0 GetTypesRequest, 1 GetTypeDependenciesRequest, 2 GetTypeDependenciesReply, 3
                   // GetTypesReply
        DecodeError expected;
    };
    const std::vector<Case> cases = {
        {"a million identifiers announced in a few bytes",
         bytes_of({0x40, 0x42, 0x0f, 0x00, 0x04, 0x04}), 0, DecodeError::invalid_string(0, "eof")},
        {"count cut short", bytes_of({1, 0}), 0, DecodeError::unexpected_eof(4, 0)},
        {"second identifier cut", bytes_of({2, 0, 0, 0, 0x04, 0xF1, 1, 2}), 1,
         DecodeError::invalid_string(0, "type_id")},
        {"entry without its size", bytes_of({1, 0, 0, 0, 0x04}), 2,
         DecodeError::invalid_string(0, "ti_size")},
        {"continuation point of 33 bytes", bytes_of({0, 0, 0, 0, 33, 0, 0, 0}), 1,
         DecodeError::invalid_value(33)},
        {"continuation point longer than what remains", bytes_of({0, 0, 0, 0, 5, 0, 0, 0, 1}), 2,
         DecodeError::unexpected_eof(5, 8)},
        {"object of equivalence kind 0xF3", bytes_of({1, 0, 0, 0, 0xF3, 0x51}), 3,
         DecodeError::invalid_value(0xF3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        halvora::cdr::BufferReader r(c.bytes, XCDR2_MAX_ALIGN);
        // Default-constructed so that each branch of the switch can assign the error it gets.
        DecodeError got;
        switch (c.body) {
            case 0:
                got = GetTypesRequest::decode_from(r).error();
                break;
            case 1:
                got = GetTypeDependenciesRequest::decode_from(r).error();
                break;
            case 2:
                got = GetTypeDependenciesReply::decode_from(r).error();
                break;
            default:
                got = GetTypesReply::decode_from(r).error();
                break;
        }
        EXPECT_EQ(got, c.expected) << got.message();
    }
    // Empty requests decode; a long continuation point is written as its first 32 bytes.
    const Bytes empty = bytes_of({0, 0, 0, 0});
    halvora::cdr::BufferReader r(empty, XCDR2_MAX_ALIGN);
    EXPECT_TRUE(GetTypesRequest::decode_from(r)->type_ids.empty());
    // 40 bytes are cut to 32, so the encoding is a 4-byte length plus 32 bytes, 36 in all, and its
    // first byte holds the length 32.
    const Bytes long_cp = encode(ContinuationPoint{Bytes(40, 0xAB)});
    EXPECT_EQ(long_cp.size(), 36u);
    EXPECT_EQ(long_cp[0], 32);
}

namespace {

// A registry with a top struct depending on five structs, two of which are shared with a second
// top struct; each known as complete objects with derived minimal ones.
struct Served {
    TypeRegistry registry;
    TypeIdentifier top_a;
    TypeIdentifier top_b;
    std::vector<TypeIdentifier> leaves;
};

// Each leaf is a final struct with one Int32 member and a distinct name, so all five hash
// differently.
Served served() {
    Served s;
    auto leaf = [&](int i) {
        CompleteStructType t{IS_FINAL,
                             {},
                             {std::nullopt, std::nullopt, "m::Leaf" + std::to_string(i)},
                             {{0,
                               0,
                               TypeIdentifier::primitive(PrimitiveKind::Int32),
                               {"v", std::nullopt, std::nullopt}}}};
        return *s.registry.add(TypeObject(CompleteTypeObject(t)));
    };
    for (int i = 0; i < 5; ++i)
        s.leaves.push_back(leaf(i));
    // Builds a top struct whose members reference the given identifiers. It registers the complete
    // object, then derives and registers its minimal form, and returns the identifier that `add`
    // gave the complete object.
    auto top = [&](const char* name, std::vector<TypeIdentifier> members) {
        CompleteStructType t{IS_FINAL, {}, {std::nullopt, std::nullopt, name}, {}};
        std::uint32_t id = 0;
        for (auto& m : members)
            t.member_seq.push_back(
                {id++, 0, m, {"m" + std::to_string(id), std::nullopt, std::nullopt}});
        auto minimal = s.registry.add(TypeObject(CompleteTypeObject(t)));
        EXPECT_TRUE(s.registry.add_complete_with_minimal(t).has_value());
        return *minimal;
    };
    s.top_a = top("m::A", s.leaves);
    // top_b reuses leaves 0 and 1, so merging the dependencies of both tops must list those two
    // only once.
    s.top_b = top("m::B", {s.leaves[0], s.leaves[1]});
    return s;
}

}  // namespace

// The six queried identifiers trace as follows: top_a and minimal_a are answered, the repeated
// top_a is skipped, and unknown, wrong_kind and the primitive Int8 are reported missing. That
// gives 2 types and 3 missing.
TEST(TypeLookupServer, GetTypesAnswersEachKnownTypeOnceFromItsOwnMap) {
    Served s = served();
    const auto minimal_a = *s.registry.minimal_of(s.top_a);
    const TypeIdentifier unknown = TypeIdentifier::minimal({{0xEE}});
    // The complete hash bytes under the minimal kind name nothing.
    const TypeIdentifier wrong_kind =
        TypeIdentifier::minimal(std::get<ti::CompleteHash>(s.top_a.form).hash);
    auto answer = answer_get_types(s.registry, {s.top_a, minimal_a, unknown, s.top_a, wrong_kind,
                                                TypeIdentifier::primitive(PrimitiveKind::Int8)});
    ASSERT_EQ(answer.types.size(), 2u);
    EXPECT_EQ(answer.types[0].type_identifier, s.top_a);
    EXPECT_FALSE(answer.types[0].type_object.is_minimal());
    EXPECT_EQ(answer.types[1].type_identifier, minimal_a);
    EXPECT_TRUE(answer.types[1].type_object.is_minimal());
    ASSERT_EQ(answer.complete_to_minimal.size(), 1u);
    // top_a is the only complete type answered, so exactly one pair links it to its minimal
    // identifier.
    EXPECT_EQ(answer.complete_to_minimal[0].type_identifier2, minimal_a);
    EXPECT_EQ(answer.missing.size(), 3u);

    // Limits cut the reply; what is cut is reported missing, but the first object always goes.
    ReplyLimits one{1, 1, 100};
    // Three types are asked for under a limit that lets one object through. The other two land in
    // `missing`.
    auto limited = answer_get_types(s.registry, {s.top_a, minimal_a, s.top_b}, one);
    EXPECT_EQ(limited.types.size(), 1u);
    EXPECT_EQ(limited.missing.size(), 2u);
}

TEST(TypeLookupServer, DependenciesAreMergedLabelledByKindAndPaged) {
    Served s = served();
    ReplyLimits page2;
    page2.page_size = 2;
    std::vector<std::size_t> sizes;
    ContinuationPoint cp;
    std::vector<TypeIdentifierWithSize> all;
    // Three pages of size 2 are fetched, each passing back the continuation point of the previous
    // answer. Five dependencies give pages of 2, 2 and 1, and the last page ends with an empty
    // continuation point.
    for (int round = 0; round < 3; ++round) {
        auto answer = answer_get_type_dependencies(s.registry, {s.top_a, s.top_b}, cp, page2);
        sizes.push_back(answer.dependent_typeids.size());
        all.insert(all.end(), answer.dependent_typeids.begin(), answer.dependent_typeids.end());
        cp = answer.continuation_point;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
    EXPECT_TRUE(cp.bytes.empty());
    // Five shared dependencies, each once, complete ones labelled complete, with their sizes.
    ASSERT_EQ(all.size(), 5u);
    for (const auto& dep : all) {
        EXPECT_TRUE(std::holds_alternative<ti::CompleteHash>(dep.type_id.form));
        // Each entry's size must equal the serialized size the registry computes for that type.
        EXPECT_EQ(dep.typeobject_serialized_size, *s.registry.serialized_size(dep.type_id));
        // Each dependency is one of the five leaves and occurs once in the leaf list.
        EXPECT_EQ(std::count(s.leaves.begin(), s.leaves.end(), dep.type_id), 1);
    }
    // A short continuation point starts over; an offset past the end, even one that would wrap
    // when the page is added, gives an empty answer.
    EXPECT_EQ(answer_get_type_dependencies(s.registry, {s.top_a}, {{1, 2, 3}}, page2)
                  .dependent_typeids.size(),
              2u);
    // The first continuation point holds 5 in its low byte, which already equals top_a's five
    // dependencies, so nothing is left. The all-0xFF offset would overflow when the page size is
    // added.
    for (const Bytes& far : {Bytes{5, 0, 0, 0, 0, 0, 0, 0}, Bytes(8, 0xFF)}) {
        auto answer = answer_get_type_dependencies(s.registry, {s.top_a}, {far}, page2);
        EXPECT_TRUE(answer.dependent_typeids.empty());
        EXPECT_TRUE(answer.continuation_point.bytes.empty());
    }
}
