#pragma once
// DDS-XTypes 1.3 TypeObject (7.3.4.5, Annex B): minimal and complete descriptions of constructed
// types, serialized as XCDR2 little-endian exactly as the standard's TypeObject IDL prescribes, so
// that the MD5 of our bytes is the equivalence hash every other implementation computes.
//
// The model follows the IDL; the Common* structures the IDL nests inside members are flattened
// into their owners (a MinimalStructMember holds member_id, member_flags, member_type_id and
// name_hash) and the empty headers and details are not represented. The wire layout still has
// every DHEADER the IDL implies: APPENDABLE structures are DHEADER-delimited, sequences of
// non-primitive elements carry a DHEADER before their count, and @optional members are a
// presence octet followed by the value.
//
// All streams are XCDR2: the largest alignment is 4 (the 64-bit annotation values align to 4).
//
// Thread safety: values; distinct objects safe.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "xtypes/type_identifier.hpp"

namespace halvora::xtypes {

using common::Bytes;
using common::ByteView;

// XCDR2 aligns nothing beyond 4 bytes.
inline constexpr std::size_t XCDR2_MAX_ALIGN = 4;

// TypeKind octets of the TypeObject forms.
inline constexpr std::uint8_t TK_ALIAS = 0x30;
inline constexpr std::uint8_t TK_ENUM = 0x40;
inline constexpr std::uint8_t TK_BITMASK = 0x41;
inline constexpr std::uint8_t TK_ANNOTATION = 0x50;
inline constexpr std::uint8_t TK_STRUCTURE = 0x51;
inline constexpr std::uint8_t TK_UNION = 0x52;
inline constexpr std::uint8_t TK_BITSET = 0x53;
inline constexpr std::uint8_t TK_SEQUENCE = 0x60;
inline constexpr std::uint8_t TK_ARRAY = 0x61;
inline constexpr std::uint8_t TK_MAP = 0x62;
// Annotation parameter values of string type.
inline constexpr std::uint8_t TK_STRING8 = 0x20;

// TypeFlag bits (struct and union flags).
inline constexpr std::uint16_t IS_FINAL = 1u << 0;
inline constexpr std::uint16_t IS_APPENDABLE = 1u << 1;
inline constexpr std::uint16_t IS_MUTABLE = 1u << 2;
inline constexpr std::uint16_t IS_NESTED = 1u << 3;
inline constexpr std::uint16_t IS_AUTOID_HASH = 1u << 4;

// MemberFlag bits.
inline constexpr std::uint16_t TRY_CONSTRUCT1 = 1u << 0;
inline constexpr std::uint16_t TRY_CONSTRUCT2 = 1u << 1;
inline constexpr std::uint16_t IS_EXTERNAL = 1u << 2;
inline constexpr std::uint16_t IS_OPTIONAL = 1u << 3;
inline constexpr std::uint16_t IS_MUST_UNDERSTAND = 1u << 4;
inline constexpr std::uint16_t IS_KEY = 1u << 5;
inline constexpr std::uint16_t IS_DEFAULT = 1u << 6;

// First 4 bytes of the MD5 of a member name (UTF-8, no terminator).
using NameHash = std::array<std::uint8_t, 4>;

// AnnotationParameterValue: a FINAL union on a TypeKind octet. Scalars keep their bits in `value`
// (sign-extended for signed kinds, IEEE bits for floats); TK_STRING8 keeps `text`. Any other
// discriminator is the union's default branch, an empty MUTABLE extension: it is written back as
// an empty delimited body.
struct AnnotationParameterValue {
    std::uint8_t kind = 0;
    std::uint64_t value = 0;
    std::string text;
    friend bool operator==(const AnnotationParameterValue&,
                           const AnnotationParameterValue&) = default;
};

// ---- Annotation usage ---------------------------------------------------------------------------

struct AppliedAnnotationParameter {
    NameHash paramname_hash{};
    AnnotationParameterValue value;
    friend bool operator==(const AppliedAnnotationParameter&,
                           const AppliedAnnotationParameter&) = default;
};

struct AppliedAnnotation {
    TypeIdentifier annotation_typeid;
    std::optional<std::vector<AppliedAnnotationParameter>> param_seq;
    friend bool operator==(const AppliedAnnotation&, const AppliedAnnotation&) = default;
};
using AppliedAnnotationSeq = std::vector<AppliedAnnotation>;

// @verbatim(placement, language, text). The placement is carried as written (BEFORE_DECLARATION,
// AFTER_DECLARATION, BEGIN_FILE, END_FILE or anything else a peer sends).
struct AppliedVerbatimAnnotation {
    std::string placement;
    std::string language;
    std::string text;
    friend bool operator==(const AppliedVerbatimAnnotation&,
                           const AppliedVerbatimAnnotation&) = default;
};

struct AppliedBuiltinMemberAnnotations {
    std::optional<std::string> unit;
    std::optional<AnnotationParameterValue> min;
    std::optional<AnnotationParameterValue> max;
    std::optional<std::string> hash_id;
    friend bool operator==(const AppliedBuiltinMemberAnnotations&,
                           const AppliedBuiltinMemberAnnotations&) = default;
};

struct AppliedBuiltinTypeAnnotations {
    std::optional<AppliedVerbatimAnnotation> verbatim;
    friend bool operator==(const AppliedBuiltinTypeAnnotations&,
                           const AppliedBuiltinTypeAnnotations&) = default;
};

struct CompleteTypeDetail {
    std::optional<AppliedBuiltinTypeAnnotations> ann_builtin;
    std::optional<AppliedAnnotationSeq> ann_custom;
    std::string type_name;
    friend bool operator==(const CompleteTypeDetail&, const CompleteTypeDetail&) = default;
};

struct CompleteMemberDetail {
    std::string name;
    std::optional<AppliedBuiltinMemberAnnotations> ann_builtin;
    std::optional<AppliedAnnotationSeq> ann_custom;
    friend bool operator==(const CompleteMemberDetail&, const CompleteMemberDetail&) = default;
};

// CompleteElementDetail: the annotations of a collection element.
struct CompleteElementDetail {
    std::optional<AppliedBuiltinMemberAnnotations> ann_builtin;
    std::optional<AppliedAnnotationSeq> ann_custom;
    friend bool operator==(const CompleteElementDetail&, const CompleteElementDetail&) = default;
};

// ---- Minimal forms ------------------------------------------------------------------------------

struct MinimalStructMember {
    std::uint32_t member_id = 0;
    std::uint16_t member_flags = 0;
    TypeIdentifier member_type_id;
    NameHash name_hash{};
    friend bool operator==(const MinimalStructMember&, const MinimalStructMember&) = default;
};

struct MinimalStructType {
    std::uint16_t struct_flags = 0;
    TypeIdentifier base_type;  // TK_NONE without a base
    std::vector<MinimalStructMember> member_seq;
    friend bool operator==(const MinimalStructType&, const MinimalStructType&) = default;
};

struct MinimalUnionMember {
    std::uint32_t member_id = 0;
    std::uint16_t member_flags = 0;
    TypeIdentifier type_id;
    std::vector<std::int32_t> label_seq;
    NameHash name_hash{};
    friend bool operator==(const MinimalUnionMember&, const MinimalUnionMember&) = default;
};

struct MinimalUnionType {
    std::uint16_t union_flags = 0;
    std::uint16_t discriminator_flags = 0;
    TypeIdentifier discriminator_type;
    std::vector<MinimalUnionMember> member_seq;
    friend bool operator==(const MinimalUnionType&, const MinimalUnionType&) = default;
};

struct MinimalAnnotationParameter {
    std::uint16_t member_flags = 0;
    TypeIdentifier member_type_id;
    NameHash name_hash{};
    AnnotationParameterValue default_value;
    friend bool operator==(const MinimalAnnotationParameter&,
                           const MinimalAnnotationParameter&) = default;
};

struct MinimalAnnotationType {
    std::uint16_t annotation_flag = 0;
    std::vector<MinimalAnnotationParameter> member_seq;
    friend bool operator==(const MinimalAnnotationType&, const MinimalAnnotationType&) = default;
};

struct MinimalAliasType {
    std::uint16_t alias_flags = 0;
    std::uint16_t related_flags = 0;
    TypeIdentifier related_type;
    friend bool operator==(const MinimalAliasType&, const MinimalAliasType&) = default;
};

struct MinimalCollectionElement {
    std::uint16_t element_flags = 0;
    TypeIdentifier type;
    friend bool operator==(const MinimalCollectionElement&,
                           const MinimalCollectionElement&) = default;
};

struct MinimalSequenceType {
    std::uint16_t collection_flag = 0;
    std::uint32_t bound = 0;
    MinimalCollectionElement element;
    friend bool operator==(const MinimalSequenceType&, const MinimalSequenceType&) = default;
};

struct MinimalArrayType {
    std::uint16_t collection_flag = 0;
    std::vector<std::uint32_t> bound_seq;
    MinimalCollectionElement element;
    friend bool operator==(const MinimalArrayType&, const MinimalArrayType&) = default;
};

struct MinimalMapType {
    std::uint16_t collection_flag = 0;
    std::uint32_t bound = 0;
    MinimalCollectionElement key;
    MinimalCollectionElement element;
    friend bool operator==(const MinimalMapType&, const MinimalMapType&) = default;
};

struct MinimalEnumeratedLiteral {
    std::int32_t value = 0;
    std::uint16_t flags = 0;
    NameHash name_hash{};
    friend bool operator==(const MinimalEnumeratedLiteral&,
                           const MinimalEnumeratedLiteral&) = default;
};

struct MinimalEnumeratedType {
    std::uint16_t enum_flags = 0;
    std::uint16_t bit_bound = 32;
    std::vector<MinimalEnumeratedLiteral> literal_seq;
    friend bool operator==(const MinimalEnumeratedType&, const MinimalEnumeratedType&) = default;
};

struct MinimalBitflag {
    std::uint16_t position = 0;
    std::uint16_t flags = 0;
    NameHash name_hash{};
    friend bool operator==(const MinimalBitflag&, const MinimalBitflag&) = default;
};

struct MinimalBitmaskType {
    std::uint16_t bitmask_flags = 0;
    std::uint16_t bit_bound = 32;
    std::vector<MinimalBitflag> flag_seq;
    friend bool operator==(const MinimalBitmaskType&, const MinimalBitmaskType&) = default;
};

struct MinimalBitfield {
    std::uint16_t position = 0;
    std::uint16_t flags = 0;
    std::uint8_t bitcount = 0;
    std::uint8_t holder_type = 0;
    NameHash name_hash{};
    friend bool operator==(const MinimalBitfield&, const MinimalBitfield&) = default;
};

struct MinimalBitsetType {
    std::uint16_t bitset_flags = 0;
    std::vector<MinimalBitfield> field_seq;
    friend bool operator==(const MinimalBitsetType&, const MinimalBitsetType&) = default;
};

// ---- Complete forms -----------------------------------------------------------------------------

struct CompleteStructMember {
    std::uint32_t member_id = 0;
    std::uint16_t member_flags = 0;
    TypeIdentifier member_type_id;
    CompleteMemberDetail detail;
    friend bool operator==(const CompleteStructMember&, const CompleteStructMember&) = default;
};

struct CompleteStructType {
    std::uint16_t struct_flags = 0;
    TypeIdentifier base_type;
    CompleteTypeDetail detail;
    std::vector<CompleteStructMember> member_seq;
    friend bool operator==(const CompleteStructType&, const CompleteStructType&) = default;
};

struct CompleteUnionMember {
    std::uint32_t member_id = 0;
    std::uint16_t member_flags = 0;
    TypeIdentifier type_id;
    std::vector<std::int32_t> label_seq;
    CompleteMemberDetail detail;
    friend bool operator==(const CompleteUnionMember&, const CompleteUnionMember&) = default;
};

struct CompleteUnionType {
    std::uint16_t union_flags = 0;
    CompleteTypeDetail detail;
    std::uint16_t discriminator_flags = 0;
    TypeIdentifier discriminator_type;
    std::optional<AppliedBuiltinTypeAnnotations> discriminator_ann_builtin;
    std::optional<AppliedAnnotationSeq> discriminator_ann_custom;
    std::vector<CompleteUnionMember> member_seq;
    friend bool operator==(const CompleteUnionType&, const CompleteUnionType&) = default;
};

struct CompleteAnnotationParameter {
    std::uint16_t member_flags = 0;
    TypeIdentifier member_type_id;
    std::string name;
    AnnotationParameterValue default_value;
    friend bool operator==(const CompleteAnnotationParameter&,
                           const CompleteAnnotationParameter&) = default;
};

struct CompleteAnnotationType {
    std::uint16_t annotation_flag = 0;
    std::string annotation_name;
    std::vector<CompleteAnnotationParameter> member_seq;
    friend bool operator==(const CompleteAnnotationType&, const CompleteAnnotationType&) = default;
};

struct CompleteAliasType {
    std::uint16_t alias_flags = 0;
    CompleteTypeDetail detail;
    std::uint16_t related_flags = 0;
    TypeIdentifier related_type;
    std::optional<AppliedBuiltinMemberAnnotations> ann_builtin;
    std::optional<AppliedAnnotationSeq> ann_custom;
    friend bool operator==(const CompleteAliasType&, const CompleteAliasType&) = default;
};

struct CompleteCollectionElement {
    std::uint16_t element_flags = 0;
    TypeIdentifier type;
    CompleteElementDetail detail;
    friend bool operator==(const CompleteCollectionElement&,
                           const CompleteCollectionElement&) = default;
};

struct CompleteSequenceType {
    std::uint16_t collection_flag = 0;
    std::uint32_t bound = 0;
    std::optional<CompleteTypeDetail> detail;  // absent for anonymous collections
    CompleteCollectionElement element;
    friend bool operator==(const CompleteSequenceType&, const CompleteSequenceType&) = default;
};

struct CompleteArrayType {
    std::uint16_t collection_flag = 0;
    std::vector<std::uint32_t> bound_seq;
    CompleteTypeDetail detail;
    CompleteCollectionElement element;
    friend bool operator==(const CompleteArrayType&, const CompleteArrayType&) = default;
};

struct CompleteMapType {
    std::uint16_t collection_flag = 0;
    std::uint32_t bound = 0;
    std::optional<CompleteTypeDetail> detail;
    CompleteCollectionElement key;
    CompleteCollectionElement element;
    friend bool operator==(const CompleteMapType&, const CompleteMapType&) = default;
};

struct CompleteEnumeratedLiteral {
    std::int32_t value = 0;
    std::uint16_t flags = 0;
    CompleteMemberDetail detail;
    friend bool operator==(const CompleteEnumeratedLiteral&,
                           const CompleteEnumeratedLiteral&) = default;
};

struct CompleteEnumeratedType {
    std::uint16_t enum_flags = 0;
    std::uint16_t bit_bound = 32;
    CompleteTypeDetail detail;
    std::vector<CompleteEnumeratedLiteral> literal_seq;
    friend bool operator==(const CompleteEnumeratedType&, const CompleteEnumeratedType&) = default;
};

struct CompleteBitflag {
    std::uint16_t position = 0;
    std::uint16_t flags = 0;
    CompleteMemberDetail detail;
    friend bool operator==(const CompleteBitflag&, const CompleteBitflag&) = default;
};

struct CompleteBitmaskType {
    std::uint16_t bitmask_flags = 0;
    std::uint16_t bit_bound = 32;
    CompleteTypeDetail detail;
    std::vector<CompleteBitflag> flag_seq;
    friend bool operator==(const CompleteBitmaskType&, const CompleteBitmaskType&) = default;
};

struct CompleteBitfield {
    std::uint16_t position = 0;
    std::uint16_t flags = 0;
    std::uint8_t bitcount = 0;
    std::uint8_t holder_type = 0;
    CompleteMemberDetail detail;
    friend bool operator==(const CompleteBitfield&, const CompleteBitfield&) = default;
};

struct CompleteBitsetType {
    std::uint16_t bitset_flags = 0;
    CompleteTypeDetail detail;
    std::vector<CompleteBitfield> field_seq;
    friend bool operator==(const CompleteBitsetType&, const CompleteBitsetType&) = default;
};

// ---- The unions ---------------------------------------------------------------------------------

// MinimalTypeObject: a FINAL union on the TypeKind octet.
class MinimalTypeObject {
  public:
    using Form =
        std::variant<MinimalAliasType, MinimalEnumeratedType, MinimalBitmaskType,
                     MinimalAnnotationType, MinimalStructType, MinimalUnionType, MinimalBitsetType,
                     MinimalSequenceType, MinimalArrayType, MinimalMapType>;

