/*
 * Encodes and decodes the type lookup bodies in two forms, and computes a server's answers from a
 * TypeRegistry. The compact bodies are plain sequences with no operation selector. A request's
 * kind is therefore told from the bytes left after its identifiers, and a reply is read with the
 * kind of the pending request. The standard form puts a sample identity ahead of a delimited union
 * on the operation hash, whose MUTABLE members are written and walked by the helpers here under
 * hashed names. The two answer functions fill replies within ReplyLimits, and dependency answers
 * are paged by an offset kept in the continuation point.
 */
#include "xtypes/type_lookup.hpp"

#include <algorithm>
#include <set>

#include "xtypes/codec_internal.hpp"

namespace halvora::xtypes {

using detail::appendable;
using detail::EncodeResult;
using detail::read_plain_seq;
using detail::write_plain_seq;

namespace {

// Member ids of the MUTABLE in/out structures: each member carries @hashid, so its id is the
// hash of its name.
std::uint32_t member_id(std::string_view name) {
    // Encoder and decoder match members only because both pass the same name strings through this
    // one hash.
    return hashed_member_id(name);
}

void write_guid(BufferWriter& w, const std::array<std::uint8_t, 16>& guid, GuidLayout layout) {
    // Octets copies the GUID unchanged; the other layout reverses each group of four, so bytes 00
    // 01 02 03 go out as 03 02 01 00.
    if (layout == GuidLayout::Octets) {
        w.write_bytes(guid);
        return;
    }
    for (std::size_t i = 0; i < 16; i += 4) {
        const std::uint8_t group[4] = {guid[i + 3], guid[i + 2], guid[i + 1], guid[i]};
        w.write_bytes(group);
    }
}

Result<std::array<std::uint8_t, 16>, DecodeError> read_guid(BufferReader& r, GuidLayout layout) {
    XT_LET(raw, r.read_bytes(16));
    std::array<std::uint8_t, 16> guid{};
    for (std::size_t i = 0; i < 16; ++i) {
        // Reversing a group of four is its own inverse, so this undoes write_guid: for i = 5, (5 &
        // ~3) + 3 - (5 & 1) gives 4 + 3 - 1 = 6, the byte written there.
        guid[i] = layout == GuidLayout::Octets ? raw[i] : raw[(i & ~std::size_t{3}) + 3 - (i & 3)];
    }
    return guid;
}

// SampleIdentity (FINAL): the GUID, then the sequence number as high (signed) and low words.
void write_identity(BufferWriter& w, const SampleIdentity& id, GuidLayout layout) {
    write_guid(w, id.writer_guid, layout);
    // Shifting the unsigned copy keeps a negative sequence number well defined; 0x0000000100000002
    // goes out as high 1 and low 2.
    const auto sn = static_cast<std::uint64_t>(id.sequence_number);
    w.write_i32(static_cast<std::int32_t>(static_cast<std::uint32_t>(sn >> 32)));
    w.write_u32(static_cast<std::uint32_t>(sn));
}

Result<SampleIdentity, DecodeError> read_identity(BufferReader& r, GuidLayout layout) {
    XT_LET(guid, read_guid(r, layout));
    XT_LET(high, r.read_i32());
    XT_LET(low, r.read_u32());
    // The high word is made unsigned before widening so its sign cannot smear over the low half;
    // high -1 and low 5 give 0xFFFFFFFF00000005, a negative int64 again.
    const std::uint64_t sn = (std::uint64_t{static_cast<std::uint32_t>(high)} << 32) | low;
    return SampleIdentity{guid, static_cast<std::int64_t>(sn)};
}

std::uint32_t discriminator_of(LookupKind kind) {
    // Any kind other than GetTypes maps to the dependencies hash, since the enum has only these
    // two values.
    return kind == LookupKind::GetTypes ? TYPELOOKUP_GETTYPES_HASHID
                                        : TYPELOOKUP_GETDEPENDENCIES_HASHID;
}

Result<LookupKind, DecodeError> kind_of(std::uint32_t discriminator) {
    if (discriminator == TYPELOOKUP_GETTYPES_HASHID) return LookupKind::GetTypes;
    if (discriminator == TYPELOOKUP_GETDEPENDENCIES_HASHID) return LookupKind::GetTypeDependencies;
    // An unknown operation fails the whole decode and carries the discriminator that was read.
    return unexpected(DecodeError::invalid_value(discriminator));
}

// A member that is a sequence with a DHEADER: the DHEADER doubles as the length word.
template <typename F>
EncodeResult write_seq_member(BufferWriter& w, std::string_view name, F&& body) {
    return detail::write_member(w, member_id(name), false, detail::LC_NEXTINT_IS_DHEADER,
                                std::forward<F>(body));
}

EncodeResult write_continuation_member(BufferWriter& w, const ContinuationPoint& cp) {
    // LC_NEXTINT rather than the DHEADER code: a continuation point is an octet sequence that
    // starts with its plain 32-bit count.
    return detail::write_member(w, member_id("continuation_point"), false, detail::LC_NEXTINT,
                                [&](BufferWriter& b) { return cp.encode_into(b); });
}

// Runs `on_member(id, body reader)` for each member of a MUTABLE body.
template <typename F>
Result<void, DecodeError> for_each_member(BufferReader& r, F&& on_member) {
    return cdr::decode_appendable(r, [&](BufferReader& body) -> Result<void, DecodeError> {
        // Members are read until the delimited body is used up; on_member sees every id, and the
        // callers ignore ids they do not know, so extra members are skipped by their length.
        while (body.remaining() > 0) {
            XT_LET(member, detail::read_member(body));
            XT_TRY(on_member(member.member_id, member.body));
        }
        return {};
    });
}

DecodeError replaced(std::string_view reason) {
    // Every replaced error carries offset 0 and a fixed reason, so it tells which body failed but
    // not where in it.
    return DecodeError::invalid_string(0, reason);
}

std::uint64_t offset_of(const ContinuationPoint& cp) {
    // Fewer than 8 bytes, including the empty point of a first request, means start at offset 0;
    // bytes after the eighth are ignored.
    if (cp.bytes.size() < 8) return 0;
    std::uint64_t v = 0;
    // Little-endian: bytes 05 01 00 00 00 00 00 00 give 0x105, that is 261.
    for (std::size_t i = 0; i < 8; ++i)
        v |= std::uint64_t{cp.bytes[i]} << (8 * i);
    return v;
}

ContinuationPoint continuation_at(std::uint64_t offset) {
    ContinuationPoint cp;
    // Always exactly 8 bytes, well within MAX_CONTINUATION_POINT; offset 100 becomes 64 00 00 00
    // 00 00 00 00.
    for (std::size_t i = 0; i < 8; ++i)
        cp.bytes.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
    return cp;
}

using HashKey = std::pair<std::uint8_t, EquivalenceHash>;

std::optional<HashKey> key_of(const TypeIdentifier& id) {
    // Only hash identifiers get a key. The kind octet keeps a minimal and a complete hash apart
    // even when their hash bytes match, so dedup and ordering treat them as distinct.
    if (const auto* m = std::get_if<ti::MinimalHash>(&id.form)) return HashKey{EK_MINIMAL, m->hash};
    if (const auto* c = std::get_if<ti::CompleteHash>(&id.form))
        return HashKey{EK_COMPLETE, c->hash};
    return std::nullopt;
}

}  // namespace

// ---- ContinuationPoint --------------------------------------------------------------------------

Result<void, EncodeError> ContinuationPoint::encode_into(BufferWriter& w) const {
    // Bytes past the limit are dropped so that the written length is never one decode_from would
    // reject.
    const std::size_t n = std::min(bytes.size(), MAX_CONTINUATION_POINT);
    w.write_u32(static_cast<std::uint32_t>(n));
    w.write_bytes(ByteView(bytes.data(), n));
    return {};
}

Result<ContinuationPoint, DecodeError> ContinuationPoint::decode_from(BufferReader& r) {
    XT_LET(length, r.read_u32());
    // The length is checked before any bytes are read, so a large length fails as InvalidValue and
    // not as a large read.
    if (length > MAX_CONTINUATION_POINT) return unexpected(DecodeError::invalid_value(length));
    XT_LET(raw, r.read_bytes(length));
    return ContinuationPoint{Bytes(raw.begin(), raw.end())};
}

// ---- Our vendor's bodies ------------------------------------------------------------------------

Result<void, EncodeError> GetTypesRequest::encode_into(BufferWriter& w) const {
    // A plain count and elements with no DHEADER, unlike the standard form's
    // encode_identifier_seq.
    return write_plain_seq(
        w, type_ids, [](BufferWriter& b, const TypeIdentifier& t) { return t.encode_into(b); });
}

Result<GetTypesRequest, DecodeError> GetTypesRequest::decode_from(BufferReader& r) {
    XT_LET(ids,
           read_plain_seq<TypeIdentifier>(
               r, [](BufferReader& b) -> Result<TypeIdentifier, DecodeError> {
                   auto id = TypeIdentifier::decode(b);
                   // The identifier's own error is collapsed to one of two reasons, keeping only
                   // whether input ran out.
                   if (!id) {
                       return unexpected(replaced(
                           id.error().kind == DecodeError::Kind::UnexpectedEof ? "eof" : "decode"));
                   }
                   return id;
               }));
    return GetTypesRequest{std::move(ids)};
}

Result<void, EncodeError> GetTypesReply::encode_into(BufferWriter& w) const {
    return write_plain_seq(w, types,
                           [](BufferWriter& b, const TypeObject& t) { return t.encode_body(b); });
}

Result<GetTypesReply, DecodeError> GetTypesReply::decode_from(BufferReader& r) {
    XT_LET(types, read_plain_seq<TypeObject>(r, TypeObject::decode_body));
    return GetTypesReply{std::move(types)};
}

Result<void, EncodeError> GetTypeDependenciesRequest::encode_into(BufferWriter& w) const {
    XT_TRY(write_plain_seq(
        w, type_ids, [](BufferWriter& b, const TypeIdentifier& t) { return t.encode_into(b); }));
    // The continuation point follows the identifiers; its 4-byte length is what
    // decode_vendor_request relies on to tell this body from a GetTypes one.
    return continuation_point.encode_into(w);
}

Result<GetTypeDependenciesRequest, DecodeError> GetTypeDependenciesRequest::decode_from(
    BufferReader& r) {
    XT_LET(ids, read_plain_seq<TypeIdentifier>(
                    r, [](BufferReader& b) -> Result<TypeIdentifier, DecodeError> {
                        auto id = TypeIdentifier::decode(b);
                        if (!id) return unexpected(replaced("type_id"));
                        return id;
                    }));
    XT_LET(cp, ContinuationPoint::decode_from(r));
    return GetTypeDependenciesRequest{std::move(ids), std::move(cp)};
}

Result<void, EncodeError> GetTypeDependenciesReply::encode_into(BufferWriter& w) const {
    XT_TRY(write_plain_seq(w, dependent_typeids,
                           [](BufferWriter& b, const TypeIdentifierWithSize& t) -> EncodeResult {
                               XT_TRY(t.type_id.encode_into(b));
                               // The size follows each identifier directly, with no per-entry
                               // header.
                               b.write_u32(t.typeobject_serialized_size);
                               return {};
                           }));
    return continuation_point.encode_into(w);
}

Result<GetTypeDependenciesReply, DecodeError> GetTypeDependenciesReply::decode_from(
    BufferReader& r) {
    XT_LET(entries, read_plain_seq<TypeIdentifierWithSize>(
                        r, [](BufferReader& b) -> Result<TypeIdentifierWithSize, DecodeError> {
                            auto id = TypeIdentifier::decode(b);
                            if (!id) return unexpected(replaced("ti_size"));
                            auto size = b.read_u32();
                            // A bad identifier and a missing size give the same reason, so the
                            // caller cannot tell them apart.
                            if (!size) return unexpected(replaced("ti_size"));
                            return TypeIdentifierWithSize{std::move(*id), *size};
                        }));
    XT_LET(cp, ContinuationPoint::decode_from(r));
    return GetTypeDependenciesReply{std::move(entries), std::move(cp)};
}

Result<VendorReply, DecodeError> decode_vendor_reply(LookupKind kind, BufferReader& r) {
    if (kind == LookupKind::GetTypes) {
        // The kind comes from the caller because the two reply bodies cannot be told apart from
        // their bytes.
        XT_LET(reply, GetTypesReply::decode_from(r));
        return VendorReply{std::move(reply)};
    }
    XT_LET(reply, GetTypeDependenciesReply::decode_from(r));
    return VendorReply{std::move(reply)};
}

Result<VendorRequest, DecodeError> decode_vendor_request(BufferReader& r) {
    // Both request bodies start with the same identifier sequence, so it is read from a copy
    // first. If fewer than 4 bytes follow, which can only be padding, the body is GetTypes and r
    // takes the copy's position. Otherwise the body is decoded again from the start as
    // GetTypeDependencies. For example, 2 bytes left means GetTypes, while 4 bytes of a zero
    // continuation length mean dependencies.
    BufferReader probe = r;
    XT_LET(types, GetTypesRequest::decode_from(probe));
    if (probe.remaining() < 4) {
        r = probe;
        return VendorRequest{std::move(types)};
    }
    XT_LET(deps, GetTypeDependenciesRequest::decode_from(r));
    return VendorRequest{std::move(deps)};
}

LookupKind lookup_kind_of(const VendorRequest& request) {
    return std::holds_alternative<GetTypesRequest>(request) ? LookupKind::GetTypes
                                                            : LookupKind::GetTypeDependencies;
}

Result<void, EncodeError> VendorReplyMessage::encode_into(BufferWriter& w) const {
    // The identity is always written in octet order, whatever the peer, and
    // decode_vendor_reply_identity reads it back the same way.
    related_request_id.encode_into(w, GuidLayout::Octets);
    return std::visit([&](const auto& b) { return b.encode_into(w); }, body);
}

Result<SampleIdentity, DecodeError> decode_vendor_reply_identity(BufferReader& r) {
    return SampleIdentity::decode_from(r, GuidLayout::Octets);
}

// ---- The standard RPC form ----------------------------------------------------------------------

void SampleIdentity::encode_into(BufferWriter& w, GuidLayout layout) const {
    write_identity(w, *this, layout);
}

Result<SampleIdentity, DecodeError> SampleIdentity::decode_from(BufferReader& r,
                                                                GuidLayout layout) {
    return read_identity(r, layout);
}

std::string default_instance_name() {
    // "dds.builtin.TOS." is 16 characters, so the name is 48 characters long.
    return "dds.builtin.TOS." + std::string(32, '0');
}

Result<void, EncodeError> TypeLookupRequest::encode_into(BufferWriter& w, GuidLayout layout) const {
    // The identity and instance name sit in a request header, outside the delimited call union.
    write_identity(w, request_id, layout);
    XT_TRY(w.write_string(instance_name));
    // TypeLookup_Call: a delimited union on the operation's hash id.
    return appendable(w, [&](BufferWriter& call) -> EncodeResult {
        call.write_u32(discriminator_of(kind));
        return appendable(call, [&](BufferWriter& in) -> EncodeResult {
            XT_TRY(write_seq_member(in, "type_ids", [&](BufferWriter& b) {
                return encode_identifier_seq(b, type_ids);
            }));
            // Only the dependencies in-structure has a continuation member; GetTypes sends
            // type_ids alone.
            if (kind == LookupKind::GetTypeDependencies)
                return write_continuation_member(in, continuation_point);
            return {};
        });
    });
}

Result<TypeLookupRequest, DecodeError> TypeLookupRequest::decode_from(BufferReader& r,
                                                                      GuidLayout layout) {
    // Fields whose members are absent stay at their defaults: empty identifiers and an empty
    // continuation point.
    TypeLookupRequest req;
    XT_LET(id, read_identity(r, layout));
    XT_LET(name, r.read_string());
    req.request_id = id;
    req.instance_name = std::move(name);
    XT_TRY(cdr::decode_appendable(r, [&](BufferReader& call) -> Result<void, DecodeError> {
        XT_LET(disc, call.read_u32());
        XT_LET(kind, kind_of(disc));
        req.kind = kind;
        const std::uint32_t ids_member = member_id("type_ids");
        const std::uint32_t cp_member = member_id("continuation_point");
        return for_each_member(
            call, [&](std::uint32_t mid, BufferReader& body) -> Result<void, DecodeError> {
                // A continuation member in a GetTypes call is skipped rather than rejected, as is
                // any other unknown id.
                if (mid == ids_member) {
                    XT_LET(ids, decode_identifier_seq(body));
                    req.type_ids = std::move(ids);
                } else if (mid == cp_member && kind == LookupKind::GetTypeDependencies) {
                    XT_LET(cp, ContinuationPoint::decode_from(body));
                    req.continuation_point = std::move(cp);
                }
                return {};
            });
    }));
    return req;
}

Result<void, EncodeError> TypeLookupReply::encode_into(BufferWriter& w, GuidLayout layout) const {
    write_identity(w, related_request_id, layout);
    // The remote exception code sits before the union and is written as given, even when it is not
    // 0.
    w.write_i32(remote_exception);
    // TypeLookup_Return, then the operation's Result union, both delimited.
    return appendable(w, [&](BufferWriter& ret) -> EncodeResult {
        ret.write_u32(discriminator_of(kind));
        return appendable(ret, [&](BufferWriter& result) -> EncodeResult {
            result.write_i32(return_code);
            // A nonzero return code carries no out-structure, so the result union holds only the
            // code.
            if (return_code != 0) return {};
            return appendable(result, [&](BufferWriter& out) -> EncodeResult {
                // The GetTypes out-structure carries types and complete_to_minimal; the other kind
                // carries dependent_typeids and the continuation point, and the reader matches
                // them by these same names.
                if (kind == LookupKind::GetTypes) {
                    XT_TRY(write_seq_member(
                        out, "types", [&](BufferWriter& b) { return encode_pair_seq(b, types); }));
                    return write_seq_member(out, "complete_to_minimal", [&](BufferWriter& b) {
                        return encode_identifier_pair_seq(b, complete_to_minimal);
                    });
                }
                XT_TRY(write_seq_member(out, "dependent_typeids", [&](BufferWriter& b) {
                    return encode_with_size_seq(b, dependent_typeids);
                }));
                return write_continuation_member(out, continuation_point);
            });
        });
    });
}

Result<TypeLookupReply, DecodeError> TypeLookupReply::decode_from(BufferReader& r,
                                                                  LookupKind expected,
                                                                  GuidLayout layout) {
    TypeLookupReply reply;
    // The kind is taken from the pending request and the discriminator is only checked against it,
    // so a reply to another operation is refused rather than reread.
    reply.kind = expected;
    XT_LET(id, read_identity(r, layout));
    XT_LET(remote, r.read_i32());
    reply.related_request_id = id;
    reply.remote_exception = remote;
    XT_TRY(cdr::decode_appendable(r, [&](BufferReader& ret) -> Result<void, DecodeError> {
        XT_LET(disc, ret.read_u32());
        if (disc != discriminator_of(expected)) return unexpected(DecodeError::invalid_value(disc));
        return cdr::decode_appendable(ret, [&](BufferReader& result) -> Result<void, DecodeError> {
            XT_LET(code, result.read_i32());
            reply.return_code = code;
            // With a nonzero code the result vectors stay empty; the caller must check return_code
            // to tell this from an empty answer.
            if (code != 0) return {};
            if (expected == LookupKind::GetTypes) {
                const std::uint32_t types_member = member_id("types");
                const std::uint32_t pairs_member = member_id("complete_to_minimal");
                return for_each_member(
                    result,
                    [&](std::uint32_t mid, BufferReader& body) -> Result<void, DecodeError> {
                        if (mid == types_member) {
                            XT_LET(types, decode_pair_seq(body));
                            reply.types = std::move(types);
                        } else if (mid == pairs_member) {
                            XT_LET(pairs, decode_identifier_pair_seq(body));
                            reply.complete_to_minimal = std::move(pairs);
                        }
                        return {};
                    });
            }
            const std::uint32_t deps_member = member_id("dependent_typeids");
            const std::uint32_t cp_member = member_id("continuation_point");
            return for_each_member(
                result, [&](std::uint32_t mid, BufferReader& body) -> Result<void, DecodeError> {
                    if (mid == deps_member) {
                        XT_LET(deps, decode_with_size_seq(body));
                        reply.dependent_typeids = std::move(deps);
                    } else if (mid == cp_member) {
                        XT_LET(cp, ContinuationPoint::decode_from(body));
                        reply.continuation_point = std::move(cp);
                    }
                    return {};
                });
        });
    }));
    return reply;
}

// ---- What a server answers ----------------------------------------------------------------------

GetTypesAnswer answer_get_types(const TypeRegistry& registry,
                                const std::vector<TypeIdentifier>& requested,
                                const ReplyLimits& limits) {
    GetTypesAnswer answer;
    // Keys are per kind and hash, so the same type asked as minimal and as complete is answered
    // twice, once in each form.
    std::set<HashKey> seen;
    std::size_t bytes = 0;
    for (const auto& id : requested) {
        auto key = key_of(id);
        // A non-hash identifier cannot be looked up and goes straight to missing.
        if (!key) {
            answer.missing.push_back(id);
            continue;
        }
        if (!seen.insert(*key).second) continue;  // asked twice, answered once
        const TypeObject* object = registry.find(id);
        auto size = registry.serialized_size(id);
        // The first object always goes, so that a client asking one type at a time progresses
        // even past the byte budget.
        const bool fits = answer.types.size() < limits.max_types &&
                          (answer.types.empty() || (size && bytes + *size <= limits.max_bytes));
        // Unknown objects, unknown sizes and objects cut by a limit all land in missing, even the
        // first one. With max_bytes 49152 and a first object of 60000 bytes, it is still sent; a
        // next object of 100 bytes makes 60100 and is listed missing. With max_types 0 nothing is
        // ever sent.
        if (object == nullptr || !size || !fits) {
            answer.missing.push_back(id);
            continue;
        }
        bytes += *size;
        answer.types.push_back({id, *object});
        // The pair is added only when the registry knows a minimal identifier for this one.
        if (auto minimal = registry.minimal_of(id))
            answer.complete_to_minimal.push_back({id, *minimal});
    }
    return answer;
}

DependenciesAnswer answer_get_type_dependencies(const TypeRegistry& registry,
                                                const std::vector<TypeIdentifier>& requested,
                                                const ContinuationPoint& continuation,
                                                const ReplyLimits& limits) {
    // One ordered set for all requested types: shared dependencies appear once, and every page
    // of the same request is cut from the same order.
    std::map<HashKey, TypeIdentifier> all;
    for (const auto& id : requested) {
        // Non-hash identifiers add no dependencies and are not reported anywhere.
        if (!key_of(id)) continue;
        for (auto& dep : registry.transitive_dependencies(id, MAX_DEPENDENCIES)) {
            // Each call is capped, and the merged set stops growing at the same cap; the break
            // leaves only the inner loop, but every later inner loop then breaks at once. emplace
            // keeps the first entry for a key already present.
            if (all.size() >= MAX_DEPENDENCIES) break;
            auto key = *key_of(dep);
            all.emplace(key, std::move(dep));
        }
    }
    DependenciesAnswer answer;
    const std::uint64_t start = offset_of(continuation);
    // Compare before adding: a hostile offset near 2^64 must not wrap start + page.
    if (start >= all.size()) return answer;
    const std::size_t first = static_cast<std::size_t>(start);
    // A page size of 0 is treated as 1 so every page moves forward. With 250 dependencies and
    // pages of 100, the offsets 0, 100 and 200 give pages of 100, 100 and 50.
    const std::size_t count =
        std::min(std::max<std::size_t>(limits.page_size, 1), all.size() - first);
    // Map iterators advance one step at a time, so reaching a late page walks every entry before
    // it.
    auto it = std::next(all.begin(), static_cast<std::ptrdiff_t>(first));
    for (std::size_t i = 0; i < count; ++i, ++it) {
        auto size = registry.serialized_size(it->second);
        // A dependency whose size the registry does not know is sent with size 0 rather than left
        // out.
        answer.dependent_typeids.push_back({it->second, size ? *size : 0});
    }
    // No continuation point after the last page: with first 200 and count 50, 250 is not below
    // 250, so the point stays empty.
    if (first + count < all.size()) answer.continuation_point = continuation_at(first + count);
    return answer;
}

}  // namespace halvora::xtypes
