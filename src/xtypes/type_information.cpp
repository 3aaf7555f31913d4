/*
 * Encodes and decodes the TypeInformation parameter value and the type-map structures that sit
 * beside it. Each encode_into appends its members to a BufferWriter in a fixed order, and the
 * matching decode_from reads them back in the same order. APPENDABLE structures pass their body
 * through appendable and decode_appendable, while the FINAL pairs are written bare, one member
 * after another. Every sequence goes through write_seq and read_seq, with the element's own codec
 * as the callback. TypeInformation and TypeMapping also have byte-level entry points that build a
 * little-endian writer or reader and then run these same codecs.
 */
#include "xtypes/type_information.hpp"

#include "xtypes/codec_internal.hpp"

namespace halvora::xtypes {

using detail::appendable;
using detail::EncodeResult;
using detail::read_seq;
using detail::write_seq;

Result<void, EncodeError> TypeIdentifierWithSize::encode_into(BufferWriter& w) const {
    return appendable(w, [&](BufferWriter& b) -> EncodeResult {
        // The identifier must come before the u32 size, because decode_from reads them in that
        // order inside the same appendable body.
        XT_TRY(type_id.encode_into(b));
        b.write_u32(typeobject_serialized_size);
        return {};
    });
}

Result<TypeIdentifierWithSize, DecodeError> TypeIdentifierWithSize::decode_from(BufferReader& r) {
    return cdr::decode_appendable(
        r, [](BufferReader& b) -> Result<TypeIdentifierWithSize, DecodeError> {
            // This mirrors encode_into: first the nested identifier, then the serialized
            // TypeObject size.
            XT_LET(id, TypeIdentifier::decode(b));
            XT_LET(size, b.read_u32());
            return TypeIdentifierWithSize{std::move(id), size};
        });
}

Result<void, EncodeError> encode_with_size_seq(BufferWriter& w,
                                               const std::vector<TypeIdentifierWithSize>& items) {
    return write_seq(w, items, [](BufferWriter& b, const TypeIdentifierWithSize& t) {
        return t.encode_into(b);
    });
}

Result<std::vector<TypeIdentifierWithSize>, DecodeError> decode_with_size_seq(BufferReader& r) {
    return read_seq<TypeIdentifierWithSize>(r, TypeIdentifierWithSize::decode_from);
}

Result<void, EncodeError> encode_identifier_seq(BufferWriter& w,
                                                const std::vector<TypeIdentifier>& ids) {
    return write_seq(w, ids,
                     [](BufferWriter& b, const TypeIdentifier& t) { return t.encode_into(b); });
}

Result<std::vector<TypeIdentifier>, DecodeError> decode_identifier_seq(BufferReader& r) {
    return read_seq<TypeIdentifier>(r, [](BufferReader& b) { return TypeIdentifier::decode(b); });
}

Result<void, EncodeError> TypeIdentifierWithDependencies::encode_into(BufferWriter& w) const {
    return appendable(w, [&](BufferWriter& b) -> EncodeResult {
        XT_TRY(typeid_with_size.encode_into(b));
        // The count is written exactly as stored and is not derived from dependent_typeids.size().
        // So a -1, or a count of 5 with 2 listed entries, round-trips unchanged.
        b.write_i32(dependent_typeid_count);
        return encode_with_size_seq(b, dependent_typeids);
    });
}

Result<TypeIdentifierWithDependencies, DecodeError> TypeIdentifierWithDependencies::decode_from(
    BufferReader& r) {
    return cdr::decode_appendable(
        r, [](BufferReader& b) -> Result<TypeIdentifierWithDependencies, DecodeError> {
            XT_LET(top, TypeIdentifierWithSize::decode_from(b));
            // The count is taken as read and is never checked against the length of the list that
            // follows.
            XT_LET(count, b.read_i32());
            XT_LET(deps, decode_with_size_seq(b));
            return TypeIdentifierWithDependencies{std::move(top), count, std::move(deps)};
        });
}

Result<void, EncodeError> TypeInformation::encode_into(BufferWriter& w) const {
    // Cyclone DDS gives both members length code 4 (a separate NEXTINT); we do the same so that
    // our parameter equals theirs byte for byte.
    return appendable(w, [&](BufferWriter& b) -> EncodeResult {
        // Both members carry an explicit member header with their ids. The minimal member is
        // written first, but decode_from does not depend on this order.
        XT_TRY(detail::write_member(b, TYPE_INFORMATION_MINIMAL_ID, false, detail::LC_NEXTINT,
                                    [&](BufferWriter& m) { return minimal.encode_into(m); }));
        return detail::write_member(b, TYPE_INFORMATION_COMPLETE_ID, false, detail::LC_NEXTINT,
                                    [&](BufferWriter& m) { return complete.encode_into(m); });
    });
}

Result<TypeInformation, DecodeError> TypeInformation::decode_from(BufferReader& r) {
    return cdr::decode_appendable(r, [](BufferReader& b) -> Result<TypeInformation, DecodeError> {
        TypeInformation info;
        // Reads members until the appendable body is used up. If an id appears twice, the later
        // value overwrites the earlier one. A member that never appears leaves its default in
        // place.
        while (b.remaining() > 0) {
            XT_LET(member, detail::read_member(b));
            if (member.member_id == TYPE_INFORMATION_MINIMAL_ID) {
                // Decodes from member.body, the bytes that read_member set aside for this member,
                // rather than from the outer reader b.
                XT_LET(part, TypeIdentifierWithDependencies::decode_from(member.body));
                info.minimal = std::move(part);
            } else if (member.member_id == TYPE_INFORMATION_COMPLETE_ID) {
                XT_LET(part, TypeIdentifierWithDependencies::decode_from(member.body));
                info.complete = std::move(part);
            }
            // Any other member is a later extension: skipped with its length.
        }
        return info;
    });
}

Result<Bytes, EncodeError> TypeInformation::to_bytes_le() const {
    // Uses XCDR2's maximum alignment and writes no encapsulation header, which is the layout
    // from_bytes_le expects.
    BufferWriter w(XCDR2_MAX_ALIGN, true);
    XT_TRY(encode_into(w));
    return std::move(w).take();
}

Result<TypeInformation, DecodeError> TypeInformation::from_bytes_le(ByteView bytes) {
    BufferReader r(bytes, XCDR2_MAX_ALIGN, true);
    return decode_from(r);
}

Result<void, EncodeError> TypeIdentifierTypeObjectPair::encode_into(BufferWriter& w) const {
    // FINAL layout: there is no length header, just the identifier followed directly by the
    // TypeObject. Neither half can be skipped without decoding it, so decode_from must use this
    // exact order.
    XT_TRY(type_identifier.encode_into(w));
    return type_object.encode_into(w);
}

Result<TypeIdentifierTypeObjectPair, DecodeError> TypeIdentifierTypeObjectPair::decode_from(
    BufferReader& r) {
    XT_LET(id, TypeIdentifier::decode(r));
    XT_LET(object, TypeObject::decode_from(r));
    return TypeIdentifierTypeObjectPair{std::move(id), std::move(object)};
}

Result<void, EncodeError> TypeIdentifierPair::encode_into(BufferWriter& w) const {
    // Written back to back with no header, so type_identifier1 must always come first.
    XT_TRY(type_identifier1.encode_into(w));
    return type_identifier2.encode_into(w);
}

Result<TypeIdentifierPair, DecodeError> TypeIdentifierPair::decode_from(BufferReader& r) {
    XT_LET(a, TypeIdentifier::decode(r));
    XT_LET(b, TypeIdentifier::decode(r));
    return TypeIdentifierPair{std::move(a), std::move(b)};
}

Result<void, EncodeError> encode_pair_seq(BufferWriter& w,
                                          const std::vector<TypeIdentifierTypeObjectPair>& pairs) {
    return write_seq(w, pairs, [](BufferWriter& b, const TypeIdentifierTypeObjectPair& p) {
        return p.encode_into(b);
    });
}

Result<std::vector<TypeIdentifierTypeObjectPair>, DecodeError> decode_pair_seq(BufferReader& r) {
    return read_seq<TypeIdentifierTypeObjectPair>(r, TypeIdentifierTypeObjectPair::decode_from);
}

Result<void, EncodeError> encode_identifier_pair_seq(BufferWriter& w,
                                                     const std::vector<TypeIdentifierPair>& pairs) {
    return write_seq(w, pairs,
                     [](BufferWriter& b, const TypeIdentifierPair& p) { return p.encode_into(b); });
}

Result<std::vector<TypeIdentifierPair>, DecodeError> decode_identifier_pair_seq(BufferReader& r) {
    return read_seq<TypeIdentifierPair>(r, TypeIdentifierPair::decode_from);
}

Result<void, EncodeError> TypeMapping::encode_into(BufferWriter& w) const {
    // The three sequences are told apart only by position: minimal pairs, then complete pairs,
    // then complete-to-minimal identifier pairs. Reordering these calls would make decode_from
    // assign each list to the wrong field.
    XT_TRY(encode_pair_seq(w, identifier_object_pair_minimal));
    XT_TRY(encode_pair_seq(w, identifier_object_pair_complete));
    return encode_identifier_pair_seq(w, identifier_complete_minimal);
}

Result<TypeMapping, DecodeError> TypeMapping::decode_from(BufferReader& r) {
    // Reads in the same positional order as encode_into writes. An empty sequence still occupies
    // its slot, so the next read still lands on the right data.
    XT_LET(minimal, decode_pair_seq(r));
    XT_LET(complete, decode_pair_seq(r));
    XT_LET(pairs, decode_identifier_pair_seq(r));
    return TypeMapping{std::move(minimal), std::move(complete), std::move(pairs)};
}

Result<Bytes, EncodeError> TypeMapping::to_bytes_le() const {
    BufferWriter w(XCDR2_MAX_ALIGN, true);
    XT_TRY(encode_into(w));
    return std::move(w).take();
}

Result<TypeMapping, DecodeError> TypeMapping::from_bytes_le(ByteView bytes) {
    // Same alignment and byte order as to_bytes_le. The input must be the bare XCDR2 body, without
    // an encapsulation header.
    BufferReader r(bytes, XCDR2_MAX_ALIGN, true);
    return decode_from(r);
}

}  // namespace halvora::xtypes