    MinimalTypeObject() = default;
    template <typename F>
    requires std::is_constructible_v<Form, F&&> MinimalTypeObject(F&& f)
        : form(std::forward<F>(f)) {}  // NOLINT: implicit by design

    // The TypeKind octet of the form.
    std::uint8_t kind() const;

    // The TypeKind octet, then the form. Errors: ValueOutOfRange for counts beyond 32 bits.
    [[nodiscard]] Result<void, EncodeError> encode_into(BufferWriter& writer) const;
    // Errors: those of the CDR reader; InvalidValue carrying an unknown TypeKind octet.
    [[nodiscard]] static Result<MinimalTypeObject, DecodeError> decode_from(BufferReader& reader);

    friend bool operator==(const MinimalTypeObject&, const MinimalTypeObject&) = default;

    Form form;
};

// CompleteTypeObject: the same union with the complete forms.
class CompleteTypeObject {
  public:
    using Form =
        std::variant<CompleteAliasType, CompleteEnumeratedType, CompleteBitmaskType,
                     CompleteAnnotationType, CompleteStructType, CompleteUnionType,
                     CompleteBitsetType, CompleteSequenceType, CompleteArrayType, CompleteMapType>;

    CompleteTypeObject() = default;
    template <typename F>
    requires std::is_constructible_v<Form, F&&> CompleteTypeObject(F&& f)
        : form(std::forward<F>(f)) {}  // NOLINT: implicit by design

