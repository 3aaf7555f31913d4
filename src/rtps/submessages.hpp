#pragma once
// Submessage records and their body codecs (DDSI-RTPS 9.4.5).
//
// Each record has `write_body`, which appends the little-endian body to a buffer and returns the
// flag bits for the submessage header (E always set), and `read_body`, which parses a body whose
// header the datagram decoder has already consumed. Bodies are read in either byte order (the E
// flag, 0x01, set = little-endian). Every field is checked against the body length before it is
// read, and every count against the bytes left before anything is allocated.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "rtps/parameter_list.hpp"
#include "rtps/types.hpp"
#include "rtps/wire_error.hpp"

namespace halvora::rtps {

namespace submessage_id {
inline constexpr std::uint8_t PAD = 0x01;
inline constexpr std::uint8_t ACKNACK = 0x06;
inline constexpr std::uint8_t HEARTBEAT = 0x07;
inline constexpr std::uint8_t GAP = 0x08;
inline constexpr std::uint8_t INFO_TS = 0x09;
inline constexpr std::uint8_t INFO_SRC = 0x0C;
inline constexpr std::uint8_t INFO_REPLY_IP4 = 0x0D;
inline constexpr std::uint8_t INFO_DST = 0x0E;
inline constexpr std::uint8_t INFO_REPLY = 0x0F;
inline constexpr std::uint8_t NACK_FRAG = 0x12;
inline constexpr std::uint8_t HEARTBEAT_FRAG = 0x13;
inline constexpr std::uint8_t DATA = 0x15;
inline constexpr std::uint8_t DATA_FRAG = 0x16;
inline constexpr std::uint8_t HEADER_EXTENSION = 0x80;
}  // namespace submessage_id

inline constexpr std::uint8_t FLAG_E = 0x01;
// Bitmaps of sequence and fragment number sets hold at most this many bits (RTPS_BITMAP_MAX_BITS).
inline constexpr std::uint32_t BITMAP_MAX_BITS = 256;

// Bit i of a set stands for base + i; it is bit (31 - i % 32) of word i / 32. Words past
// ceil(num_bits / 32) are always zero. Bits of the last word beyond num_bits are kept as read.
struct SequenceNumberSet {
    SequenceNumber base = 0;
    std::uint32_t num_bits = 0;
    std::array<std::uint32_t, BITMAP_MAX_BITS / 32> bitmap{};

    std::size_t word_count() const { return (num_bits + 31u) / 32u; }
    std::size_t wire_size() const { return 12 + 4 * word_count(); }
    bool test(std::uint32_t bit) const;
    // Sets bit i; i must be below num_bits.
    void set(std::uint32_t bit);
    // base + i for every set bit i below num_bits, ascending; numbers past 2^63 - 1 are left out.
    std::vector<SequenceNumber> members() const;

    // numBits = min(last - base + 1, 256) (0 when the list is empty or ends below base); the
    // bit of every listed n with base <= n < base + numBits is set. `missing` is ascending.
    static SequenceNumberSet from_missing(SequenceNumber base,
                                          const std::vector<SequenceNumber>& missing);

    // Returns the set and the offset after it. UnexpectedEof (needed 8, 4, or 4 x words, at the
    // offset where the field was due), ValueOutOfRange
    // "SequenceNumberSet.numBits exceeds RTPS_BITMAP_MAX_BITS (256)".
    [[nodiscard]] static WireResult<std::pair<SequenceNumberSet, std::size_t>> read_from(
        common::ByteView body, std::size_t offset, bool little_endian);
    void write_to(common::Bytes& out, bool little_endian) const;

    friend bool operator==(const SequenceNumberSet&, const SequenceNumberSet&) = default;
};

struct FragmentNumberSet {
    FragmentNumber base = 0;
    std::uint32_t num_bits = 0;
    std::array<std::uint32_t, BITMAP_MAX_BITS / 32> bitmap{};

    std::size_t word_count() const { return (num_bits + 31u) / 32u; }
    std::size_t wire_size() const { return 8 + 4 * word_count(); }
    bool test(std::uint32_t bit) const;
    void set(std::uint32_t bit);
    std::vector<FragmentNumber> members() const;

    // Same rule as SequenceNumberSet::from_missing.
    static FragmentNumberSet from_missing(FragmentNumber base,
                                          const std::vector<FragmentNumber>& missing);

    // As SequenceNumberSet::read_from, with a 4-byte base and the text
    // "FragmentNumberSet.numBits exceeds RTPS_BITMAP_MAX_BITS (256)".
    [[nodiscard]] static WireResult<std::pair<FragmentNumberSet, std::size_t>> read_from(
        common::ByteView body, std::size_t offset, bool little_endian);
    void write_to(common::Bytes& out, bool little_endian) const;

