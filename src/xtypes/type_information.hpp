#pragma once
// DDS-XTypes 1.3 TypeInformation (7.6.3.2.2), the value of PID_TYPE_INFORMATION in SEDP endpoint
// data, and the identifier/object pairs that type lookup replies and type maps carry. XCDR2
// little-endian, laid out as Cyclone DDS writes them (the standard's IDL), so that our
// announcements equal the peers' byte for byte.
//
// Thread safety: values; distinct objects safe.

#include <cstdint>
#include <vector>

#include "xtypes/type_identifier.hpp"
#include "xtypes/type_object.hpp"

namespace halvora::xtypes {

// Member ids of TypeInformation (a MUTABLE structure).
inline constexpr std::uint32_t TYPE_INFORMATION_MINIMAL_ID = 0x1001;
inline constexpr std::uint32_t TYPE_INFORMATION_COMPLETE_ID = 0x1002;

// TypeIdentifierWithSize (APPENDABLE): an identifier and the size of its serialized TypeObject
// (DHEADER included).
struct TypeIdentifierWithSize {
    TypeIdentifier type_id;
    std::uint32_t typeobject_serialized_size = 0;

    [[nodiscard]] Result<void, EncodeError> encode_into(BufferWriter& writer) const;
    [[nodiscard]] static Result<TypeIdentifierWithSize, DecodeError> decode_from(
        BufferReader& reader);
    friend bool operator==(const TypeIdentifierWithSize&, const TypeIdentifierWithSize&) = default;
};

// TypeIdentifierWithDependencies (APPENDABLE).
struct TypeIdentifierWithDependencies {
    TypeIdentifierWithSize typeid_with_size;
    // How many dependencies there are in all; -1 when not said. May exceed the list below.
    std::int32_t dependent_typeid_count = 0;
    std::vector<TypeIdentifierWithSize> dependent_typeids;

    [[nodiscard]] Result<void, EncodeError> encode_into(BufferWriter& writer) const;
    [[nodiscard]] static Result<TypeIdentifierWithDependencies, DecodeError> decode_from(
        BufferReader& reader);
    friend bool operator==(const TypeIdentifierWithDependencies&,
                           const TypeIdentifierWithDependencies&) = default;
};

// TypeInformation (MUTABLE): the minimal and complete descriptions of one topic type.
struct TypeInformation {
    TypeIdentifierWithDependencies minimal;
    TypeIdentifierWithDependencies complete;

    [[nodiscard]] Result<void, EncodeError> encode_into(BufferWriter& writer) const;
    // Members of other ids are skipped; a missing member stays default (TK_NONE, size 0).
    [[nodiscard]] static Result<TypeInformation, DecodeError> decode_from(BufferReader& reader);

    // The parameter value: XCDR2 little-endian, no encapsulation header.
    [[nodiscard]] Result<Bytes, EncodeError> to_bytes_le() const;
    [[nodiscard]] static Result<TypeInformation, DecodeError> from_bytes_le(ByteView bytes);

    friend bool operator==(const TypeInformation&, const TypeInformation&) = default;
};

// TypeIdentifierTypeObjectPair (FINAL).
struct TypeIdentifierTypeObjectPair {
    TypeIdentifier type_identifier;
    TypeObject type_object;

    [[nodiscard]] Result<void, EncodeError> encode_into(BufferWriter& writer) const;
    [[nodiscard]] static Result<TypeIdentifierTypeObjectPair, DecodeError> decode_from(
        BufferReader& reader);
    friend bool operator==(const TypeIdentifierTypeObjectPair&,
                           const TypeIdentifierTypeObjectPair&) = default;
};

// TypeIdentifierPair (FINAL).
struct TypeIdentifierPair {
    TypeIdentifier type_identifier1;
    TypeIdentifier type_identifier2;

    [[nodiscard]] Result<void, EncodeError> encode_into(BufferWriter& writer) const;
    [[nodiscard]] static Result<TypeIdentifierPair, DecodeError> decode_from(BufferReader& reader);
    friend bool operator==(const TypeIdentifierPair&, const TypeIdentifierPair&) = default;
};

// The type map Cyclone DDS keeps beside a TypeInformation (a FINAL structure of three
// sequences): every TypeObject a topic type needs, minimal and complete, and which complete
// identifier goes with which minimal one.
struct TypeMapping {
    std::vector<TypeIdentifierTypeObjectPair> identifier_object_pair_minimal;
    std::vector<TypeIdentifierTypeObjectPair> identifier_object_pair_complete;
    std::vector<TypeIdentifierPair> identifier_complete_minimal;

    [[nodiscard]] Result<void, EncodeError> encode_into(BufferWriter& writer) const;
    [[nodiscard]] static Result<TypeMapping, DecodeError> decode_from(BufferReader& reader);
    [[nodiscard]] Result<Bytes, EncodeError> to_bytes_le() const;
    [[nodiscard]] static Result<TypeMapping, DecodeError> from_bytes_le(ByteView bytes);
    friend bool operator==(const TypeMapping&, const TypeMapping&) = default;
};

// XCDR2 sequences of these pairs (a DHEADER, the count, the elements).
[[nodiscard]] Result<void, EncodeError> encode_pair_seq(
    BufferWriter& writer, const std::vector<TypeIdentifierTypeObjectPair>& pairs);
[[nodiscard]] Result<std::vector<TypeIdentifierTypeObjectPair>, DecodeError> decode_pair_seq(
    BufferReader& reader);
[[nodiscard]] Result<void, EncodeError> encode_identifier_pair_seq(
    BufferWriter& writer, const std::vector<TypeIdentifierPair>& pairs);
[[nodiscard]] Result<std::vector<TypeIdentifierPair>, DecodeError> decode_identifier_pair_seq(
    BufferReader& reader);
// An XCDR2 sequence<TypeIdentifierWithSize> (DHEADER, count, elements).
[[nodiscard]] Result<void, EncodeError> encode_with_size_seq(
    BufferWriter& writer, const std::vector<TypeIdentifierWithSize>& items);
[[nodiscard]] Result<std::vector<TypeIdentifierWithSize>, DecodeError> decode_with_size_seq(
    BufferReader& reader);
// An XCDR2 sequence<TypeIdentifier> (DHEADER, count, elements).
[[nodiscard]] Result<void, EncodeError> encode_identifier_seq(
    BufferWriter& writer, const std::vector<TypeIdentifier>& ids);
[[nodiscard]] Result<std::vector<TypeIdentifier>, DecodeError> decode_identifier_seq(
    BufferReader& reader);

}  // namespace halvora::xtypes