    std::uint8_t kind() const;
    [[nodiscard]] Result<void, EncodeError> encode_into(BufferWriter& writer) const;
    [[nodiscard]] static Result<CompleteTypeObject, DecodeError> decode_from(BufferReader& reader);

    // The type's qualified name (every complete form names its type; an anonymous sequence or
    // map gives the empty text).
    const std::string& type_name() const;

    friend bool operator==(const CompleteTypeObject&, const CompleteTypeObject&) = default;

    Form form;
};

// TypeObject: an APPENDABLE union on the equivalence kind (0xF1 minimal, 0xF2 complete), so its
// serialization is a DHEADER, the kind octet and the object. Those bytes are what the
// equivalence hash is computed over and what TypeInformation counts as the serialized size.
class TypeObject {
  public:
    using Form = std::variant<MinimalTypeObject, CompleteTypeObject>;

    TypeObject() = default;
    TypeObject(MinimalTypeObject m) : form(std::move(m)) {}   // NOLINT: implicit by design
    TypeObject(CompleteTypeObject c) : form(std::move(c)) {}  // NOLINT: implicit by design

    bool is_minimal() const { return std::holds_alternative<MinimalTypeObject>(form); }
    const MinimalTypeObject* minimal() const { return std::get_if<MinimalTypeObject>(&form); }
    const CompleteTypeObject* complete() const { return std::get_if<CompleteTypeObject>(&form); }
    // EK_MINIMAL or EK_COMPLETE.
    std::uint8_t equivalence_kind() const { return is_minimal() ? EK_MINIMAL : EK_COMPLETE; }

