#pragma once
// The bodies of the DDS-XTypes type lookup service (7.6.3.3), in the two forms this program
// speaks:
//
//  * between participants of our own vendor, the compact bodies (no operation selector, no
//    DHEADERs on sequences): GetTypesRequest, GetTypesReply, GetTypeDependenciesRequest,
//    GetTypeDependenciesReply;
//  * with every other vendor, the standard RPC request and reply (TypeLookup_Request,
//    TypeLookup_Reply) as Cyclone DDS sends and expects them: a request header with the
//    requester's sample identity and instance name, the operation as a union on its @hashid,
//    MUTABLE in/out structures, DHEADERs on sequences of non-primitive elements.
//
// All bodies are XCDR2 little-endian and start after the encapsulation header, which the caller
// reads and writes. Beside the codecs, the pure answers a type lookup server gives from a
// TypeRegistry: the runtime's service decodes a request, calls them and encodes the reply.
//
// Thread safety: values and pure functions; distinct objects safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "xtypes/type_information.hpp"
#include "xtypes/type_registry.hpp"

namespace halvora::xtypes {

// Which operation a request is, and so how its reply must be read.
enum class LookupKind { GetTypes, GetTypeDependencies };

// The @hashid discriminators of the two operations in TypeLookup_Call and TypeLookup_Return.
inline constexpr std::uint32_t TYPELOOKUP_GETTYPES_HASHID = 0x018252d3;
inline constexpr std::uint32_t TYPELOOKUP_GETDEPENDENCIES_HASHID = 0x05aafb31;

inline constexpr std::size_t MAX_CONTINUATION_POINT = 32;

// sequence<octet, 32>: opaque to the client, which sends back what the server gave it.
struct ContinuationPoint {
    Bytes bytes;

    // A 32-bit length and at most the first 32 bytes.
    [[nodiscard]] Result<void, EncodeError> encode_into(BufferWriter& writer) const;
    // InvalidValue for a length above 32; UnexpectedEof when the bytes are missing.
    [[nodiscard]] static Result<ContinuationPoint, DecodeError> decode_from(BufferReader& reader);
    friend bool operator==(const ContinuationPoint&, const ContinuationPoint&) = default;
};

// ---- Our vendor's bodies
// --------------------------------------------------------------------------

struct GetTypesRequest {
    std::vector<TypeIdentifier> type_ids;
    [[nodiscard]] Result<void, EncodeError> encode_into(BufferWriter& writer) const;
    // A failing identifier gives InvalidString (0, "eof") when it ran out of input, otherwise
    // InvalidString (0, "decode").
    [[nodiscard]] static Result<GetTypesRequest, DecodeError> decode_from(BufferReader& reader);
    friend bool operator==(const GetTypesRequest&, const GetTypesRequest&) = default;
};

// Each object as its equivalence-kind octet followed by the object.
struct GetTypesReply {
    std::vector<TypeObject> types;
    [[nodiscard]] Result<void, EncodeError> encode_into(BufferWriter& writer) const;
    // An object's own error passes through; a kind octet other than 0xF1/0xF2 is InvalidValue.
    [[nodiscard]] static Result<GetTypesReply, DecodeError> decode_from(BufferReader& reader);
    friend bool operator==(const GetTypesReply&, const GetTypesReply&) = default;
};

struct GetTypeDependenciesRequest {
    std::vector<TypeIdentifier> type_ids;
    ContinuationPoint continuation_point;
    [[nodiscard]] Result<void, EncodeError> encode_into(BufferWriter& writer) const;
    // A failing identifier gives InvalidString (0, "type_id").
    [[nodiscard]] static Result<GetTypeDependenciesRequest, DecodeError> decode_from(
        BufferReader& reader);
    friend bool operator==(const GetTypeDependenciesRequest&,
                           const GetTypeDependenciesRequest&) = default;
};

// Entries as the identifier followed by the size (no DHEADER).
struct GetTypeDependenciesReply {
    std::vector<TypeIdentifierWithSize> dependent_typeids;
    ContinuationPoint continuation_point;
    [[nodiscard]] Result<void, EncodeError> encode_into(BufferWriter& writer) const;
    // A failing entry gives InvalidString (0, "ti_size").
    [[nodiscard]] static Result<GetTypeDependenciesReply, DecodeError> decode_from(
        BufferReader& reader);
    friend bool operator==(const GetTypeDependenciesReply&,
                           const GetTypeDependenciesReply&) = default;
};

// A reply of our vendor, read as the answer to the request the caller sent: the bodies carry no
// selector, so the kind must come from the pending request, never from the bytes.
using VendorReply = std::variant<GetTypesReply, GetTypeDependenciesReply>;
[[nodiscard]] Result<VendorReply, DecodeError> decode_vendor_reply(LookupKind kind,
                                                                   BufferReader& reader);

// A request of our vendor. The bodies carry no operation selector, so the length tells them
// apart: a GetTypes body ends with its identifiers (at most 3 bytes of padding may follow, to the
// 4-byte boundary the submessage keeps), while a GetTypeDependencies body always goes on with the
// 4-byte length of its continuation point. Errors: those of the two body decoders.
using VendorRequest = std::variant<GetTypesRequest, GetTypeDependenciesRequest>;
[[nodiscard]] Result<VendorRequest, DecodeError> decode_vendor_request(BufferReader& reader);
LookupKind lookup_kind_of(const VendorRequest& request);

// ---- The standard RPC form ----------------------------------------------------------------------

// How the 16 GUID octets of a sample identity are laid out. The standard writes them in order;
// Cyclone DDS 0.10 writes them as four 32-bit words in its own (little-endian) order, so each
// group of four appears reversed. A request to Cyclone must use its order, or Cyclone reads a
// participant it does not know and never answers.
enum class GuidLayout { Octets, LittleEndianWords };

struct SampleIdentity {
    std::array<std::uint8_t, 16> writer_guid{};  // prefix and entity id, in RTPS order
    std::int64_t sequence_number = 0;

