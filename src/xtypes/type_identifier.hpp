#pragma once
// DDS-XTypes 1.3 TypeIdentifier (7.3.4.2): small types named directly, everything else by the
// 14-byte equivalence hash of its TypeObject. Encoded as the XCDR2 TypeIdentifier union; all its
// members are FINAL, so there are no DHEADERs.
//
// Thread safety: values; distinct objects safe.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "cdr/buffer.hpp"
#include "common/result.hpp"

namespace halvora::xtypes {

using cdr::BufferReader;
using cdr::BufferWriter;
using cdr::DecodeError;
using cdr::EncodeError;

// Nested identifiers decoded from the wire go at most this deep; deeper input fails with
// LengthExceeded (16, 0, offset) so hostile collection chains cannot exhaust the stack.
inline constexpr std::size_t MAX_TYPE_IDENTIFIER_DEPTH = 16;

// Equivalence hash (XTypes 7.3.4.1): the first 14 bytes of the MD5 of a serialized TypeObject
// (TypeObject::equivalence_hash computes it).
struct EquivalenceHash {
    std::array<std::uint8_t, 14> bytes{};
    friend auto operator<=>(const EquivalenceHash&, const EquivalenceHash&) = default;
};

inline constexpr std::uint8_t TK_NONE = 0x00;
inline constexpr std::uint8_t TI_STRING8_SMALL = 0x70;
inline constexpr std::uint8_t TI_STRING8_LARGE = 0x71;
inline constexpr std::uint8_t TI_STRING16_SMALL = 0x72;
inline constexpr std::uint8_t TI_STRING16_LARGE = 0x73;
inline constexpr std::uint8_t TI_PLAIN_SEQUENCE_SMALL = 0x80;
inline constexpr std::uint8_t TI_PLAIN_SEQUENCE_LARGE = 0x81;
inline constexpr std::uint8_t TI_PLAIN_ARRAY_SMALL = 0x90;
inline constexpr std::uint8_t TI_PLAIN_ARRAY_LARGE = 0x91;
inline constexpr std::uint8_t TI_PLAIN_MAP_SMALL = 0xA0;
inline constexpr std::uint8_t TI_PLAIN_MAP_LARGE = 0xA1;
inline constexpr std::uint8_t TI_STRONGLY_CONNECTED_COMPONENT = 0xB0;
inline constexpr std::uint8_t EK_MINIMAL = 0xF1;
inline constexpr std::uint8_t EK_COMPLETE = 0xF2;

enum class PrimitiveKind : std::uint8_t {
    Boolean = 0x01,
    Byte = 0x02,
    Int16 = 0x03,
    Int32 = 0x04,
    Int64 = 0x05,
    Uint16 = 0x06,
    Uint32 = 0x07,
    Uint64 = 0x08,
    Float32 = 0x09,
    Float64 = 0x0A,
    Float128 = 0x0B,
    Int8 = 0x0C,
    Uint8 = 0x0D,
    Char8 = 0x10,
    Char16 = 0x11,
};

// PlainCollectionHeader: the equivalence kind octet (kept as received) and the element flags.
struct CollectionHeader {
    std::uint8_t equiv_kind = 0;
    std::uint16_t element_flags = 0;
    friend bool operator==(const CollectionHeader&, const CollectionHeader&) = default;
};

// A heap-held value with value semantics (deep copy, deep equality). A moved-from Boxed holds
// nothing and may only be assigned to or destroyed.
template <typename T>
class Boxed {
  public:
    Boxed(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
    Boxed(const Boxed& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
    Boxed(Boxed&&) noexcept = default;
    Boxed& operator=(const Boxed& other) {
        if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
        return *this;
    }
    Boxed& operator=(Boxed&&) noexcept = default;
    ~Boxed() = default;

    const T& operator*() const { return *ptr_; }
    const T* operator->() const { return ptr_.get(); }
    T& operator*() { return *ptr_; }
    T* operator->() { return ptr_.get(); }

    friend bool operator==(const Boxed& a, const Boxed& b) { return *a.ptr_ == *b.ptr_; }

  private:
    std::unique_ptr<T> ptr_;
};

class TypeIdentifier;

namespace ti {

struct None {
    friend bool operator==(const None&, const None&) = default;
};
struct Primitive {
    PrimitiveKind kind;
    friend bool operator==(const Primitive&, const Primitive&) = default;
};
struct String8Small {
    std::uint8_t bound = 0;  // 0 = unbounded
    friend bool operator==(const String8Small&, const String8Small&) = default;
};
struct String8Large {
    std::uint32_t bound = 0;
    friend bool operator==(const String8Large&, const String8Large&) = default;
};
struct String16Small {
    std::uint8_t bound = 0;
    friend bool operator==(const String16Small&, const String16Small&) = default;
};
struct String16Large {
    std::uint32_t bound = 0;
    friend bool operator==(const String16Large&, const String16Large&) = default;
};
struct PlainSequenceSmall {
    CollectionHeader header;
    std::uint8_t bound = 0;
    Boxed<TypeIdentifier> element;
    friend bool operator==(const PlainSequenceSmall&, const PlainSequenceSmall&) = default;
};
struct PlainSequenceLarge {
    CollectionHeader header;
    std::uint32_t bound = 0;
    Boxed<TypeIdentifier> element;
    friend bool operator==(const PlainSequenceLarge&, const PlainSequenceLarge&) = default;
};
struct PlainArraySmall {
    CollectionHeader header;
    std::vector<std::uint8_t> dimensions;
    Boxed<TypeIdentifier> element;
    friend bool operator==(const PlainArraySmall&, const PlainArraySmall&) = default;
};
struct PlainArrayLarge {
    CollectionHeader header;
    std::vector<std::uint32_t> dimensions;
    Boxed<TypeIdentifier> element;
    friend bool operator==(const PlainArrayLarge&, const PlainArrayLarge&) = default;
};
struct PlainMapSmall {
    CollectionHeader header;
    std::uint8_t bound = 0;
    Boxed<TypeIdentifier> element;
    std::uint16_t key_flags = 0;
    Boxed<TypeIdentifier> key;
    friend bool operator==(const PlainMapSmall&, const PlainMapSmall&) = default;
};
struct PlainMapLarge {
    CollectionHeader header;
    std::uint32_t bound = 0;
    Boxed<TypeIdentifier> element;
    std::uint16_t key_flags = 0;
    Boxed<TypeIdentifier> key;
    friend bool operator==(const PlainMapLarge&, const PlainMapLarge&) = default;
};
struct StronglyConnectedComponent {
    EquivalenceHash sc_component_id;
    std::int32_t scc_length = 0;
    std::int32_t scc_index = 0;
    friend bool operator==(const StronglyConnectedComponent&,
                           const StronglyConnectedComponent&) = default;
};
struct MinimalHash {
    EquivalenceHash hash;
    friend bool operator==(const MinimalHash&, const MinimalHash&) = default;
};
struct CompleteHash {
    EquivalenceHash hash;
    friend bool operator==(const CompleteHash&, const CompleteHash&) = default;
};
// Any discriminator this program does not interpret (including the reserved 0x0E, 0x0F and
// 0xF3..0xFF): held and re-encoded as the single octet.
struct Opaque {
    std::uint8_t discriminator = 0;
    friend bool operator==(const Opaque&, const Opaque&) = default;
};

}  // namespace ti

class TypeIdentifier {
  public:
    using Form =
        std::variant<ti::None, ti::Primitive, ti::String8Small, ti::String8Large, ti::String16Small,
                     ti::String16Large, ti::PlainSequenceSmall, ti::PlainSequenceLarge,
                     ti::PlainArraySmall, ti::PlainArrayLarge, ti::PlainMapSmall, ti::PlainMapLarge,
                     ti::StronglyConnectedComponent, ti::MinimalHash, ti::CompleteHash, ti::Opaque>;

    TypeIdentifier() = default;
    template <typename F>
    requires std::is_constructible_v<Form, F&&> TypeIdentifier(F&& f)
        : form(std::forward<F>(f)) {}  // NOLINT: implicit by design

    static TypeIdentifier primitive(PrimitiveKind kind) { return ti::Primitive{kind}; }
    static TypeIdentifier minimal(const EquivalenceHash& h) { return ti::MinimalHash{h}; }
    static TypeIdentifier complete(const EquivalenceHash& h) { return ti::CompleteHash{h}; }

    // The union discriminator this identifier is written with.
    std::uint8_t discriminator() const;

    // Appends the XCDR encoding. ValueOutOfRange "plain array dimensions length exceeds
    // u32::MAX", or "SCC scc_length/scc_index invalid" (negative length or index not below it).
    [[nodiscard]] Result<void, EncodeError> encode_into(BufferWriter& writer) const;

    // Reads one identifier; `depth` counts the enclosing identifiers (callers pass 0). Errors:
    // UnexpectedEof; LengthExceeded (16, 0, offset) past MAX_TYPE_IDENTIFIER_DEPTH levels.
    [[nodiscard]] static Result<TypeIdentifier, DecodeError> decode_with_depth(BufferReader& reader,
                                                                               std::size_t depth);
    [[nodiscard]] static Result<TypeIdentifier, DecodeError> decode(BufferReader& reader) {
        return decode_with_depth(reader, 0);
    }

    friend bool operator==(const TypeIdentifier&, const TypeIdentifier&) = default;

    Form form;
};

// Reads a PlainCollectionHeader: equivalence kind octet, then element flags (u16, aligned).
[[nodiscard]] Result<CollectionHeader, DecodeError> decode_collection_header(BufferReader& reader);

}  // namespace halvora::xtypes