    // The equivalence-kind octet, then the object (no DHEADER): the body of the union.
    [[nodiscard]] Result<void, EncodeError> encode_body(BufferWriter& writer) const;
    // Reads the equivalence-kind octet and the object. InvalidValue carrying any kind octet
    // other than 0xF1 and 0xF2.
    [[nodiscard]] static Result<TypeObject, DecodeError> decode_body(BufferReader& reader);

    // DHEADER + body.
    [[nodiscard]] Result<void, EncodeError> encode_into(BufferWriter& writer) const;
    // Reads a DHEADER-delimited body; bytes the body leaves unread inside it are skipped.
    [[nodiscard]] static Result<TypeObject, DecodeError> decode_from(BufferReader& reader);

    // The standalone XCDR2 little-endian serialization (DHEADER included).
    [[nodiscard]] Result<Bytes, EncodeError> to_bytes_le() const;
    // Decodes a standalone serialization; bytes after the object are not examined.
    [[nodiscard]] static Result<TypeObject, DecodeError> from_bytes_le(ByteView bytes);

    // First 14 bytes of the MD5 of to_bytes_le().
    [[nodiscard]] Result<EquivalenceHash, EncodeError> equivalence_hash() const;
    // The hash identifier naming this object: 0xF1 or 0xF2 with equivalence_hash().
    [[nodiscard]] Result<TypeIdentifier, EncodeError> identifier() const;

    friend bool operator==(const TypeObject&, const TypeObject&) = default;

    Form form;
};

// First 14 bytes of an MD5 digest of serialized TypeObject bytes.
EquivalenceHash equivalence_hash_of(ByteView serialized);

// The name hash of a member, literal, flag or parameter name.
NameHash name_hash(std::string_view name);

// The member id @hashid / @autoid(HASH) give a member: the first 4 bytes of the MD5 of the name
// as a little-endian number, masked to 28 bits.
std::uint32_t hashed_member_id(std::string_view name);

}  // namespace halvora::xtypes
