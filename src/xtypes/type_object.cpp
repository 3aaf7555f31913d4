// One file for the TypeObject codec, past the usual size on purpose: the minimal and complete
// forms of every type kind are written and read by the same small pieces (the first section),
// and each form's encoder sits beside its decoder so that the two keep one field order.

#include "xtypes/type_object.hpp"

#include <algorithm>
#include <limits>

#include "common/md5.hpp"
#include "xtypes/codec_internal.hpp"

namespace halvora::xtypes {

using detail::appendable;
using detail::EncodeResult;
using detail::read_optional;
using detail::read_plain_seq;
using detail::read_seq;
using detail::write_optional;
using detail::write_plain_seq;
using detail::write_seq;

namespace {

// Combines several lambdas into one callable whose call operators all stay visible, so std::visit
// in kind() and type_name() picks the lambda whose parameter matches the active alternative of
// form.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// The layouts below follow the extensibility the XTypes TypeObject IDL gives each structure:
// FINAL ones are their fields in order, APPENDABLE ones are delimited by a DHEADER. Where a
// comment says "(appendable)", the structure of that name is APPENDABLE in the IDL.

template <typename F>
auto delimited(BufferReader& r, F&& body) {
    // Wraps cdr::decode_appendable so each decoder below reads like its encoder, which calls
    // appendable. The body runs against the delimited region that follows the header.
    return cdr::decode_appendable(r, std::forward<F>(body));
}

// ---- Small pieces -------------------------------------------------------------------------------

void enc_hash(BufferWriter& w, const NameHash& h) {
    // The hash bytes go out raw, with no length prefix. dec_hash must therefore read exactly as
    // many bytes as are written here, or every later field is read from the wrong offset.
    w.write_bytes(h);
}

// This is the read side of enc_hash and is used for every member, literal, flag and parameter name
// hash in the minimal forms.
Result<NameHash, DecodeError> dec_hash(BufferReader& r) {
    // The count is fixed at 4 and there is no length on the wire. The four bytes read here are the
    // whole hash.
    XT_LET(raw, r.read_bytes(4));
    NameHash h{};
    // Copies the four bytes read into the start of h. h was value-initialised to zeros just above.
    std::copy(raw.begin(), raw.end(), h.begin());
    return h;
}

// Named wrappers such as this one exist so that these operations can be passed by name as
// callables to write_optional, read_optional, write_seq and delimited.
EncodeResult enc_ti(BufferWriter& w, const TypeIdentifier& t) {
    return t.encode_into(w);
}

// Delegates to TypeIdentifier::decode, so each nested type reference costs exactly what that
// decoder reads.
Result<TypeIdentifier, DecodeError> dec_ti(BufferReader& r) {
    return TypeIdentifier::decode(r);
}

// Used as the element callback for the optional unit and hash_id strings in enc_member_builtin.
EncodeResult enc_string(BufferWriter& w, const std::string& s) {
    return w.write_string(s);
}

// Used both inside read_optional and, through delimited, as the whole body of the complete
// annotation header.
Result<std::string, DecodeError> dec_string(BufferReader& r) {
    return r.read_string();
}

// Union case labels are written as a plain sequence of 32-bit signed values. The element callback
// writes only the i32, without wrapping each label in a delimiter.
EncodeResult enc_labels(BufferWriter& w, const std::vector<std::int32_t>& labels) {
    // The count must fit in 32 bits. A vector with 4294967296 labels is rejected here, before any
    // byte of the sequence is written.
    if (labels.size() > std::numeric_limits<std::uint32_t>::max()) {
        return unexpected(
            EncodeError::value_out_of_range("union label sequence length exceeds u32::MAX"));
    }
    // Each label is written with write_i32 and always succeeds, so the only failure left is the
    // one reported by write_plain_seq itself.
    return write_plain_seq(w, labels, [](BufferWriter& b, std::int32_t v) -> EncodeResult {
        b.write_i32(v);
        return {};
    });
}

// Mirrors enc_labels: each element is a bare i32 read in order. The decoded vector keeps the wire
// order of the labels.
Result<std::vector<std::int32_t>, DecodeError> dec_labels(BufferReader& r) {
    return read_plain_seq<std::int32_t>(r, [](BufferReader& b) { return b.read_i32(); });
}

// AnnotationParameterValue (a FINAL union on a TypeKind octet).
EncodeResult enc_value(BufferWriter& w, const AnnotationParameterValue& v) {
    // The kind octet comes first, and the switch then picks how many payload bytes follow. The
    // case groups here and in dec_value must stay identical, or a value is read back with the
    // wrong width.
    w.write_u8(v.kind);
    switch (v.kind) {
        case 0x01:  // TK_BOOLEAN
        case 0x02:  // TK_BYTE
        case 0x10:  // TK_CHAR8
            // Only the low 8 bits of value are written. For example, value 0x1FF goes out as 0xFF.
            w.write_u8(static_cast<std::uint8_t>(v.value));
            return {};
        case 0x03:  // TK_INT16
        case 0x06:  // TK_UINT16
            // Only the low 16 bits are written. For example, 0x12345 goes out as 0x2345.
            w.write_u16(static_cast<std::uint16_t>(v.value));
            return {};
        case 0x04:     // TK_INT32
        case 0x07:     // TK_UINT32
        // Floats share the u32 path. Since dec_value stores the raw 32 bits into value, for
        // TK_FLOAT32 value carries the bit pattern, not a converted number.
        case 0x09:     // TK_FLOAT32
        case TK_ENUM:  // enumerated_value
            w.write_u32(static_cast<std::uint32_t>(v.value));
            return {};
        case 0x05:  // TK_INT64
        case 0x08:  // TK_UINT64
        case 0x0A:  // TK_FLOAT64
            // The full 64-bit value is written unchanged. TK_FLOAT64 likewise travels as its raw
            // bits.
            w.write_u64(v.value);
            return {};
        case TK_STRING8:
            // Strings travel in text, not in value. For this kind only text is written.
            return w.write_string(v.text);
        // Any kind not listed above keeps only its octet plus an empty delimited body, and both
        // value and text are dropped on the wire.
        default:
            // ExtendedAnnotationParameterValue: an empty MUTABLE structure.
            return appendable(w, [](BufferWriter&) -> EncodeResult { return {}; });
    }
}

Result<AnnotationParameterValue, DecodeError> dec_value(BufferReader& r) {
    AnnotationParameterValue v;
    // The kind is stored even when it is not recognised, so a decode followed by an encode writes
    // the same octet back.
    XT_LET(kind, r.read_u8());
    v.kind = kind;
    switch (kind) {
        // Same case groups as enc_value. The payload is zero-extended into value.
        case 0x01:
        case 0x02:
        case 0x10: {
            XT_LET(x, r.read_u8());
            // Zero-extension means a byte 0xFF decodes to 255, whatever the signedness the kind
            // implies.
            v.value = x;
            return v;
        }
        case 0x03:
        case 0x06: {
            // Likewise a 16-bit 0xFFFF becomes 65535 in value for both TK_INT16 and TK_UINT16.
            XT_LET(x, r.read_u16());
            v.value = x;
            return v;
        }
        case 0x04:
        case 0x07:
        case 0x09:
        case TK_ENUM: {
            XT_LET(x, r.read_u32());
            v.value = x;
            return v;
        }
        case 0x05:
        case 0x08:
        case 0x0A: {
            XT_LET(x, r.read_u64());
            v.value = x;
            return v;
        }
        case TK_STRING8: {
            // The string is moved into text, and value keeps its default.
            XT_LET(text, r.read_string());
            v.text = std::move(text);
            return v;
        }
        default:
            // Reads and discards the delimited body, so the reader lands after it. v holds only
            // its kind.
            XT_TRY(delimited(r, [](BufferReader&) -> Result<void, DecodeError> { return {}; }));
            return v;
    }
}

// AppliedAnnotationParameter (appendable): name hash, value.
EncodeResult enc_applied_param(BufferWriter& w, const AppliedAnnotationParameter& p) {
    // The hash comes before the value inside one delimiter. dec_applied_param reads them in that
    // order.
    return appendable(w, [&](BufferWriter& b) {
        enc_hash(b, p.paramname_hash);
        return enc_value(b, p.value);
    });
}

Result<AppliedAnnotationParameter, DecodeError> dec_applied_param(BufferReader& r) {
    // Fields are read into locals and assigned only once every read has returned. The same shape
    // is used by the decoders below.
    return delimited(r, [](BufferReader& b) -> Result<AppliedAnnotationParameter, DecodeError> {
        AppliedAnnotationParameter p;
        XT_LET(h, dec_hash(b));
        XT_LET(v, dec_value(b));
        p.paramname_hash = h;
        p.value = std::move(v);
        return p;
    });
}

// AppliedAnnotation (appendable): annotation type, optional parameter sequence.
EncodeResult enc_applied(BufferWriter& w, const AppliedAnnotation& a) {
    return appendable(w, [&](BufferWriter& b) -> EncodeResult {
        // The annotation's type identifier comes first. Its failure ends the encode before any
        // parameter is written.
        XT_TRY(enc_ti(b, a.annotation_typeid));
        // The parameter list is optional. When present, it is a sequence whose elements each carry
        // their own delimiter from enc_applied_param.
        return write_optional(b, a.param_seq, [](BufferWriter& bb, const auto& seq) {
            return write_seq(bb, seq, enc_applied_param);
        });
    });
}

Result<AppliedAnnotation, DecodeError> dec_applied(BufferReader& r) {
    return delimited(r, [](BufferReader& b) -> Result<AppliedAnnotation, DecodeError> {
        AppliedAnnotation a;
        XT_LET(t, dec_ti(b));
        // Reads the presence marker and then, only if the list is present, a sequence of delimited
        // parameters.
        XT_LET(params,
               read_optional<std::vector<AppliedAnnotationParameter>>(b, [](BufferReader& bb) {
                   return read_seq<AppliedAnnotationParameter>(bb, dec_applied_param);
               }));
        a.annotation_typeid = std::move(t);
        a.param_seq = std::move(params);
        return a;
    });
}

// Custom annotations are an optional sequence of applied annotations. They are shared by type
// details, member details, collection elements, alias bodies and union discriminators.
EncodeResult enc_custom(BufferWriter& w, const std::optional<AppliedAnnotationSeq>& seq) {
    return write_optional(w, seq, [](BufferWriter& b, const AppliedAnnotationSeq& s) {
        return write_seq(b, s, enc_applied);
    });
}

// Mirrors enc_custom. An absent sequence decodes to std::nullopt rather than to an empty vector,
// so the two cases stay distinct on a round trip.
Result<std::optional<AppliedAnnotationSeq>, DecodeError> dec_custom(BufferReader& r) {
    return read_optional<AppliedAnnotationSeq>(
        r, [](BufferReader& b) { return read_seq<AppliedAnnotation>(b, dec_applied); });
}

// AppliedBuiltinMemberAnnotations (appendable): unit, min, max, hash_id, each optional.
EncodeResult enc_member_builtin(BufferWriter& w, const AppliedBuiltinMemberAnnotations& a) {
    // The four optionals always go in the order unit, min, max, hash_id. min and max reuse
    // enc_value, so each carries its own kind octet.
    return appendable(w, [&](BufferWriter& b) -> EncodeResult {
        // An absent unit still writes its presence marker, so the later optionals stay at fixed
        // relative positions.
        XT_TRY(write_optional(b, a.unit, enc_string));
        XT_TRY(write_optional(b, a.min, enc_value));
        XT_TRY(write_optional(b, a.max, enc_value));
        return write_optional(b, a.hash_id, enc_string);
    });
}

Result<AppliedBuiltinMemberAnnotations, DecodeError> dec_member_builtin(BufferReader& r) {
    return delimited(r,
                     [](BufferReader& b) -> Result<AppliedBuiltinMemberAnnotations, DecodeError> {
                         AppliedBuiltinMemberAnnotations a;
                         // Reads are in the same order as enc_member_builtin. Swapping min and max
                         // here would silently exchange them, because both have the same shape.
                         XT_LET(unit, read_optional<std::string>(b, dec_string));
                         XT_LET(min, read_optional<AnnotationParameterValue>(b, dec_value));
                         XT_LET(max, read_optional<AnnotationParameterValue>(b, dec_value));
                         XT_LET(hash_id, read_optional<std::string>(b, dec_string));
                         a.unit = std::move(unit);
                         a.min = std::move(min);
                         a.max = std::move(max);
                         a.hash_id = std::move(hash_id);
                         return a;
                     });
}

EncodeResult enc_opt_member_builtin(BufferWriter& w,
                                    const std::optional<AppliedBuiltinMemberAnnotations>& a) {
    // Adds the optional marker around the delimited builtin block. Callers pass the std::optional
    // field straight through.
    return write_optional(w, a, enc_member_builtin);
}

Result<std::optional<AppliedBuiltinMemberAnnotations>, DecodeError> dec_opt_member_builtin(
    BufferReader& r) {
    // The read side of enc_opt_member_builtin. An absent block yields std::nullopt without reading
    // a delimiter.
    return read_optional<AppliedBuiltinMemberAnnotations>(r, dec_member_builtin);
}

// AppliedVerbatimAnnotation (final): placement, language, text.
EncodeResult enc_verbatim(BufferWriter& w, const AppliedVerbatimAnnotation& v) {
    // The verbatim annotation has no delimiter, just three strings back to back. Its readers
    // therefore depend on exactly these three strings in this order.
    XT_TRY(w.write_string(v.placement));
    XT_TRY(w.write_string(v.language));
    return w.write_string(v.text);
}

Result<AppliedVerbatimAnnotation, DecodeError> dec_verbatim(BufferReader& r) {
    AppliedVerbatimAnnotation v;
    // Reads placement, language and text in the writer's order.
    XT_LET(placement, r.read_string());
    XT_LET(language, r.read_string());
    XT_LET(text, r.read_string());
    v.placement = std::move(placement);
    v.language = std::move(language);
    v.text = std::move(text);
    return v;
}

// AppliedBuiltinTypeAnnotations (appendable): optional verbatim.
EncodeResult enc_type_builtin(BufferWriter& w, const AppliedBuiltinTypeAnnotations& a) {
    // The only field is the optional verbatim annotation, but it still sits inside its own
    // delimiter.
    return appendable(w,
                      [&](BufferWriter& b) { return write_optional(b, a.verbatim, enc_verbatim); });
}

Result<AppliedBuiltinTypeAnnotations, DecodeError> dec_type_builtin(BufferReader& r) {
    return delimited(r, [](BufferReader& b) -> Result<AppliedBuiltinTypeAnnotations, DecodeError> {
        // The single optional field is decoded and wrapped into the aggregate directly.
        XT_LET(v, read_optional<AppliedVerbatimAnnotation>(b, dec_verbatim));
        return AppliedBuiltinTypeAnnotations{std::move(v)};
    });
}

EncodeResult enc_opt_type_builtin(BufferWriter& w,
                                  const std::optional<AppliedBuiltinTypeAnnotations>& a) {
    // The outer optional decides whether the delimited builtin block is present at all.
    return write_optional(w, a, enc_type_builtin);
}

Result<std::optional<AppliedBuiltinTypeAnnotations>, DecodeError> dec_opt_type_builtin(
    BufferReader& r) {
    // The read side of enc_opt_type_builtin, used by type details and union discriminators.
    return read_optional<AppliedBuiltinTypeAnnotations>(r, dec_type_builtin);
}

// CompleteTypeDetail (final).
EncodeResult enc_type_detail(BufferWriter& w, const CompleteTypeDetail& d) {
    // The order is builtin annotations, custom annotations, then name. CompleteMemberDetail uses a
    // different order, with the name first, so the two must not be copied from each other.
    XT_TRY(enc_opt_type_builtin(w, d.ann_builtin));
    XT_TRY(enc_custom(w, d.ann_custom));
    return w.write_string(d.type_name);
}

Result<CompleteTypeDetail, DecodeError> dec_type_detail(BufferReader& r) {
    CompleteTypeDetail d;
    // The same order as enc_type_detail. There is no delimiter of its own, because callers wrap it
    // when the enclosing structure needs one.
    XT_LET(builtin, dec_opt_type_builtin(r));
    XT_LET(custom, dec_custom(r));
    XT_LET(name, r.read_string());
    d.ann_builtin = std::move(builtin);
    d.ann_custom = std::move(custom);
    d.type_name = std::move(name);
    return d;
}

// CompleteMemberDetail (final).
EncodeResult enc_member_detail(BufferWriter& w, const CompleteMemberDetail& d) {
    // The member name comes first, unlike CompleteTypeDetail, where type_name is last.
    XT_TRY(w.write_string(d.name));
    XT_TRY(enc_opt_member_builtin(w, d.ann_builtin));
    return enc_custom(w, d.ann_custom);
}

Result<CompleteMemberDetail, DecodeError> dec_member_detail(BufferReader& r) {
    CompleteMemberDetail d;
    // The read order is name, builtin, custom, matching enc_member_detail.
    XT_LET(name, r.read_string());
    XT_LET(builtin, dec_opt_member_builtin(r));
    XT_LET(custom, dec_custom(r));
    d.name = std::move(name);
    d.ann_builtin = std::move(builtin);
    d.ann_custom = std::move(custom);
    return d;
}

// An empty APPENDABLE header (MinimalAliasHeader, MinimalUnionHeader, ...).
EncodeResult enc_empty(BufferWriter& w) {
    // The delimiter still occupies bytes on the wire, so every encoder that emits an empty header
    // must be matched by a decoder that consumes one.
    return appendable(w, [](BufferWriter&) -> EncodeResult { return {}; });
}

Result<void, DecodeError> dec_empty(BufferReader& r) {
    // Consumes the empty delimited header and produces nothing. Its only effect is advancing the
    // reader past it.
    return delimited(r, [](BufferReader&) -> Result<void, DecodeError> { return {}; });
}

// ---- Minimal forms ------------------------------------------------------------------------------

EncodeResult enc(BufferWriter& w, const MinimalStructType& t) {
    // The struct flags lie outside any delimiter. Next comes a header holding only base_type, and
    // then the member sequence.
    w.write_u16(t.struct_flags);
    // The minimal struct header carries just the base type identifier, inside its own delimiter.
    XT_TRY(appendable(w, [&](BufferWriter& b) { return enc_ti(b, t.base_type); }));
    // Each member is wrapped in its own delimiter, so the members can be read one by one through
    // read_seq.
    return write_seq(w, t.member_seq, [](BufferWriter& b, const MinimalStructMember& m) {
        return appendable(b, [&](BufferWriter& bb) -> EncodeResult {
            // Member fields go in the order id, flags, type, name hash. The decoder below must
            // read them in that order.
            bb.write_u32(m.member_id);
            bb.write_u16(m.member_flags);
            XT_TRY(enc_ti(bb, m.member_type_id));
            // enc_hash returns nothing, so it is not passed through XT_TRY. Only the type
            // identifier can fail inside a member.
            enc_hash(bb, m.name_hash);
            return {};
        });
    });
}

Result<MinimalStructType, DecodeError> dec_minimal_struct(BufferReader& r) {
    MinimalStructType t;
    XT_LET(flags, r.read_u16());
    // The header's only content is the base type, so dec_ti itself serves as the delimited body.
    XT_LET(base, delimited(r, dec_ti));
    // Each member is decoded from its own delimited region, mirroring the nested appendable calls
    // in the encoder.
    XT_LET(members, read_seq<MinimalStructMember>(r, [](BufferReader& b) {
               return delimited(b,
                                [](BufferReader& bb) -> Result<MinimalStructMember, DecodeError> {
                                    MinimalStructMember m;
                                    XT_LET(id, bb.read_u32());
                                    XT_LET(mflags, bb.read_u16());
                                    XT_LET(type, dec_ti(bb));
                                    XT_LET(h, dec_hash(bb));
                                    m.member_id = id;
                                    m.member_flags = mflags;
                                    m.member_type_id = std::move(type);
                                    m.name_hash = h;
                                    return m;
                                });
           }));
    // The struct's fields are assigned only after the header and every member have been decoded.
    t.struct_flags = flags;
    t.base_type = std::move(base);
    t.member_seq = std::move(members);
    return t;
}

EncodeResult enc(BufferWriter& w, const MinimalUnionType& t) {
    // Union layout: flags, an empty header, a delimited discriminator block (flags and type), then
    // the members.
    w.write_u16(t.union_flags);
    // The minimal union header has no fields, yet its delimiter is always written.
    XT_TRY(enc_empty(w));
    // The discriminator flags come before the discriminator type inside one delimiter.
    XT_TRY(appendable(w, [&](BufferWriter& b) {
        b.write_u16(t.discriminator_flags);
        return enc_ti(b, t.discriminator_type);
    }));
    // Each member holds id, flags, type, labels and name hash, in that order and inside its own
    // delimiter.
    return write_seq(w, t.member_seq, [](BufferWriter& b, const MinimalUnionMember& m) {
        return appendable(b, [&](BufferWriter& bb) -> EncodeResult {
            bb.write_u32(m.member_id);
            bb.write_u16(m.member_flags);
            XT_TRY(enc_ti(bb, m.type_id));
            // The label sequence sits between the type and the hash. This is the only member field
            // here that can fail for size reasons.
            XT_TRY(enc_labels(bb, m.label_seq));
            enc_hash(bb, m.name_hash);
            return {};
        });
    });
}

Result<MinimalUnionType, DecodeError> dec_minimal_union(BufferReader& r) {
    MinimalUnionType t;
    XT_LET(flags, r.read_u16());
    // Skips the empty header the encoder always writes.
    XT_TRY(dec_empty(r));
    // This lambda returns void, so it stores the discriminator fields into t through the
    // by-reference capture instead of returning them.
    XT_TRY(delimited(r, [&](BufferReader& b) -> Result<void, DecodeError> {
        XT_LET(dflags, b.read_u16());
        XT_LET(dtype, dec_ti(b));
        t.discriminator_flags = dflags;
        t.discriminator_type = std::move(dtype);
        return {};
    }));
    // The member sequence follows the discriminator block. Each member's labels are read between
    // its type and its hash.
    XT_LET(members, read_seq<MinimalUnionMember>(r, [](BufferReader& b) {
               return delimited(b, [](BufferReader& bb) -> Result<MinimalUnionMember, DecodeError> {
                   MinimalUnionMember m;
                   XT_LET(id, bb.read_u32());
                   XT_LET(mflags, bb.read_u16());
                   XT_LET(type, dec_ti(bb));
                   XT_LET(labels, dec_labels(bb));
                   XT_LET(h, dec_hash(bb));
                   m.member_id = id;
                   m.member_flags = mflags;
                   m.type_id = std::move(type);
                   m.label_seq = std::move(labels);
                   m.name_hash = h;
                   return m;
               });
           }));
    t.union_flags = flags;
    t.member_seq = std::move(members);
    return t;
}

EncodeResult enc(BufferWriter& w, const MinimalAnnotationType& t) {
    // Annotation layout: flag, an empty header, then the parameters. Each parameter is delimited
    // and holds flags, type, name hash and default value.
    w.write_u16(t.annotation_flag);
    XT_TRY(enc_empty(w));
    return write_seq(w, t.member_seq, [](BufferWriter& b, const MinimalAnnotationParameter& p) {
        return appendable(b, [&](BufferWriter& bb) -> EncodeResult {
            bb.write_u16(p.member_flags);
            XT_TRY(enc_ti(bb, p.member_type_id));
            enc_hash(bb, p.name_hash);
            // The default value carries its own kind octet through enc_value, so parameters of any
            // kind share one layout.
            return enc_value(bb, p.default_value);
        });
    });
}

Result<MinimalAnnotationType, DecodeError> dec_minimal_annotation(BufferReader& r) {
    MinimalAnnotationType t;
    XT_LET(flags, r.read_u16());
    XT_TRY(dec_empty(r));
    // Each parameter's fields are read in the encoder's order: flags, type, hash, value.
    XT_LET(params, read_seq<MinimalAnnotationParameter>(r, [](BufferReader& b) {
               return delimited(
                   b, [](BufferReader& bb) -> Result<MinimalAnnotationParameter, DecodeError> {
                       MinimalAnnotationParameter p;
                       XT_LET(pflags, bb.read_u16());
                       XT_LET(type, dec_ti(bb));
                       XT_LET(h, dec_hash(bb));
                       XT_LET(v, dec_value(bb));
                       p.member_flags = pflags;
                       p.member_type_id = std::move(type);
                       p.name_hash = h;
                       p.default_value = std::move(v);
                       return p;
                   });
           }));
    t.annotation_flag = flags;
    t.member_seq = std::move(params);
    return t;
}

EncodeResult enc(BufferWriter& w, const MinimalAliasType& t) {
    // Alias layout: flags, an empty header, then a delimited body holding the related flags and
    // related type.
    w.write_u16(t.alias_flags);
    XT_TRY(enc_empty(w));
    return appendable(w, [&](BufferWriter& b) {
        // The related flags come before the related type. dec_minimal_alias reads them in the same
        // order.
        b.write_u16(t.related_flags);
        return enc_ti(b, t.related_type);
    });
}

Result<MinimalAliasType, DecodeError> dec_minimal_alias(BufferReader& r) {
    MinimalAliasType t;
    XT_LET(flags, r.read_u16());
    XT_TRY(dec_empty(r));
    // The body lambda returns void and writes the related fields into t through the capture.
    XT_TRY(delimited(r, [&](BufferReader& b) -> Result<void, DecodeError> {
        XT_LET(rflags, b.read_u16());
        XT_LET(type, dec_ti(b));
        t.related_flags = rflags;
        t.related_type = std::move(type);
        return {};
    }));
    t.alias_flags = flags;
    return t;
}

// MinimalCollectionElement (appendable): element flags, type.
EncodeResult enc_min_element(BufferWriter& w, const MinimalCollectionElement& e) {
    // A collection element is its flags and its type inside a delimiter. Sequences and arrays use
    // one element, maps use two.
    return appendable(w, [&](BufferWriter& b) {
        b.write_u16(e.element_flags);
        return enc_ti(b, e.type);
    });
}

Result<MinimalCollectionElement, DecodeError> dec_min_element(BufferReader& r) {
    return delimited(r, [](BufferReader& b) -> Result<MinimalCollectionElement, DecodeError> {
        XT_LET(flags, b.read_u16());
        XT_LET(type, dec_ti(b));
        // The aggregate is built in declaration order: flags, then type.
        return MinimalCollectionElement{flags, std::move(type)};
    });
}

// MinimalCollectionHeader (appendable): the bound.
EncodeResult enc_min_bound(BufferWriter& w, std::uint32_t bound) {
    // The collection header holds only the bound, and it is still delimited. Sequences and maps
    // share it.
    return appendable(w, [&](BufferWriter& b) -> EncodeResult {
        b.write_u32(bound);
        return {};
    });
}

Result<std::uint32_t, DecodeError> dec_min_bound(BufferReader& r) {
    // Reads the single u32 bound from within its delimiter.
    return delimited(r, [](BufferReader& b) { return b.read_u32(); });
}

// Array bounds are a plain sequence of u32, one per dimension. For example, bound_seq {3, 4}
// writes 3 and then 4.
EncodeResult enc_bounds(BufferWriter& w, const std::vector<std::uint32_t>& bounds) {
    return write_plain_seq(w, bounds, [](BufferWriter& b, std::uint32_t v) -> EncodeResult {
        b.write_u32(v);
        return {};
    });
}

Result<std::vector<std::uint32_t>, DecodeError> dec_bounds(BufferReader& r) {
    // Mirrors enc_bounds. The decoded vector keeps the dimensions in wire order.
    return read_plain_seq<std::uint32_t>(r, [](BufferReader& b) { return b.read_u32(); });
}

EncodeResult enc(BufferWriter& w, const MinimalSequenceType& t) {
    // Sequence layout: flag, delimited bound, delimited element. A minimal sequence has no outer
    // delimiter.
    w.write_u16(t.collection_flag);
    XT_TRY(enc_min_bound(w, t.bound));
    return enc_min_element(w, t.element);
}

Result<MinimalSequenceType, DecodeError> dec_minimal_sequence(BufferReader& r) {
    XT_LET(flags, r.read_u16());
    XT_LET(bound, dec_min_bound(r));
    XT_LET(element, dec_min_element(r));
    // Aggregate initialisation depends on MinimalSequenceType declaring flag, bound and element in
    // this order.
    return MinimalSequenceType{flags, bound, std::move(element)};
}

EncodeResult enc(BufferWriter& w, const MinimalArrayType& t) {
    w.write_u16(t.collection_flag);
    // The minimal array header is just the bounds sequence inside a delimiter. The array itself is
    // written with no outer delimiter.
    XT_TRY(appendable(w, [&](BufferWriter& b) { return enc_bounds(b, t.bound_seq); }));
    return enc_min_element(w, t.element);
}

Result<MinimalArrayType, DecodeError> dec_minimal_array(BufferReader& r) {
    XT_LET(flags, r.read_u16());
    // dec_bounds becomes the whole delimited body of the header.
    XT_LET(bounds, delimited(r, dec_bounds));
    XT_LET(element, dec_min_element(r));
    return MinimalArrayType{flags, std::move(bounds), std::move(element)};
}

EncodeResult enc(BufferWriter& w, const MinimalMapType& t) {
    // Map layout: flag, bound, key element, value element. Key and value have the same shape, so
    // swapping them would go undetected.
    w.write_u16(t.collection_flag);
    XT_TRY(enc_min_bound(w, t.bound));
    XT_TRY(enc_min_element(w, t.key));
    return enc_min_element(w, t.element);
}

Result<MinimalMapType, DecodeError> dec_minimal_map(BufferReader& r) {
    XT_LET(flags, r.read_u16());
    XT_LET(bound, dec_min_bound(r));
    // The key is read before the element, matching the encoder.
    XT_LET(key, dec_min_element(r));
    XT_LET(element, dec_min_element(r));
    return MinimalMapType{flags, bound, std::move(key), std::move(element)};
}

// CommonEnumeratedLiteral (appendable): value, flags.
EncodeResult enc_literal_common(BufferWriter& w, std::int32_t value, std::uint16_t flags) {
    // The shared literal prefix is value then flags, in its own delimiter. Minimal and complete
    // enum literals both begin with it.
    return appendable(w, [&](BufferWriter& b) -> EncodeResult {
        b.write_i32(value);
        b.write_u16(flags);
        return {};
    });
}

// A decode-side bundle, because the common literal decoder must hand back two fields at once.
struct LiteralCommon {
    std::int32_t value;
    std::uint16_t flags;
};

Result<LiteralCommon, DecodeError> dec_literal_common(BufferReader& r) {
    // Reads value then flags from inside the delimiter, in enc_literal_common's order.
    return delimited(r, [](BufferReader& b) -> Result<LiteralCommon, DecodeError> {
        XT_LET(value, b.read_i32());
        XT_LET(flags, b.read_u16());
        return LiteralCommon{value, flags};
    });
}

EncodeResult enc(BufferWriter& w, const MinimalEnumeratedType& t) {
    // Enum layout: flags, a header holding only bit_bound, then the literals. Unlike the bitmask,
    // the enumeration has no outer delimiter.
    w.write_u16(t.enum_flags);
    XT_TRY(appendable(w, [&](BufferWriter& b) -> EncodeResult {
        b.write_u16(t.bit_bound);
        return {};
    }));
    // Each literal has its own delimiter, which contains the delimited common part followed by the
    // name hash. Each literal therefore nests two delimiters.
    return write_seq(w, t.literal_seq, [](BufferWriter& b, const MinimalEnumeratedLiteral& l) {
        return appendable(b, [&](BufferWriter& bb) -> EncodeResult {
            XT_TRY(enc_literal_common(bb, l.value, l.flags));
            enc_hash(bb, l.name_hash);
            return {};
        });
    });
}

// Reads the header that holds only bit_bound. Both the minimal enum and the minimal bitmask use
// it.
Result<std::uint16_t, DecodeError> dec_bit_bound(BufferReader& r) {
    return delimited(r, [](BufferReader& b) { return b.read_u16(); });
}

Result<MinimalEnumeratedType, DecodeError> dec_minimal_enum(BufferReader& r) {
    MinimalEnumeratedType t;
    XT_LET(flags, r.read_u16());
    XT_LET(bit_bound, dec_bit_bound(r));
    XT_LET(literals, read_seq<MinimalEnumeratedLiteral>(r, [](BufferReader& b) {
               return delimited(
                   b, [](BufferReader& bb) -> Result<MinimalEnumeratedLiteral, DecodeError> {
                       // The common part is decoded through its own delimiter before the hash that
                       // follows it.
                       XT_LET(common, dec_literal_common(bb));
                       XT_LET(h, dec_hash(bb));
                       return MinimalEnumeratedLiteral{common.value, common.flags, h};
                   });
           }));
    t.enum_flags = flags;
    t.bit_bound = bit_bound;
    t.literal_seq = std::move(literals);
    return t;
}

EncodeResult enc(BufferWriter& w, const MinimalBitmaskType& t) {
    // MinimalBitmaskType itself is APPENDABLE, unlike the enumeration.
    return appendable(w, [&](BufferWriter& o) -> EncodeResult {
        // Inside the outer delimiter come the flags, a header holding bit_bound, and the flag
        // sequence.
        o.write_u16(t.bitmask_flags);
        XT_TRY(appendable(o, [&](BufferWriter& b) -> EncodeResult {
            b.write_u16(t.bit_bound);
            return {};
        }));
        // Each bit flag holds position, flags and name hash in its own delimiter.
        return write_seq(o, t.flag_seq, [](BufferWriter& b, const MinimalBitflag& f) {
            return appendable(b, [&](BufferWriter& bb) -> EncodeResult {
                bb.write_u16(f.position);
                bb.write_u16(f.flags);
                enc_hash(bb, f.name_hash);
                return {};
            });
        });
    });
}

Result<MinimalBitmaskType, DecodeError> dec_minimal_bitmask(BufferReader& r) {
    // The whole bitmask body is read inside one delimiter, matching the extra appendable in the
    // encoder.
    return delimited(r, [](BufferReader& o) -> Result<MinimalBitmaskType, DecodeError> {
        MinimalBitmaskType t;
        XT_LET(flags, o.read_u16());
        XT_LET(bit_bound, dec_bit_bound(o));
        XT_LET(bitflags, read_seq<MinimalBitflag>(o, [](BufferReader& b) {
                   return delimited(b, [](BufferReader& bb) -> Result<MinimalBitflag, DecodeError> {
                       XT_LET(position, bb.read_u16());
                       XT_LET(fflags, bb.read_u16());
                       XT_LET(h, dec_hash(bb));
                       return MinimalBitflag{position, fflags, h};
                   });
               }));
        t.bitmask_flags = flags;
        t.bit_bound = bit_bound;
        t.flag_seq = std::move(bitflags);
        return t;
    });
}

// CommonBitfield (final): position, flags, bit count, holder kind.
void enc_bitfield_common(BufferWriter& w, std::uint16_t position, std::uint16_t flags,
                         std::uint8_t bitcount, std::uint8_t holder) {
    // The bitfield's shared prefix is four fields back to back with no delimiter: position, flags,
    // bit count and holder kind.
    w.write_u16(position);
    w.write_u16(flags);
    w.write_u8(bitcount);
    w.write_u8(holder);
}

// Holds the four values the common bitfield decoder returns together.
struct BitfieldCommon {
    std::uint16_t position;
    std::uint16_t flags;
    std::uint8_t bitcount;
    std::uint8_t holder;
};

Result<BitfieldCommon, DecodeError> dec_bitfield_common(BufferReader& r) {
    // Reads position, flags, bit count and holder in the writer's order.
    XT_LET(position, r.read_u16());
    XT_LET(flags, r.read_u16());
    XT_LET(bitcount, r.read_u8());
    XT_LET(holder, r.read_u8());
    return BitfieldCommon{position, flags, bitcount, holder};
}

EncodeResult enc(BufferWriter& w, const MinimalBitsetType& t) {
    // Bitset layout: an outer delimiter containing the flags, an empty header, then the fields.
    // Each field holds the common part and the name hash.
    return appendable(w, [&](BufferWriter& o) -> EncodeResult {
        o.write_u16(t.bitset_flags);
        XT_TRY(enc_empty(o));
        return write_seq(o, t.field_seq, [](BufferWriter& b, const MinimalBitfield& f) {
            return appendable(b, [&](BufferWriter& bb) -> EncodeResult {
                // The holder_type field travels as the last byte of the common part.
                enc_bitfield_common(bb, f.position, f.flags, f.bitcount, f.holder_type);
                enc_hash(bb, f.name_hash);
                return {};
            });
        });
    });
}

Result<MinimalBitsetType, DecodeError> dec_minimal_bitset(BufferReader& r) {
    // The whole body is delimited, then the empty header is skipped before the fields.
    return delimited(r, [](BufferReader& o) -> Result<MinimalBitsetType, DecodeError> {
        MinimalBitsetType t;
        XT_LET(flags, o.read_u16());
        XT_TRY(dec_empty(o));
        XT_LET(fields, read_seq<MinimalBitfield>(o, [](BufferReader& b) {
                   return delimited(
                       b, [](BufferReader& bb) -> Result<MinimalBitfield, DecodeError> {
                           XT_LET(c, dec_bitfield_common(bb));
                           XT_LET(h, dec_hash(bb));
                           // The MinimalBitfield aggregate is built from the common part plus the
                           // hash, in declaration order.
                           return MinimalBitfield{c.position, c.flags, c.bitcount, c.holder, h};
                       });
               }));
        t.bitset_flags = flags;
        t.field_seq = std::move(fields);
        return t;
    });
}

// ---- Complete forms -----------------------------------------------------------------------------

EncodeResult enc(BufferWriter& w, const CompleteStructType& t) {
    // Complete struct: flags, then a delimited header with base type followed by type detail, then
    // members that each carry a member detail instead of a hash.
    w.write_u16(t.struct_flags);
    // The base type must come before the detail inside the header, because dec_complete_struct
    // reads dec_ti first.
    XT_TRY(appendable(w, [&](BufferWriter& b) -> EncodeResult {
        XT_TRY(enc_ti(b, t.base_type));
        return enc_type_detail(b, t.detail);
    }));
    return write_seq(w, t.member_seq, [](BufferWriter& b, const CompleteStructMember& m) {
        return appendable(b, [&](BufferWriter& bb) -> EncodeResult {
            // Members are id, flags, type and full member detail. The name travels as a string
            // inside the detail.
            bb.write_u32(m.member_id);
            bb.write_u16(m.member_flags);
            XT_TRY(enc_ti(bb, m.member_type_id));
            return enc_member_detail(bb, m.detail);
        });
    });
}

Result<CompleteStructType, DecodeError> dec_complete_struct(BufferReader& r) {
    CompleteStructType t;
    XT_LET(flags, r.read_u16());
    // The header lambda fills base_type and detail in t through the capture.
    XT_TRY(delimited(r, [&](BufferReader& b) -> Result<void, DecodeError> {
        XT_LET(base, dec_ti(b));
        XT_LET(detail, dec_type_detail(b));
        t.base_type = std::move(base);
        t.detail = std::move(detail);
        return {};
    }));
    // Each member is decoded from its own delimited region, as in the minimal form, but ends with
    // a member detail.
    XT_LET(members, read_seq<CompleteStructMember>(r, [](BufferReader& b) {
               return delimited(b,
                                [](BufferReader& bb) -> Result<CompleteStructMember, DecodeError> {
                                    CompleteStructMember m;
                                    XT_LET(id, bb.read_u32());
                                    XT_LET(mflags, bb.read_u16());
                                    XT_LET(type, dec_ti(bb));
                                    XT_LET(detail, dec_member_detail(bb));
                                    m.member_id = id;
                                    m.member_flags = mflags;
                                    m.member_type_id = std::move(type);
                                    m.detail = std::move(detail);
                                    return m;
                                });
           }));
    t.struct_flags = flags;
    t.member_seq = std::move(members);
    return t;
}

EncodeResult enc(BufferWriter& w, const CompleteUnionType& t) {
    // Complete union: flags, a header holding only the type detail, a discriminator block, then
    // the members. The minimal union header, by contrast, is empty.
    w.write_u16(t.union_flags);
    XT_TRY(appendable(w, [&](BufferWriter& b) { return enc_type_detail(b, t.detail); }));
    // The discriminator block adds optional builtin and custom annotations after the flags and
    // type.
    XT_TRY(appendable(w, [&](BufferWriter& b) -> EncodeResult {
        b.write_u16(t.discriminator_flags);
        XT_TRY(enc_ti(b, t.discriminator_type));
        XT_TRY(enc_opt_type_builtin(b, t.discriminator_ann_builtin));
        return enc_custom(b, t.discriminator_ann_custom);
    }));
    return write_seq(w, t.member_seq, [](BufferWriter& b, const CompleteUnionMember& m) {
        return appendable(b, [&](BufferWriter& bb) -> EncodeResult {
            bb.write_u32(m.member_id);
            bb.write_u16(m.member_flags);
            XT_TRY(enc_ti(bb, m.type_id));
            // Labels sit between the member type and the member detail.
            XT_TRY(enc_labels(bb, m.label_seq));
            return enc_member_detail(bb, m.detail);
        });
    });
}

Result<CompleteUnionType, DecodeError> dec_complete_union(BufferReader& r) {
    CompleteUnionType t;
    XT_LET(flags, r.read_u16());
    // The header's sole content is the type detail, so dec_type_detail serves as the delimited
    // body.
    XT_LET(detail, delimited(r, dec_type_detail));
    // Reads the discriminator block in the encoder's order and stores the results into t.
    XT_TRY(delimited(r, [&](BufferReader& b) -> Result<void, DecodeError> {
        XT_LET(dflags, b.read_u16());
        XT_LET(dtype, dec_ti(b));
        XT_LET(builtin, dec_opt_type_builtin(b));
        XT_LET(custom, dec_custom(b));
        t.discriminator_flags = dflags;
        t.discriminator_type = std::move(dtype);
        t.discriminator_ann_builtin = std::move(builtin);
        t.discriminator_ann_custom = std::move(custom);
        return {};
    }));
    // Members are decoded with labels followed by the member detail, matching the encoder.
    XT_LET(members, read_seq<CompleteUnionMember>(r, [](BufferReader& b) {
               return delimited(b,
                                [](BufferReader& bb) -> Result<CompleteUnionMember, DecodeError> {
                                    CompleteUnionMember m;
                                    XT_LET(id, bb.read_u32());
                                    XT_LET(mflags, bb.read_u16());
                                    XT_LET(type, dec_ti(bb));
                                    XT_LET(labels, dec_labels(bb));
                                    XT_LET(mdetail, dec_member_detail(bb));
                                    m.member_id = id;
                                    m.member_flags = mflags;
                                    m.type_id = std::move(type);
                                    m.label_seq = std::move(labels);
                                    m.detail = std::move(mdetail);
                                    return m;
                                });
           }));
    t.union_flags = flags;
    t.detail = std::move(detail);
    t.member_seq = std::move(members);
    return t;
}

EncodeResult enc(BufferWriter& w, const CompleteAnnotationType& t) {
    // Complete annotation: flag, a header holding only the annotation name, then parameters that
    // carry a name string where the minimal form has a hash.
    w.write_u16(t.annotation_flag);
    XT_TRY(appendable(w, [&](BufferWriter& b) { return b.write_string(t.annotation_name); }));
    return write_seq(w, t.member_seq, [](BufferWriter& b, const CompleteAnnotationParameter& p) {
        return appendable(b, [&](BufferWriter& bb) -> EncodeResult {
            bb.write_u16(p.member_flags);
            XT_TRY(enc_ti(bb, p.member_type_id));
            // The parameter name comes after the type and before the default value.
            XT_TRY(bb.write_string(p.name));
            return enc_value(bb, p.default_value);
        });
    });
}

Result<CompleteAnnotationType, DecodeError> dec_complete_annotation(BufferReader& r) {
    CompleteAnnotationType t;
    XT_LET(flags, r.read_u16());
    // The header's only content is the annotation name, read as a string inside the delimiter.
    XT_LET(name, delimited(r, dec_string));
    XT_LET(params, read_seq<CompleteAnnotationParameter>(r, [](BufferReader& b) {
               return delimited(
                   b, [](BufferReader& bb) -> Result<CompleteAnnotationParameter, DecodeError> {
                       CompleteAnnotationParameter p;
                       XT_LET(pflags, bb.read_u16());
                       XT_LET(type, dec_ti(bb));
                       XT_LET(pname, bb.read_string());
                       XT_LET(v, dec_value(bb));
                       p.member_flags = pflags;
                       p.member_type_id = std::move(type);
                       p.name = std::move(pname);
                       p.default_value = std::move(v);
                       return p;
                   });
           }));
    t.annotation_flag = flags;
    t.annotation_name = std::move(name);
    t.member_seq = std::move(params);
    return t;
}

EncodeResult enc(BufferWriter& w, const CompleteAliasType& t) {
    // Complete alias: flags, a delimited type detail, then a body holding related flags, related
    // type, member-style builtin annotations and custom annotations.
    w.write_u16(t.alias_flags);
    XT_TRY(appendable(w, [&](BufferWriter& b) { return enc_type_detail(b, t.detail); }));
    return appendable(w, [&](BufferWriter& b) -> EncodeResult {
        b.write_u16(t.related_flags);
        XT_TRY(enc_ti(b, t.related_type));
        // The alias body uses the member builtin block (unit, min, max, hash_id), not the type
        // builtin block.
        XT_TRY(enc_opt_member_builtin(b, t.ann_builtin));
        return enc_custom(b, t.ann_custom);
    });
}

Result<CompleteAliasType, DecodeError> dec_complete_alias(BufferReader& r) {
    CompleteAliasType t;
    XT_LET(flags, r.read_u16());
    // The type detail is decoded first as its own delimited region, and the alias body follows.
    XT_LET(detail, delimited(r, dec_type_detail));
    XT_TRY(delimited(r, [&](BufferReader& b) -> Result<void, DecodeError> {
        XT_LET(rflags, b.read_u16());
        XT_LET(type, dec_ti(b));
        XT_LET(builtin, dec_opt_member_builtin(b));
        XT_LET(custom, dec_custom(b));
        t.related_flags = rflags;
        t.related_type = std::move(type);
        t.ann_builtin = std::move(builtin);
        t.ann_custom = std::move(custom);
        return {};
    }));
    t.alias_flags = flags;
    t.detail = std::move(detail);
    return t;
}

// CompleteCollectionElement (appendable): flags, type, then CompleteElementDetail (final).
EncodeResult enc_complete_element(BufferWriter& w, const CompleteCollectionElement& e) {
    // The element's detail is written inline inside the same delimiter, with no delimiter of its
    // own: builtin first, then custom.
    return appendable(w, [&](BufferWriter& b) -> EncodeResult {
        b.write_u16(e.element_flags);
        XT_TRY(enc_ti(b, e.type));
        XT_TRY(enc_opt_member_builtin(b, e.detail.ann_builtin));
        return enc_custom(b, e.detail.ann_custom);
    });
}

Result<CompleteCollectionElement, DecodeError> dec_complete_element(BufferReader& r) {
    // Reads flags, type, builtin and custom in that order and stores the last two into e.detail.
    return delimited(r, [](BufferReader& b) -> Result<CompleteCollectionElement, DecodeError> {
        CompleteCollectionElement e;
        XT_LET(flags, b.read_u16());
        XT_LET(type, dec_ti(b));
        XT_LET(builtin, dec_opt_member_builtin(b));
        XT_LET(custom, dec_custom(b));
        e.element_flags = flags;
        e.type = std::move(type);
        e.detail.ann_builtin = std::move(builtin);
        e.detail.ann_custom = std::move(custom);
        return e;
    });
}

// CompleteCollectionHeader (appendable): bound, optional type detail.
EncodeResult enc_complete_collection_header(BufferWriter& w, std::uint32_t bound,
                                            const std::optional<CompleteTypeDetail>& detail) {
    // The complete collection header holds the bound and then an optional type detail. Sequences
    // and maps use it, while complete arrays have their own header with a required detail.
    return appendable(w, [&](BufferWriter& b) {
        b.write_u32(bound);
        return write_optional(b, detail, enc_type_detail);
    });
}

// Carries the two header fields out of the delimited decoder.
struct CollectionHeaderParts {
    std::uint32_t bound;
    std::optional<CompleteTypeDetail> detail;
};

Result<CollectionHeaderParts, DecodeError> dec_complete_collection_header(BufferReader& r) {
    return delimited(r, [](BufferReader& b) -> Result<CollectionHeaderParts, DecodeError> {
        // The bound is read before the optional detail. An absent detail leaves the optional
        // empty.
        XT_LET(bound, b.read_u32());
        XT_LET(detail, read_optional<CompleteTypeDetail>(b, dec_type_detail));
        return CollectionHeaderParts{bound, std::move(detail)};
    });
}

EncodeResult enc(BufferWriter& w, const CompleteSequenceType& t) {
    // Complete sequence: flag, collection header, element. Like the minimal form, it has no outer
    // delimiter.
    w.write_u16(t.collection_flag);
    XT_TRY(enc_complete_collection_header(w, t.bound, t.detail));
    return enc_complete_element(w, t.element);
}

// Fields are assigned one by one, and the header's optional detail is moved into t.detail.
Result<CompleteSequenceType, DecodeError> dec_complete_sequence(BufferReader& r) {
    CompleteSequenceType t;
    XT_LET(flags, r.read_u16());
    XT_LET(header, dec_complete_collection_header(r));
    XT_LET(element, dec_complete_element(r));
    t.collection_flag = flags;
    t.bound = header.bound;
    t.detail = std::move(header.detail);
    t.element = std::move(element);
    return t;
}

EncodeResult enc(BufferWriter& w, const CompleteArrayType& t) {
    // CompleteArrayType is APPENDABLE in the IDL, unlike its minimal counterpart.
    return appendable(w, [&](BufferWriter& o) -> EncodeResult {
        // Inside the outer delimiter come the flag, a header holding the bounds followed by a
        // required type detail, and then the element.
        o.write_u16(t.collection_flag);
        XT_TRY(appendable(o, [&](BufferWriter& b) -> EncodeResult {
            XT_TRY(enc_bounds(b, t.bound_seq));
            return enc_type_detail(b, t.detail);
        }));
        return enc_complete_element(o, t.element);
    });
}

Result<CompleteArrayType, DecodeError> dec_complete_array(BufferReader& r) {
    // Reads the whole array body inside the outer delimiter, then the header's bounds and detail
    // in that order.
    return delimited(r, [](BufferReader& o) -> Result<CompleteArrayType, DecodeError> {
        CompleteArrayType t;
        XT_LET(flags, o.read_u16());
        XT_TRY(delimited(o, [&](BufferReader& b) -> Result<void, DecodeError> {
            XT_LET(bounds, dec_bounds(b));
            XT_LET(detail, dec_type_detail(b));
            t.bound_seq = std::move(bounds);
            t.detail = std::move(detail);
            return {};
        }));
        XT_LET(element, dec_complete_element(o));
        t.collection_flag = flags;
        t.element = std::move(element);
        return t;
    });
}

EncodeResult enc(BufferWriter& w, const CompleteMapType& t) {
    // Complete map order: flag, header, key element, value element.
    w.write_u16(t.collection_flag);
    XT_TRY(enc_complete_collection_header(w, t.bound, t.detail));
    XT_TRY(enc_complete_element(w, t.key));
    return enc_complete_element(w, t.element);
}

Result<CompleteMapType, DecodeError> dec_complete_map(BufferReader& r) {
    CompleteMapType t;
    XT_LET(flags, r.read_u16());
    XT_LET(header, dec_complete_collection_header(r));
    // The key is decoded before the element, matching enc for CompleteMapType.
    XT_LET(key, dec_complete_element(r));
    XT_LET(element, dec_complete_element(r));
    t.collection_flag = flags;
    t.bound = header.bound;
    t.detail = std::move(header.detail);
    t.key = std::move(key);
    t.element = std::move(element);
    return t;
}

// CompleteEnumeratedHeader (appendable): bit bound, type detail. Also the bitmask header.
EncodeResult enc_enum_header(BufferWriter& w, std::uint16_t bit_bound,
                             const CompleteTypeDetail& detail) {
    // The bit bound precedes the type detail inside one delimiter. Complete enums and complete
    // bitmasks both write this header.
    return appendable(w, [&](BufferWriter& b) {
        b.write_u16(bit_bound);
        return enc_type_detail(b, detail);
    });
}

// Holds the bit bound and detail that the shared enum and bitmask header decoder returns.
struct EnumHeaderParts {
    std::uint16_t bit_bound;
    CompleteTypeDetail detail;
};

// The read side of enc_enum_header. It is called by both dec_complete_enum and
// dec_complete_bitmask.
Result<EnumHeaderParts, DecodeError> dec_enum_header(BufferReader& r) {
    return delimited(r, [](BufferReader& b) -> Result<EnumHeaderParts, DecodeError> {
        XT_LET(bit_bound, b.read_u16());
        XT_LET(detail, dec_type_detail(b));
        return EnumHeaderParts{bit_bound, std::move(detail)};
    });
}

EncodeResult enc(BufferWriter& w, const CompleteEnumeratedType& t) {
    // Complete enum: flags, the shared header, then literals. Like the minimal enum, it has no
    // outer delimiter.
    w.write_u16(t.enum_flags);
    XT_TRY(enc_enum_header(w, t.bit_bound, t.detail));
    return write_seq(w, t.literal_seq, [](BufferWriter& b, const CompleteEnumeratedLiteral& l) {
        return appendable(b, [&](BufferWriter& bb) -> EncodeResult {
            // A literal is its delimited common part followed by its member detail, all in the
            // literal's own delimiter.
            XT_TRY(enc_literal_common(bb, l.value, l.flags));
            return enc_member_detail(bb, l.detail);
        });
    });
}

Result<CompleteEnumeratedType, DecodeError> dec_complete_enum(BufferReader& r) {
    CompleteEnumeratedType t;
    XT_LET(flags, r.read_u16());
    XT_LET(header, dec_enum_header(r));
    // Each literal's common part and detail are read in that order and packed into the aggregate.
    XT_LET(
        literals, read_seq<CompleteEnumeratedLiteral>(r, [](BufferReader& b) {
            return delimited(
                b, [](BufferReader& bb) -> Result<CompleteEnumeratedLiteral, DecodeError> {
                    XT_LET(common, dec_literal_common(bb));
                    XT_LET(detail, dec_member_detail(bb));
                    return CompleteEnumeratedLiteral{common.value, common.flags, std::move(detail)};
                });
        }));
    t.enum_flags = flags;
    t.bit_bound = header.bit_bound;
    t.detail = std::move(header.detail);
    t.literal_seq = std::move(literals);
    return t;
}

EncodeResult enc(BufferWriter& w, const CompleteBitmaskType& t) {
    // Complete bitmask: an outer delimiter containing flags, the shared enum header with type
    // detail, and then the flags. Each flag holds position, flags and member detail.
    return appendable(w, [&](BufferWriter& o) -> EncodeResult {
        o.write_u16(t.bitmask_flags);
        XT_TRY(enc_enum_header(o, t.bit_bound, t.detail));
        return write_seq(o, t.flag_seq, [](BufferWriter& b, const CompleteBitflag& f) {
            return appendable(b, [&](BufferWriter& bb) {
                bb.write_u16(f.position);
                bb.write_u16(f.flags);
                return enc_member_detail(bb, f.detail);
            });
        });
    });
}

Result<CompleteBitmaskType, DecodeError> dec_complete_bitmask(BufferReader& r) {
    // Reads the outer delimiter first, mirroring the extra appendable in the encoder.
    return delimited(r, [](BufferReader& o) -> Result<CompleteBitmaskType, DecodeError> {
        CompleteBitmaskType t;
        XT_LET(flags, o.read_u16());
        XT_LET(header, dec_enum_header(o));
        XT_LET(bitflags, read_seq<CompleteBitflag>(o, [](BufferReader& b) {
                   return delimited(b,
                                    [](BufferReader& bb) -> Result<CompleteBitflag, DecodeError> {
                                        XT_LET(position, bb.read_u16());
                                        XT_LET(fflags, bb.read_u16());
                                        XT_LET(detail, dec_member_detail(bb));
                                        return CompleteBitflag{position, fflags, std::move(detail)};
                                    });
               }));
        t.bitmask_flags = flags;
        t.bit_bound = header.bit_bound;
        t.detail = std::move(header.detail);
        t.flag_seq = std::move(bitflags);
        return t;
    });
}

EncodeResult enc(BufferWriter& w, const CompleteBitsetType& t) {
    // Complete bitset: an outer delimiter containing flags, a header holding only the type detail,
    // and then the fields. Each field holds the common part and member detail.
    return appendable(w, [&](BufferWriter& o) -> EncodeResult {
        o.write_u16(t.bitset_flags);
        XT_TRY(appendable(o, [&](BufferWriter& b) { return enc_type_detail(b, t.detail); }));
        return write_seq(o, t.field_seq, [](BufferWriter& b, const CompleteBitfield& f) {
            return appendable(b, [&](BufferWriter& bb) {
                // The common prefix is written without a delimiter, as in the minimal bitset.
                enc_bitfield_common(bb, f.position, f.flags, f.bitcount, f.holder_type);
                return enc_member_detail(bb, f.detail);
            });
        });
    });
}

Result<CompleteBitsetType, DecodeError> dec_complete_bitset(BufferReader& r) {
    return delimited(r, [](BufferReader& o) -> Result<CompleteBitsetType, DecodeError> {
        CompleteBitsetType t;
        XT_LET(flags, o.read_u16());
        // The header's only content is the type detail, so dec_type_detail serves as the delimited
        // body.
        XT_LET(detail, delimited(o, dec_type_detail));
        XT_LET(fields, read_seq<CompleteBitfield>(o, [](BufferReader& b) {
                   return delimited(b,
                                    [](BufferReader& bb) -> Result<CompleteBitfield, DecodeError> {
                                        XT_LET(c, dec_bitfield_common(bb));
                                        XT_LET(mdetail, dec_member_detail(bb));
                                        return CompleteBitfield{c.position, c.flags, c.bitcount,
                                                                c.holder, std::move(mdetail)};
                                    });
               }));
        t.bitset_flags = flags;
        t.detail = std::move(detail);
        t.field_seq = std::move(fields);
        return t;
    });
}

// Turns a successful Result<T> into Result<Out> by constructing Out from the value. Errors are
// passed through unchanged. The decode_from functions use it to wrap each form in its TypeObject.
template <typename T, typename Out>
Result<Out, DecodeError> lift(Result<T, DecodeError> r) {
    if (!r) return unexpected(r.error());
    return Out{std::move(*r)};
}

}  // namespace

// ---- MinimalTypeObject / CompleteTypeObject -----------------------------------------------------

std::uint8_t MinimalTypeObject::kind() const {
    // Maps the active alternative of form to its type kind octet. If an alternative had no lambda
    // here, the std::visit call would not compile.
    return std::visit(Overloaded{
                          [](const MinimalAliasType&) { return TK_ALIAS; },
                          [](const MinimalEnumeratedType&) { return TK_ENUM; },
                          [](const MinimalBitmaskType&) { return TK_BITMASK; },
                          [](const MinimalAnnotationType&) { return TK_ANNOTATION; },
                          [](const MinimalStructType&) { return TK_STRUCTURE; },
                          [](const MinimalUnionType&) { return TK_UNION; },
                          [](const MinimalBitsetType&) { return TK_BITSET; },
                          [](const MinimalSequenceType&) { return TK_SEQUENCE; },
                          [](const MinimalArrayType&) { return TK_ARRAY; },
                          [](const MinimalMapType&) { return TK_MAP; },
                      },
                      form);
}

Result<void, EncodeError> MinimalTypeObject::encode_into(BufferWriter& w) const {
    // The kind octet is written first, with no delimiter around it. decode_from reads it to pick
    // the form decoder.
    w.write_u8(kind());
    return std::visit([&](const auto& f) { return enc(w, f); }, form);
}

Result<MinimalTypeObject, DecodeError> MinimalTypeObject::decode_from(BufferReader& r) {
    // Only the kind octet is read before the switch. An unknown value returns invalid_value
    // carrying that octet, and nothing else is consumed.
    XT_LET(kind, r.read_u8());
    // The cases must cover the same kinds that kind() can produce, or an encoded object could not
    // be read back.
    switch (kind) {
        case TK_ALIAS:
            return lift<MinimalAliasType, MinimalTypeObject>(dec_minimal_alias(r));
        case TK_ENUM:
            return lift<MinimalEnumeratedType, MinimalTypeObject>(dec_minimal_enum(r));
        case TK_BITMASK:
            return lift<MinimalBitmaskType, MinimalTypeObject>(dec_minimal_bitmask(r));
        case TK_ANNOTATION:
            return lift<MinimalAnnotationType, MinimalTypeObject>(dec_minimal_annotation(r));
        case TK_STRUCTURE:
            return lift<MinimalStructType, MinimalTypeObject>(dec_minimal_struct(r));
        case TK_UNION:
            return lift<MinimalUnionType, MinimalTypeObject>(dec_minimal_union(r));
        case TK_BITSET:
            return lift<MinimalBitsetType, MinimalTypeObject>(dec_minimal_bitset(r));
        case TK_SEQUENCE:
            return lift<MinimalSequenceType, MinimalTypeObject>(dec_minimal_sequence(r));
        case TK_ARRAY:
            return lift<MinimalArrayType, MinimalTypeObject>(dec_minimal_array(r));
        case TK_MAP:
            return lift<MinimalMapType, MinimalTypeObject>(dec_minimal_map(r));
        default:
            return unexpected(DecodeError::invalid_value(kind));
    }
}

std::uint8_t CompleteTypeObject::kind() const {
    // The same mapping as the minimal version, over the complete alternatives.
    return std::visit(Overloaded{
                          [](const CompleteAliasType&) { return TK_ALIAS; },
                          [](const CompleteEnumeratedType&) { return TK_ENUM; },
                          [](const CompleteBitmaskType&) { return TK_BITMASK; },
                          [](const CompleteAnnotationType&) { return TK_ANNOTATION; },
                          [](const CompleteStructType&) { return TK_STRUCTURE; },
                          [](const CompleteUnionType&) { return TK_UNION; },
                          [](const CompleteBitsetType&) { return TK_BITSET; },
                          [](const CompleteSequenceType&) { return TK_SEQUENCE; },
                          [](const CompleteArrayType&) { return TK_ARRAY; },
                          [](const CompleteMapType&) { return TK_MAP; },
                      },
                      form);
}

const std::string& CompleteTypeObject::type_name() const {
    // A function-local static, so the returned reference stays valid after the call when a
    // sequence or map has no detail.
    static const std::string NONE;
    // Overload resolution prefers the specific lambdas over the generic one, because a
    // non-template exact match wins. Every other alternative must expose detail.type_name.
    return std::visit(
        Overloaded{
            [](const CompleteAnnotationType& t) -> const std::string& { return t.annotation_name; },
            [](const CompleteSequenceType& t) -> const std::string& {
                return t.detail ? t.detail->type_name : NONE;
            },
            [](const CompleteMapType& t) -> const std::string& {
                return t.detail ? t.detail->type_name : NONE;
            },
            [](const auto& t) -> const std::string& { return t.detail.type_name; },
        },
        form);
}

Result<void, EncodeError> CompleteTypeObject::encode_into(BufferWriter& w) const {
    // The same framing as MinimalTypeObject::encode_into: a kind octet followed by the form body.
    w.write_u8(kind());
    return std::visit([&](const auto& f) { return enc(w, f); }, form);
}

Result<CompleteTypeObject, DecodeError> CompleteTypeObject::decode_from(BufferReader& r) {
    // Dispatches on the kind octet to the complete decoders. Unknown kinds are reported the same
    // way as in the minimal form.
    XT_LET(kind, r.read_u8());
    switch (kind) {
        case TK_ALIAS:
            return lift<CompleteAliasType, CompleteTypeObject>(dec_complete_alias(r));
        case TK_ENUM:
            return lift<CompleteEnumeratedType, CompleteTypeObject>(dec_complete_enum(r));
        case TK_BITMASK:
            return lift<CompleteBitmaskType, CompleteTypeObject>(dec_complete_bitmask(r));
        case TK_ANNOTATION:
            return lift<CompleteAnnotationType, CompleteTypeObject>(dec_complete_annotation(r));
        case TK_STRUCTURE:
            return lift<CompleteStructType, CompleteTypeObject>(dec_complete_struct(r));
        case TK_UNION:
            return lift<CompleteUnionType, CompleteTypeObject>(dec_complete_union(r));
        case TK_BITSET:
            return lift<CompleteBitsetType, CompleteTypeObject>(dec_complete_bitset(r));
        case TK_SEQUENCE:
            return lift<CompleteSequenceType, CompleteTypeObject>(dec_complete_sequence(r));
        case TK_ARRAY:
            return lift<CompleteArrayType, CompleteTypeObject>(dec_complete_array(r));
        case TK_MAP:
            return lift<CompleteMapType, CompleteTypeObject>(dec_complete_map(r));
        default:
            return unexpected(DecodeError::invalid_value(kind));
    }
}

// ---- TypeObject ---------------------------------------------------------------------------------

Result<void, EncodeError> TypeObject::encode_body(BufferWriter& w) const {
    // The equivalence kind octet comes first. decode_body reads it back to choose between the
    // minimal and complete decoders.
    w.write_u8(equivalence_kind());
    return std::visit([&](const auto& o) { return o.encode_into(w); }, form);
}

Result<TypeObject, DecodeError> TypeObject::decode_body(BufferReader& r) {
    // Any octet other than EK_MINIMAL or EK_COMPLETE is reported as invalid_value without reading
    // further.
    XT_LET(ek, r.read_u8());
    if (ek == EK_MINIMAL) {
        XT_LET(m, MinimalTypeObject::decode_from(r));
        return TypeObject(std::move(m));
    }
    if (ek == EK_COMPLETE) {
        XT_LET(c, CompleteTypeObject::decode_from(r));
        return TypeObject(std::move(c));
    }
    return unexpected(DecodeError::invalid_value(ek));
}

Result<void, EncodeError> TypeObject::encode_into(BufferWriter& w) const {
    // The whole TypeObject body sits in one delimiter, inside which are the equivalence kind, the
    // type kind and the form.
    return appendable(w, [&](BufferWriter& b) { return encode_body(b); });
}

Result<TypeObject, DecodeError> TypeObject::decode_from(BufferReader& r) {
    // Mirrors encode_into: the delimited region holds exactly what decode_body reads.
    return delimited(r, [](BufferReader& b) { return decode_body(b); });
}

Result<Bytes, EncodeError> TypeObject::to_bytes_le() const {
    // The writer is built with the same two arguments as the reader in from_bytes_le, so bytes
    // produced here are read back with matching settings.
    BufferWriter w(XCDR2_MAX_ALIGN, true);
    XT_TRY(encode_into(w));
    // The writer is moved from to take its buffer and is not used afterwards.
    return std::move(w).take();
}

Result<TypeObject, DecodeError> TypeObject::from_bytes_le(ByteView bytes) {
    // The reader uses the same settings as to_bytes_le. Decoding starts at the outer delimiter.
    BufferReader r(bytes, XCDR2_MAX_ALIGN, true);
    return decode_from(r);
}

Result<EquivalenceHash, EncodeError> TypeObject::equivalence_hash() const {
    // The hash covers exactly the bytes to_bytes_le produces, including the outer delimiter and
    // both kind octets. Any change to field order or delimiters here changes every hash and
    // identifier derived from it.
    XT_LET(bytes, to_bytes_le());
    return equivalence_hash_of(bytes);
}

Result<TypeIdentifier, EncodeError> TypeObject::identifier() const {
    XT_LET(hash, equivalence_hash());
    // The identifier's kind follows is_minimal. Any failure from encoding the object is passed
    // back instead of a hash.
    if (is_minimal()) return TypeIdentifier::minimal(hash);
    return TypeIdentifier::complete(hash);
}

EquivalenceHash equivalence_hash_of(ByteView serialized) {
    // Only the leading bytes of the MD5 digest are kept, as many as EquivalenceHash holds.
    const auto digest = common::md5(serialized);
    EquivalenceHash h;
    std::copy_n(digest.begin(), h.bytes.size(), h.bytes.begin());
    return h;
}

NameHash name_hash(std::string_view name) {
    // The name hash takes the leading digest bytes, sized by NameHash. dec_hash reads 4 bytes of
    // it back from the wire.
    const auto digest = common::md5(name);
    NameHash h{};
    std::copy_n(digest.begin(), h.size(), h.begin());
    return h;
}

std::uint32_t hashed_member_id(std::string_view name) {
    const auto d = common::md5(name);
    // Assembles the first four digest bytes with d[0] as the least significant byte. For example,
    // 12 34 56 F8 gives 0xF8563412.
    const std::uint32_t v = std::uint32_t{d[0]} | std::uint32_t{d[1]} << 8 |
                            std::uint32_t{d[2]} << 16 | std::uint32_t{d[3]} << 24;
    // The mask clears the top four bits, so ids range from 0 to 0x0FFFFFFF. For example,
    // 0xF8563412 becomes 0x08563412.
    return v & 0x0FFFFFFFu;
}

}  // namespace halvora::xtypes
