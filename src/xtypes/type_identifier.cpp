/*
 * Encodes and decodes the binary form of a TypeIdentifier. discriminator maps each variant form to
 * its leading octet. encode_into writes that octet, then the form's fields: bounds, collection
 * header, dimensions, hashes or SCC triple. decode_with_depth reads them back in the same order.
 * The encoder walks sequence and array elements in a loop and recurses only for map element and
 * key. The decoder recurses for every child and stops at MAX_TYPE_IDENTIFIER_DEPTH. An
 * unrecognized discriminator becomes an Opaque that keeps the octet, with no payload read or
 * written.
 */
#include "xtypes/type_identifier.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

namespace halvora::xtypes {

namespace {

// Upper bound on the up-front reservation of a dimension list: a false count in hostile input
// cannot make us allocate more than this before the entries themselves are read.
constexpr std::size_t MAX_DIMENSIONS_RESERVE = 4096;

// Merges several lambdas into one visitor for std::visit, each lambda handling one alternative.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// Discriminators in this set decode to a Primitive with no payload after them.
bool is_primitive_octet(std::uint8_t d) {
    return (d >= 0x01 && d <= 0x0D) || d == 0x10 || d == 0x11;
}

void write_hash(BufferWriter& w, const EquivalenceHash& h) {
    w.write_bytes(h.bytes);
}

Result<EquivalenceHash, DecodeError> read_hash(BufferReader& r) {
    // A hash is exactly 14 bytes. A shorter remainder returns the reader's error.
    auto raw = r.read_bytes(14);
    if (!raw) return unexpected(raw.error());
    EquivalenceHash h;
    std::copy(raw->begin(), raw->end(), h.bytes.begin());
    return h;
}

void write_header(BufferWriter& w, const CollectionHeader& h) {
    // Equivalence kind octet first, then the 16-bit element flags, in the order
    // decode_collection_header reads them.
    w.write_u8(h.equiv_kind);
    w.write_u16(h.element_flags);
}

// Small collections carry an 8-bit bound, large ones a 32-bit bound.
Result<std::uint32_t, DecodeError> read_bound(BufferReader& r, bool small) {
    if (small) {
        auto b = r.read_u8();
        if (!b) return unexpected(b.error());
        return std::uint32_t{*b};
    }
    return r.read_u32();
}

// Reads a u32 count of entries of `entry_size` bytes and the entries themselves.
template <typename T>
Result<std::vector<T>, DecodeError> read_dimensions(BufferReader& r) {
    // The reader's width is fixed by sizeof(T): one byte per entry for small arrays and four for
    // large ones.
    auto count = r.read_u32();
    if (!count) return unexpected(count.error());
    std::vector<T> dims;
    // Example: a count of 0xFFFFFFFF with 12 bytes left reserves only 12 u8 entries or 3 u32
    // entries. The loop then fails on the first short read.
    dims.reserve(
        std::min<std::size_t>({*count, r.remaining() / sizeof(T), MAX_DIMENSIONS_RESERVE}));
    for (std::uint32_t i = 0; i < *count; ++i) {
        Result<T, DecodeError> v = [&] {
            if constexpr (sizeof(T) == 1) {
                return r.read_u8();
            } else {
                return r.read_u32();
            }
        }();
        if (!v) return unexpected(v.error());
        dims.push_back(*v);
    }
    return dims;
}

template <typename T>
Result<void, EncodeError> write_dimensions(BufferWriter& w, const std::vector<T>& dims) {
    // Fails with an encode error when there are more dimensions than a u32 count can hold, before
    // any entry is written.
    if (auto r = w.write_count(dims.size(), "plain array dimensions length exceeds u32::MAX"); !r) {
        return r;
    }
    for (T d : dims) {
        if constexpr (sizeof(T) == 1) {
            w.write_u8(d);
        } else {
            w.write_u32(d);
        }
    }
    return {};
}

}  // namespace

// A primitive's discriminator is its kind value itself. An Opaque returns the octet it was decoded
// from, so unrecognized identifiers encode back to the same octet.
std::uint8_t TypeIdentifier::discriminator() const {
    return std::visit(
        Overloaded{
            [](const ti::None&) { return TK_NONE; },
            [](const ti::Primitive& p) { return static_cast<std::uint8_t>(p.kind); },
            [](const ti::String8Small&) { return TI_STRING8_SMALL; },
            [](const ti::String8Large&) { return TI_STRING8_LARGE; },
            [](const ti::String16Small&) { return TI_STRING16_SMALL; },
            [](const ti::String16Large&) { return TI_STRING16_LARGE; },
            [](const ti::PlainSequenceSmall&) { return TI_PLAIN_SEQUENCE_SMALL; },
            [](const ti::PlainSequenceLarge&) { return TI_PLAIN_SEQUENCE_LARGE; },
            [](const ti::PlainArraySmall&) { return TI_PLAIN_ARRAY_SMALL; },
            [](const ti::PlainArrayLarge&) { return TI_PLAIN_ARRAY_LARGE; },
            [](const ti::PlainMapSmall&) { return TI_PLAIN_MAP_SMALL; },
            [](const ti::PlainMapLarge&) { return TI_PLAIN_MAP_LARGE; },
            [](const ti::StronglyConnectedComponent&) { return TI_STRONGLY_CONNECTED_COMPONENT; },
            [](const ti::MinimalHash&) { return EK_MINIMAL; },
            [](const ti::CompleteHash&) { return EK_COMPLETE; },
            [](const ti::Opaque& o) { return o.discriminator; },
        },
        form);
}

Result<void, EncodeError> TypeIdentifier::encode_into(BufferWriter& w) const {
    // Sequences and arrays continue with their element in the same loop, so a long element chain
    // built in memory costs no stack; maps recurse into element and key.
    const TypeIdentifier* cur = this;
    while (cur != nullptr) {
        const TypeIdentifier* next = nullptr;
        // Every form starts with its discriminator octet, including forms with no further payload.
        w.write_u8(cur->discriminator());
        Result<void, EncodeError> status = std::visit(
            Overloaded{
                [](const ti::None&) -> Result<void, EncodeError> { return {}; },
                [](const ti::Primitive&) -> Result<void, EncodeError> { return {}; },
                [](const ti::Opaque&) -> Result<void, EncodeError> { return {}; },
                [&](const ti::String8Small& s) -> Result<void, EncodeError> {
                    w.write_u8(s.bound);
                    return {};
                },
                [&](const ti::String16Small& s) -> Result<void, EncodeError> {
                    w.write_u8(s.bound);
                    return {};
                },
                [&](const ti::String8Large& s) -> Result<void, EncodeError> {
                    w.write_u32(s.bound);
                    return {};
                },
                [&](const ti::String16Large& s) -> Result<void, EncodeError> {
                    w.write_u32(s.bound);
                    return {};
                },
                [&](const ti::PlainSequenceSmall& s) -> Result<void, EncodeError> {
                    write_header(w, s.header);
                    w.write_u8(s.bound);
                    // Setting next makes the loop write the element after the header and bound,
                    // which is the order the decoder reads them.
                    next = &*s.element;
                    return {};
                },
                [&](const ti::PlainSequenceLarge& s) -> Result<void, EncodeError> {
                    write_header(w, s.header);
                    w.write_u32(s.bound);
                    next = &*s.element;
                    return {};
                },
                [&](const ti::PlainArraySmall& a) -> Result<void, EncodeError> {
                    write_header(w, a.header);
                    next = &*a.element;
                    // next is already set, but an error from the dimensions stops the loop at the
                    // status check below before the element is written.
                    return write_dimensions(w, a.dimensions);
                },
                [&](const ti::PlainArrayLarge& a) -> Result<void, EncodeError> {
                    write_header(w, a.header);
                    next = &*a.element;
                    return write_dimensions(w, a.dimensions);
                },
                [&](const ti::PlainMapSmall& m) -> Result<void, EncodeError> {
                    write_header(w, m.header);
                    w.write_u8(m.bound);
                    // Maps have two children, so the element is written by recursion, followed by
                    // the key flags and the key.
                    if (auto r = m.element->encode_into(w); !r) return r;
                    w.write_u16(m.key_flags);
                    return m.key->encode_into(w);
                },
                [&](const ti::PlainMapLarge& m) -> Result<void, EncodeError> {
                    write_header(w, m.header);
                    w.write_u32(m.bound);
                    if (auto r = m.element->encode_into(w); !r) return r;
                    w.write_u16(m.key_flags);
                    return m.key->encode_into(w);
                },
                [&](const ti::StronglyConnectedComponent& s) -> Result<void, EncodeError> {
                    // The length must not be negative, and the index must lie in [0, length). For
                    // example, length 3 with index 3 is refused.
                    if (s.scc_length < 0 || s.scc_index < 0 || s.scc_index >= s.scc_length) {
                        return unexpected(
                            EncodeError::value_out_of_range("SCC scc_length/scc_index invalid"));
                    }
                    write_hash(w, s.sc_component_id);
                    w.write_i32(s.scc_length);
                    w.write_i32(s.scc_index);
                    return {};
                },
                [&](const ti::MinimalHash& h) -> Result<void, EncodeError> {
                    write_hash(w, h.hash);
                    return {};
                },
                [&](const ti::CompleteHash& h) -> Result<void, EncodeError> {
                    write_hash(w, h.hash);
                    return {};
                },
            },
            cur->form);
        // An error from any link of the chain ends the encoding.
        if (!status) return status;
        cur = next;
    }
    return {};
}

Result<CollectionHeader, DecodeError> decode_collection_header(BufferReader& r) {
    auto kind = r.read_u8();
    if (!kind) return unexpected(kind.error());
    auto flags = r.read_u16();
    if (!flags) return unexpected(flags.error());
    return CollectionHeader{*kind, *flags};
}

Result<TypeIdentifier, DecodeError> TypeIdentifier::decode_with_depth(BufferReader& r,
                                                                      std::size_t depth) {
    if (depth >= MAX_TYPE_IDENTIFIER_DEPTH) {
        // Nesting deeper than the limit fails with length_exceeded. This bounds decoder recursion
        // for inputs such as a long chain of sequences of sequences.
        return unexpected(DecodeError::length_exceeded(MAX_TYPE_IDENTIFIER_DEPTH, 0, r.position()));
    }
    auto disc = r.read_u8();
    if (!disc) return unexpected(disc.error());
    const std::uint8_t d = *disc;
    // None and the primitive discriminators carry no payload.
    if (d == TK_NONE) return TypeIdentifier{ti::None{}};
    if (is_primitive_octet(d)) return TypeIdentifier{ti::Primitive{static_cast<PrimitiveKind>(d)}};

    switch (d) {
        case TI_STRING8_SMALL:
        case TI_STRING16_SMALL: {
            auto bound = r.read_u8();
            if (!bound) return unexpected(bound.error());
            if (d == TI_STRING8_SMALL) return TypeIdentifier{ti::String8Small{*bound}};
            return TypeIdentifier{ti::String16Small{*bound}};
        }
        case TI_STRING8_LARGE:
        case TI_STRING16_LARGE: {
            auto bound = r.read_u32();
            if (!bound) return unexpected(bound.error());
            if (d == TI_STRING8_LARGE) return TypeIdentifier{ti::String8Large{*bound}};
            return TypeIdentifier{ti::String16Large{*bound}};
        }
        case TI_PLAIN_SEQUENCE_SMALL:
        case TI_PLAIN_SEQUENCE_LARGE: {
            auto header = decode_collection_header(r);
            if (!header) return unexpected(header.error());
            auto bound_read = read_bound(r, d == TI_PLAIN_SEQUENCE_SMALL);
            if (!bound_read) return unexpected(bound_read.error());
            const std::uint32_t bound = *bound_read;
            auto element = decode_with_depth(r, depth + 1);
            if (!element) return unexpected(element.error());
            if (d == TI_PLAIN_SEQUENCE_SMALL) {
                // A small sequence's bound was read as one byte, so the narrowing cast loses
                // nothing. The same holds for small maps below.
                return TypeIdentifier{ti::PlainSequenceSmall{
                    *header, static_cast<std::uint8_t>(bound), std::move(*element)}};
            }
            return TypeIdentifier{ti::PlainSequenceLarge{*header, bound, std::move(*element)}};
        }
        case TI_PLAIN_ARRAY_SMALL: {
            auto header = decode_collection_header(r);
            if (!header) return unexpected(header.error());
            auto dims = read_dimensions<std::uint8_t>(r);
            if (!dims) return unexpected(dims.error());
            auto element = decode_with_depth(r, depth + 1);
            if (!element) return unexpected(element.error());
            return TypeIdentifier{
                ti::PlainArraySmall{*header, std::move(*dims), std::move(*element)}};
        }
        case TI_PLAIN_ARRAY_LARGE: {
            auto header = decode_collection_header(r);
            if (!header) return unexpected(header.error());
            auto dims = read_dimensions<std::uint32_t>(r);
            if (!dims) return unexpected(dims.error());
            auto element = decode_with_depth(r, depth + 1);
            if (!element) return unexpected(element.error());
            return TypeIdentifier{
                ti::PlainArrayLarge{*header, std::move(*dims), std::move(*element)}};
        }
        case TI_PLAIN_MAP_SMALL:
        case TI_PLAIN_MAP_LARGE: {
            auto header = decode_collection_header(r);
            if (!header) return unexpected(header.error());
            auto bound_read = read_bound(r, d == TI_PLAIN_MAP_SMALL);
            if (!bound_read) return unexpected(bound_read.error());
            const std::uint32_t bound = *bound_read;
            auto element = decode_with_depth(r, depth + 1);
            if (!element) return unexpected(element.error());
            // The element comes before the key flags and the key, mirroring encode_into.
            auto key_flags = r.read_u16();
            if (!key_flags) return unexpected(key_flags.error());
            auto key = decode_with_depth(r, depth + 1);
            if (!key) return unexpected(key.error());
            if (d == TI_PLAIN_MAP_SMALL) {
                return TypeIdentifier{ti::PlainMapSmall{*header, static_cast<std::uint8_t>(bound),
                                                        std::move(*element), *key_flags,
                                                        std::move(*key)}};
            }
            return TypeIdentifier{ti::PlainMapLarge{*header, bound, std::move(*element), *key_flags,
                                                    std::move(*key)}};
        }
        case TI_STRONGLY_CONNECTED_COMPONENT: {
            auto hash = read_hash(r);
            if (!hash) return unexpected(hash.error());
            auto length = r.read_i32();
            if (!length) return unexpected(length.error());
            auto index = r.read_i32();
            if (!index) return unexpected(index.error());
            // Taken as received: validity is the encoder's check, not the reader's.
            return TypeIdentifier{ti::StronglyConnectedComponent{*hash, *length, *index}};
        }
        case EK_MINIMAL:
        case EK_COMPLETE: {
            auto hash = read_hash(r);
            if (!hash) return unexpected(hash.error());
            if (d == EK_MINIMAL) return TypeIdentifier{ti::MinimalHash{*hash}};
            return TypeIdentifier{ti::CompleteHash{*hash}};
        }
        default:
            // Nothing past the discriminator is read for an unrecognized form, so the reader is
            // left right after that octet.
            return TypeIdentifier{ti::Opaque{d}};
    }
}

}  // namespace halvora::xtypes
