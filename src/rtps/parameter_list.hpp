#pragma once
// ParameterList (DDSI-RTPS 9.4.2.11): the PL_CDR container of inline QoS, of HEADER_EXTENSION
// parameters and of every discovery record.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bytes.hpp"
#include "rtps/wire_error.hpp"

namespace halvora::rtps {

inline constexpr std::uint16_t PID_SENTINEL = 0x0001;
// Vendor padding some stacks emit; skipped when reading.
inline constexpr std::uint16_t PID_SKIPPED = 0x3F03;
// A list holds at most this many parameters; one more fails the decode.
inline constexpr std::size_t MAX_PARAMETERS = 4096;
// The 16-bit length field holds at most 65532 once rounded up to 4.
inline constexpr std::size_t MAX_PARAMETER_VALUE = 65532;

struct Parameter {
    std::uint16_t pid = 0;
    common::Bytes value;
    friend bool operator==(const Parameter&, const Parameter&) = default;
};

// Parameters in wire order. Duplicates are kept; find() returns the first occurrence.
class ParameterList {
  public:
    struct Decoded;

    // Appends a parameter.
    void push(std::uint16_t pid, common::ByteView value);
    void push(Parameter parameter) { parameters_.push_back(std::move(parameter)); }

    // The first parameter with this pid, or nullptr.
    const Parameter* find(std::uint16_t pid) const;

    const std::vector<Parameter>& parameters() const { return parameters_; }
    std::size_t size() const { return parameters_.size(); }
    bool empty() const { return parameters_.empty(); }

    // Bytes to_bytes() produces: each value rounded up to 4 plus its 4-byte header, plus the
    // 4-byte sentinel.
    std::size_t encoded_size() const;

    // pid, length rounded up to 4, value, zero padding for each parameter; then the sentinel.
    // Fails with ValueOutOfRange "ParameterList value exceeds 65532 bytes" when a value cannot
    // be framed by the 16-bit length.
    [[nodiscard]] WireResult<common::Bytes> to_bytes(bool little_endian) const;
    // Same, appended to `out`; nothing is appended on failure.
    [[nodiscard]] WireResult<void> write_to(common::Bytes& out, bool little_endian) const;

    // Reads a list that must end with a sentinel; bytes after the sentinel are ignored.
    // Errors: UnexpectedEof (needed 4) when fewer than 4 bytes remain for a parameter header,
    // UnexpectedEof (needed = length) when a value overruns the input, ValueOutOfRange
    // "ParameterList length not 4-byte aligned" and "ParameterList exceeds MAX_PARAMETERS cap".
    [[nodiscard]] static WireResult<ParameterList> from_bytes(common::ByteView bytes,
                                                              bool little_endian);
    // Like from_bytes, also reporting how many bytes the list took, sentinel included.
    [[nodiscard]] static WireResult<Decoded> decode_prefix(common::ByteView bytes,
                                                           bool little_endian);

    // Refuses must-understand pids (0x4000 set, 0x8000 clear) that this system does not
    // understand: ValueOutOfRange "ParameterList contains unknown must-understand PID".
    [[nodiscard]] static WireResult<void> validate_must_understand_in_data_pipeline(
        const ParameterList& list);

    friend bool operator==(const ParameterList&, const ParameterList&) = default;

  private:
    std::vector<Parameter> parameters_;
};

struct ParameterList::Decoded {
    ParameterList list;
    std::size_t consumed = 0;
};

}  // namespace halvora::rtps