    // The GUID in `layout`, then the sequence number as high (signed) and low 32-bit words.
    void encode_into(BufferWriter& writer, GuidLayout layout) const;
    [[nodiscard]] static Result<SampleIdentity, DecodeError> decode_from(BufferReader& reader,
                                                                         GuidLayout layout);
    friend bool operator==(const SampleIdentity&, const SampleIdentity&) = default;
};

// The instance name Cyclone DDS puts in its requests: "dds.builtin.TOS." and 32 '0' characters.
std::string default_instance_name();

struct TypeLookupRequest {
    SampleIdentity request_id;
    std::string instance_name;
    LookupKind kind = LookupKind::GetTypes;
    std::vector<TypeIdentifier> type_ids;
    ContinuationPoint continuation_point;  // getTypeDependencies only

    [[nodiscard]] Result<void, EncodeError> encode_into(BufferWriter& writer,
                                                        GuidLayout layout) const;
    // InvalidValue carrying an operation discriminator other than the two above.
    [[nodiscard]] static Result<TypeLookupRequest, DecodeError> decode_from(BufferReader& reader,
                                                                            GuidLayout layout);
    friend bool operator==(const TypeLookupRequest&, const TypeLookupRequest&) = default;
};

struct TypeLookupReply {
    SampleIdentity related_request_id;
    std::int32_t remote_exception = 0;  // DDS::RPC::RemoteExceptionCode, 0 = REMOTE_EX_OK
    LookupKind kind = LookupKind::GetTypes;
    std::int32_t return_code = 0;  // DDS_RETCODE_OK (0) carries the result below
    // getTypes
    std::vector<TypeIdentifierTypeObjectPair> types;
    std::vector<TypeIdentifierPair> complete_to_minimal;
    // getTypeDependencies
    std::vector<TypeIdentifierWithSize> dependent_typeids;
    ContinuationPoint continuation_point;

    [[nodiscard]] Result<void, EncodeError> encode_into(BufferWriter& writer,
                                                        GuidLayout layout) const;
    // Reads a reply as the answer to a request of `expected`: InvalidValue carrying the
    // operation discriminator when the reply answers another operation.
    [[nodiscard]] static Result<TypeLookupReply, DecodeError> decode_from(BufferReader& reader,
                                                                          LookupKind expected,
                                                                          GuidLayout layout);
    friend bool operator==(const TypeLookupReply&, const TypeLookupReply&) = default;
};

// A reply of our vendor: the identity of the request it answers (the request's writer GUID in
// octet order and its sequence number), then the body. The identity travels in the body because
// the reply is a sample of a reliable writer, which repairs and fragments it but carries no
// inline QoS.
struct VendorReplyMessage {
    SampleIdentity related_request_id;
    VendorReply body;

    [[nodiscard]] Result<void, EncodeError> encode_into(BufferWriter& writer) const;
};
// Reads the identity only: the caller finds the pending request by it and then reads the body
// with decode_vendor_reply and the request's kind.
[[nodiscard]] Result<SampleIdentity, DecodeError> decode_vendor_reply_identity(
    BufferReader& reader);

// ---- What a server answers ----------------------------------------------------------------------

struct ReplyLimits {
    // Largest number of objects in one getTypes reply.
    std::size_t max_types = 256;
    // Largest sum of serialized object sizes in one getTypes reply: the reply must fit one
    // datagram unless the sender fragments it, so the default stays well below 64 KiB.
    std::size_t max_bytes = 48 * 1024;
    // Largest number of dependencies in one getTypeDependencies reply.
    std::size_t page_size = 100;
};

struct GetTypesAnswer {
    // Each requested hash identifier the registry holds, once, in request order, looked up in
    // the map of its own kind; until a limit is reached.
    std::vector<TypeIdentifierTypeObjectPair> types;
    // For complete objects whose minimal identifier is known.
    std::vector<TypeIdentifierPair> complete_to_minimal;
    // Requested identifiers not answered: unknown, not a hash, or cut by a limit.
    std::vector<TypeIdentifier> missing;
};

GetTypesAnswer answer_get_types(const TypeRegistry& registry,
                                const std::vector<TypeIdentifier>& requested,
                                const ReplyLimits& limits = {});

struct DependenciesAnswer {
    // Each dependency under its own identifier (0xF1 or 0xF2 as it is), with its size.
    std::vector<TypeIdentifierWithSize> dependent_typeids;
    // The 8-byte little-endian offset of the next page, empty after the last page.
    ContinuationPoint continuation_point;
};

// The dependencies of all requested hash identifiers, merged without duplicates and ordered by
// kind and hash (so every page of a paged answer is cut from the same list), from the offset the
// continuation point gives (its first 8 bytes, little-endian; 0 when shorter), one page long.
DependenciesAnswer answer_get_type_dependencies(const TypeRegistry& registry,
                                                const std::vector<TypeIdentifier>& requested,
                                                const ContinuationPoint& continuation,
                                                const ReplyLimits& limits = {});

}  // namespace halvora::xtypes
