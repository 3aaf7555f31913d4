#pragma once
// Reassembly of DATA_FRAG fragments into whole samples (DDSI-RTPS 8.4.14.1).
//
// Memory is bounded by the limits: at most max_pending_sns buffers of at most max_sample_size
// bytes each, plus one bit per fragment. A refused fragment never allocates.
//
// Thread safety: distinct objects safe, shared objects unsafe.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "rtps/submessages.hpp"
#include "rtps/types.hpp"

namespace halvora::rtps {

struct AssemblerLimits {
    std::size_t max_pending_sns = 64;
    std::size_t max_sample_size = 16 * 1024 * 1024;
    std::size_t max_fragment_size = 65535;
};

// Why the last fragment was refused.
enum class FragmentRejection : std::uint8_t {
    FragmentSizeOutOfRange,
    NoFragmentsInSubmessage,
    SampleSizeAboveCap,
    FragmentNumberZero,
    FragmentBeyondSample,
    GeometryMismatch,
    DataLengthMismatch,
};

std::string_view to_text(FragmentRejection reason);

// One sample being reassembled: a zero-filled buffer of the sample's size and the set of
// fragments that arrived, kept as a bitmap.
class FragmentBuffer {
  public:
    FragmentBuffer(std::uint32_t sample_size, std::uint16_t fragment_size);

    std::uint32_t sample_size() const { return sample_size_; }
    std::uint16_t fragment_size() const { return fragment_size_; }
    // ceil(sample_size / fragment_size); 0 when the fragment size is 0.
    std::uint32_t total_fragments() const { return total_fragments_; }
    std::uint32_t received_count() const { return received_count_; }
    bool complete() const { return received_count_ == total_fragments_; }
    bool has(FragmentNumber n) const;
    // Fragment numbers 1..total not received yet, ascending, limited to `window` numbers from
    // the first missing one.
    std::vector<FragmentNumber> missing(std::uint32_t window = UINT32_MAX) const;

    // Copies `count` fragments starting at `start` (already validated against this buffer).
    void store(FragmentNumber start, std::uint32_t count, common::ByteView data);
    // The assembled bytes; the buffer is empty afterwards.
    common::Bytes take() { return std::move(bytes_); }

  private:
    std::uint32_t sample_size_;
    std::uint16_t fragment_size_;
    std::uint32_t total_fragments_;
    std::uint32_t received_count_ = 0;
    common::Bytes bytes_;
    std::vector<std::uint64_t> received_;
};

struct AssembledSample {
    SequenceNumber sequence_number = 0;
    common::SharedBytes payload;
};

class FragmentAssembler {
  public:
    explicit FragmentAssembler(AssemblerLimits limits) : limits_(limits) {}

    // Adds the fragments of one DATA_FRAG. Returns the sample when this completed it; a refused
    // fragment increments rejections() and sets last_rejection().
    std::optional<AssembledSample> insert(const DataFragSubmessage& frag);

    // The same, from the DATA_FRAG's fields.
    std::optional<AssembledSample> insert(SequenceNumber sn, FragmentNumber start,
                                          std::uint16_t count, std::uint16_t fragment_size,
                                          std::uint32_t sample_size, common::ByteView data);

    // The fragments still missing for a pending sample (base = the first missing one);
    // an empty set for a sample that is not pending.
    FragmentNumberSet missing_fragments(SequenceNumber sn) const;

    // Drops the buffer of one sample (a GAP declared it irrelevant) or of every sample <= sn.
    void discard(SequenceNumber sn) { pending_.erase(sn); }
    void discard_up_to(SequenceNumber sn);

    bool is_pending(SequenceNumber sn) const { return pending_.contains(sn); }
    bool has_pending() const { return !pending_.empty(); }
    const std::map<SequenceNumber, FragmentBuffer>& pending() const { return pending_; }
    const AssemblerLimits& limits() const { return limits_; }

    std::uint64_t rejections() const { return rejections_; }
    std::optional<FragmentRejection> last_rejection() const { return last_rejection_; }
    // Pending samples dropped to make room for a newer one.
    std::uint64_t evictions() const { return evictions_; }

  private:
    std::optional<AssembledSample> reject(FragmentRejection reason);

    AssemblerLimits limits_;
    std::map<SequenceNumber, FragmentBuffer> pending_;
    std::uint64_t rejections_ = 0;
    std::uint64_t evictions_ = 0;
    std::optional<FragmentRejection> last_rejection_;
};

}  // namespace halvora::rtps