    friend bool operator==(const FragmentNumberSet&, const FragmentNumberSet&) = default;
};

// DATA (0x15). The payload is a range of the shared buffer the datagram arrived in.
struct DataSubmessage {
    std::uint16_t extra_flags = 0;
    EntityId reader_id;
    EntityId writer_id;
    SequenceNumber writer_sn = 0;
    std::optional<ParameterList> inline_qos;
    common::SharedSlice serialized_payload;
    bool key_flag = false;
    bool non_standard_flag = false;
    // Neither D nor K: no serialized payload at all (a dispose or unregister that the inline
    // KEY_HASH and STATUS_INFO say everything about). Ignored with `key_flag`.
    bool no_payload = false;

    static constexpr std::uint8_t FLAG_Q = 0x02;
    static constexpr std::uint8_t FLAG_D = 0x04;
    static constexpr std::uint8_t FLAG_K = 0x08;
    static constexpr std::uint8_t FLAG_N = 0x10;
    static constexpr std::size_t HEAD_SIZE = 20;

    // Everything before the payload: extraFlags, octetsToInlineQos (16), readerId, writerId,
    // writerSN and the inline QoS with its sentinel. Returns the flags (E, D, Q, K, N): K with
    // `key_flag`, else D unless `no_payload`.
    [[nodiscard]] WireResult<std::uint8_t> write_body_head(common::Bytes& out) const;
    // The head followed by the payload.
    [[nodiscard]] WireResult<std::uint8_t> write_body(common::Bytes& out) const;
    // `body` is a range of the received buffer; the payload becomes a sub-range of it.
    [[nodiscard]] static WireResult<DataSubmessage> read_body(const common::SharedSlice& body,
                                                              std::uint8_t flags);

    friend bool operator==(const DataSubmessage&, const DataSubmessage&) = default;
};

// DATA_FRAG (0x16). Flags Q (inline QoS), K (key), N (non-standard payload) and the unassigned
// 0x10 are carried through.
struct DataFragSubmessage {
    std::uint16_t extra_flags = 0;
    EntityId reader_id;
    EntityId writer_id;
    SequenceNumber writer_sn = 0;
    FragmentNumber fragment_starting_num = 0;
    std::uint16_t fragments_in_submessage = 0;
    std::uint16_t fragment_size = 0;
    std::uint32_t sample_size = 0;
    common::SharedSlice fragments;
    bool inline_qos_flag = false;
    bool key_flag = false;
    bool non_standard_flag = false;
    bool flag_0x10 = false;

    static constexpr std::uint8_t FLAG_Q = 0x02;
    static constexpr std::uint8_t FLAG_K = 0x04;
    static constexpr std::uint8_t FLAG_N = 0x08;
    static constexpr std::uint8_t FLAG_0X10 = 0x10;
    static constexpr std::size_t HEAD_SIZE = 32;

    // The 32 bytes before the fragment data. Returns the flags.
    std::uint8_t write_body_head(common::Bytes& out) const;
    std::uint8_t write_body(common::Bytes& out) const;
    // Errors: UnexpectedEof (32, 0); ValueOutOfRange
    // "DATA_FRAG.octetsToInlineQos must equal 28 when Q=false"; Unsupported
    // "DATA_FRAG with inline_qos".
    [[nodiscard]] static WireResult<DataFragSubmessage> read_body(const common::SharedSlice& body,
                                                                  std::uint8_t flags);

    friend bool operator==(const DataFragSubmessage&, const DataFragSubmessage&) = default;
};

struct HeartbeatGroupInfo {
    SequenceNumber current_gsn = 0;
    SequenceNumber first_gsn = 0;
    SequenceNumber last_gsn = 0;
    std::vector<GuidPrefix> writer_set;
    friend bool operator==(const HeartbeatGroupInfo&, const HeartbeatGroupInfo&) = default;
};

// HEARTBEAT (0x07). Flags: F 0x02 final, L 0x04 liveliness, G 0x08 group info.
struct HeartbeatSubmessage {
    EntityId reader_id;
    EntityId writer_id;
    SequenceNumber first_sn = 0;
    SequenceNumber last_sn = 0;
    std::uint32_t count = 0;
    bool final_flag = false;
    bool liveliness_flag = false;
    std::optional<HeartbeatGroupInfo> group_info;

    static constexpr std::uint8_t FLAG_F = 0x02;
    static constexpr std::uint8_t FLAG_L = 0x04;
    static constexpr std::uint8_t FLAG_G = 0x08;

    std::uint8_t write_body(common::Bytes& out) const;
    // Errors: UnexpectedEof (28, 0), with G UnexpectedEof (28, 28); ValueOutOfRange
    // "HEARTBEAT.groupInfo.writerSet length exceeds body".
    [[nodiscard]] static WireResult<HeartbeatSubmessage> read_body(common::ByteView body,
                                                                   std::uint8_t flags);
    friend bool operator==(const HeartbeatSubmessage&, const HeartbeatSubmessage&) = default;
};

// HEARTBEAT_FRAG (0x13), read only by the system.
struct HeartbeatFragSubmessage {
    EntityId reader_id;
    EntityId writer_id;
    SequenceNumber writer_sn = 0;
    FragmentNumber last_fragment_num = 0;
    std::uint32_t count = 0;

