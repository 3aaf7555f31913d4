#pragma once
// Parameter value codecs shared by the discovery records. Private to the rtps module.
//
// Values are read with their record's byte order; offsets in errors count from the start of the
// value. Alignment inside a value counts from the value's first byte, which is 4-aligned in the
// serialized payload (4-byte encapsulation header, 4-byte parameter headers, lengths rounded up
// to 4), so CDR alignment to 4 is preserved.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "rtps/parameter_list.hpp"
#include "rtps/types.hpp"
#include "rtps/wire_error.hpp"

namespace halvora::rtps::detail {

// A decoded PL_CDR payload: the list and the byte order its values use.
struct PlRecord {
    ParameterList list;
    bool little_endian = true;
};

// Checks the encapsulation (00 03 little-endian, 00 02 big-endian; UnexpectedEof (4, 0) when
// shorter than the header, UnsupportedEncapsulation otherwise) and reads the list after it.
WireResult<PlRecord> open_pl_record(common::ByteView payload);

// 00 03 00 00 followed by the list, little-endian.
WireResult<common::Bytes> close_pl_record(const ParameterList& list);

// --- reading values; nullopt when the value does not have the required form ---
std::uint32_t load_u32(common::ByteView v, std::size_t offset, bool little_endian);
std::optional<std::uint32_t> value_u32(const Parameter* p, bool little_endian, bool exact);
std::optional<Duration> value_duration(const Parameter* p, std::size_t offset, std::size_t min_size,
                                       bool little_endian);
std::optional<Guid> value_guid(const Parameter* p);
// A locator parameter of exactly 24 bytes with a known kind.
std::optional<Locator> value_locator(const Parameter& p, bool little_endian);
// u32 length then the bytes; nullopt when the length overruns the value.
std::optional<common::Bytes> value_octets(const Parameter* p, bool little_endian);
// u32 count then CDR strings, each aligned to 4; nullopt when any part is malformed.
std::optional<std::vector<std::string>> read_string_seq(common::ByteView v, std::size_t& pos,
                                                        bool little_endian);
// Reads one CDR string at `pos` (aligned to 4 first) and advances past it; errors as
// decode_cdr_string, at value offsets.
WireResult<std::string> read_cdr_string(common::ByteView v, std::size_t& pos, bool little_endian,
                                        std::size_t max_len = SIZE_MAX);

// --- writing values, little-endian ---
void put_u32(common::Bytes& out, std::uint32_t v);
void put_duration(common::Bytes& out, const Duration& d);
common::Bytes guid_value(const Guid& g);
common::Bytes locator_value(const Locator& l);
// Pads `out` with zeros to a multiple of 4.
void pad4(common::Bytes& out);
// u32 length (characters + 1), characters, 0, zero padding to 4. ValueOutOfRange "CDR string
// length exceeds u32::MAX".
WireResult<void> put_string(common::Bytes& out, std::string_view s);
// u32 length, bytes, padding. ValueOutOfRange "octet sequence length exceeds u32::MAX".
WireResult<void> put_octets(common::Bytes& out, common::ByteView bytes);
// u32 count, strings. ValueOutOfRange `count_error` for too many strings.
WireResult<void> put_string_seq(common::Bytes& out, const std::vector<std::string>& strings,
                                std::string_view count_error);

}  // namespace halvora::rtps::detail