    std::uint8_t write_body(common::Bytes& out) const;
    [[nodiscard]] static WireResult<HeartbeatFragSubmessage> read_body(common::ByteView body,
                                                                       std::uint8_t flags);
    friend bool operator==(const HeartbeatFragSubmessage&,
                           const HeartbeatFragSubmessage&) = default;
};

// ACKNACK (0x06). Flag F 0x02 final.
struct AckNackSubmessage {
    EntityId reader_id;
    EntityId writer_id;
    SequenceNumberSet reader_sn_state;
    std::uint32_t count = 0;
    bool final_flag = false;

    static constexpr std::uint8_t FLAG_F = 0x02;

    std::uint8_t write_body(common::Bytes& out) const;
    [[nodiscard]] static WireResult<AckNackSubmessage> read_body(common::ByteView body,
                                                                 std::uint8_t flags);
    friend bool operator==(const AckNackSubmessage&, const AckNackSubmessage&) = default;
};

// NACK_FRAG (0x12).
struct NackFragSubmessage {
    EntityId reader_id;
    EntityId writer_id;
    SequenceNumber writer_sn = 0;
    FragmentNumberSet fragment_number_state;
    std::uint32_t count = 0;

    std::uint8_t write_body(common::Bytes& out) const;
    [[nodiscard]] static WireResult<NackFragSubmessage> read_body(common::ByteView body,
                                                                  std::uint8_t flags);
    friend bool operator==(const NackFragSubmessage&, const NackFragSubmessage&) = default;
};

struct GapGroupInfo {
    SequenceNumber gap_start_gsn = 0;
    SequenceNumber gap_end_gsn = 0;
    friend bool operator==(const GapGroupInfo&, const GapGroupInfo&) = default;
};

// GAP (0x08). Flags 0x04 group pair present, 0x08 filtered count present.
struct GapSubmessage {
    EntityId reader_id;
    EntityId writer_id;
    SequenceNumber gap_start = 0;
    SequenceNumberSet gap_list;
    std::optional<GapGroupInfo> group_info;
    std::optional<std::uint32_t> filtered_count;

    static constexpr std::uint8_t FLAG_G = 0x04;
    static constexpr std::uint8_t FLAG_F = 0x08;

    std::uint8_t write_body(common::Bytes& out) const;
    [[nodiscard]] static WireResult<GapSubmessage> read_body(common::ByteView body,
                                                             std::uint8_t flags);
    friend bool operator==(const GapSubmessage&, const GapSubmessage&) = default;
};

// INFO_SRC (0x0C), read only by the system.
struct InfoSource {
    ProtocolVersion protocol_version;
    VendorId vendor_id;
    GuidPrefix guid_prefix;

    std::uint8_t write_body(common::Bytes& out) const;
    // UnexpectedEof (20, 0) when shorter than 20 bytes.
    [[nodiscard]] static WireResult<InfoSource> read_body(common::ByteView body,
                                                          std::uint8_t flags);
    friend bool operator==(const InfoSource&, const InfoSource&) = default;
};

// INFO_REPLY (0x0F), read only by the system. Flag M 0x02: a multicast list follows.
struct InfoReplySubmessage {
    std::vector<Locator> unicast_locator_list;
    std::optional<std::vector<Locator>> multicast_locator_list;

    static constexpr std::uint8_t FLAG_M = 0x02;

    std::uint8_t write_body(common::Bytes& out) const;
    // ValueOutOfRange "InfoReply.locatorList length exceeds body"; UnsupportedLocatorKind.
    [[nodiscard]] static WireResult<InfoReplySubmessage> read_body(common::ByteView body,
                                                                   std::uint8_t flags);
    friend bool operator==(const InfoReplySubmessage&, const InfoReplySubmessage&) = default;
};

// INFO_TS (0x09): no time when the invalidate flag 0x02 is set.
struct InfoTimestamp {
    std::optional<Time> timestamp;

    static constexpr std::uint8_t FLAG_I = 0x02;

    std::uint8_t write_body(common::Bytes& out) const;
    // UnexpectedEof (8, 0) when the time is due and the body is shorter.
    [[nodiscard]] static WireResult<InfoTimestamp> read_body(common::ByteView body,
                                                             std::uint8_t flags);
    friend bool operator==(const InfoTimestamp&, const InfoTimestamp&) = default;
};

// Reads and writes a Locator (24 bytes: kind i32, port u32, 16 address bytes).
// UnexpectedEof (24, offset), UnsupportedLocatorKind for a kind outside LocatorKind.
[[nodiscard]] WireResult<Locator> read_locator(common::ByteView bytes, std::size_t offset,
                                               bool little_endian);
void write_locator(common::Bytes& out, const Locator& locator, bool little_endian);

}  // namespace halvora::rtps
