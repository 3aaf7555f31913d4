#pragma once
// Reassembly of DATA_FRAG fragments into whole samples (DDSI-RTPS 8.4.14.1).
//
// Memory follows what arrived, never what a header announces: fragments that continue the
// received prefix of a sample are appended to one growing buffer (the in-order case, copied
// once), the others are kept one by one until the gap before them fills. Per assembler at most
// max_pending_sns samples of at most max_sample_size bytes are pending; across the assemblers of
// a runtime, a shared ReassemblyBudget bounds the bytes held. A refused fragment never
// allocates.
//
// Thread safety: distinct objects safe, shared objects unsafe; a ReassemblyBudget is safe to
// share between threads.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "rtps/submessages.hpp"
#include "rtps/types.hpp"

namespace halvora::rtps {

// The bytes of partly reassembled samples that a whole runtime may hold, shared by the
// assemblers of all its readers. A fragment whose storage would exceed the limit is refused and
// counted; bytes come back when their sample completes or is dropped.
class ReassemblyBudget {
  public:
    explicit ReassemblyBudget(std::size_t limit_bytes) : limit_(limit_bytes) {}
    ReassemblyBudget(const ReassemblyBudget&) = delete;
    ReassemblyBudget& operator=(const ReassemblyBudget&) = delete;

    std::size_t limit() const { return limit_; }
    std::size_t in_use() const { return in_use_.load(std::memory_order_relaxed); }
    // Fragments refused because the budget was exhausted.
    std::uint64_t refusals() const { return refusals_.load(std::memory_order_relaxed); }

    // Takes `bytes` when they fit under the limit. Does not count a refusal: the caller may try a
    // smaller amount first, and counts with note_refusal() when it gives up.
    [[nodiscard]] bool try_charge(std::size_t bytes);
    bool has_room_for(std::size_t bytes) const;
    // Takes `bytes` whatever the limit: for storage that replaces storage just released.
    void force_charge(std::size_t bytes) { in_use_.fetch_add(bytes, std::memory_order_relaxed); }
    void release(std::size_t bytes) { in_use_.fetch_sub(bytes, std::memory_order_relaxed); }
    void note_refusal();

  private:
    const std::size_t limit_;
    std::atomic<std::size_t> in_use_{0};
    std::atomic<std::uint64_t> refusals_{0};
};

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
    // The runtime's reassembly budget has no room for the fragment.
    BudgetExhausted,
    // Out-of-order fragments so small that their bookkeeping would outweigh the sample.
    TooScattered,
};

std::string_view to_text(FragmentRejection reason);

// One sample being reassembled: the received prefix in one buffer that grows as it extends,
// the fragments beyond a gap one by one. Move-only: it holds a charge on the budget, given back
// when it is destroyed or its bytes are taken.
class FragmentBuffer {
  public:
    FragmentBuffer(std::uint32_t sample_size, std::uint16_t fragment_size,
                   std::shared_ptr<ReassemblyBudget> budget = nullptr);
    FragmentBuffer(FragmentBuffer&& other) noexcept;
    FragmentBuffer& operator=(FragmentBuffer&& other) noexcept;
    FragmentBuffer(const FragmentBuffer&) = delete;
    FragmentBuffer& operator=(const FragmentBuffer&) = delete;
    ~FragmentBuffer();

    std::uint32_t sample_size() const { return sample_size_; }
    std::uint16_t fragment_size() const { return fragment_size_; }
    // ceil(sample_size / fragment_size); 0 when the fragment size is 0.
    std::uint32_t total_fragments() const { return total_fragments_; }
    std::uint32_t received_count() const {
        return prefix_fragments_ + static_cast<std::uint32_t>(later_.size());
    }
    bool complete() const { return received_count() == total_fragments_; }
    bool has(FragmentNumber n) const;
    // Fragment numbers 1..total not received yet, ascending, limited to `window` numbers from
    // the first missing one.
    std::vector<FragmentNumber> missing(std::uint32_t window = UINT32_MAX) const;
    // Bytes this buffer holds (and has charged to the budget): payload storage plus an estimate
    // of the bookkeeping of out-of-order fragments.
    std::size_t allocated_bytes() const { return charged_; }

    // Copies `count` fragments starting at `start` (already validated against this buffer).
    // Fragments already held are skipped. On a refusal the fragments before the refused one
    // stay stored.
    [[nodiscard]] std::optional<FragmentRejection> store(FragmentNumber start, std::uint32_t count,
                                                         common::ByteView data);
    // The assembled bytes of a complete sample; the buffer is empty afterwards.
    common::Bytes take();

  private:
    // Bytes of fragment n (1-based) within the sample.
    std::size_t fragment_length(FragmentNumber n) const;
    // Makes room in the prefix for `needed` bytes. With `must`, storage that replaces storage
    // just released is taken even past the budget's limit.
    bool reserve_prefix(std::size_t needed, bool must);
    bool charge(std::size_t bytes);
    void release_all();

    std::uint32_t sample_size_;
    std::uint16_t fragment_size_;
    std::uint32_t total_fragments_;
    // Fragments 1..prefix_fragments_ are in prefix_, back to back.
    std::uint32_t prefix_fragments_ = 0;
    common::Bytes prefix_;
    // Fragments above a gap, each on its own.
    std::map<FragmentNumber, common::Bytes> later_;
    std::size_t later_overhead_ = 0;
    std::shared_ptr<ReassemblyBudget> budget_;
    std::size_t charged_ = 0;
};

struct AssembledSample {
    SequenceNumber sequence_number = 0;
    common::SharedBytes payload;
};

class FragmentAssembler {
  public:
    // `budget` is shared by every assembler of a runtime; without one only the limits bound
    // memory.
    explicit FragmentAssembler(AssemblerLimits limits,
                               std::shared_ptr<ReassemblyBudget> budget = nullptr)
        : limits_(limits), budget_(std::move(budget)) {}
    // Move-only, as its buffers are (they hold charges on the budget).
    FragmentAssembler(FragmentAssembler&&) = default;
    FragmentAssembler& operator=(FragmentAssembler&&) = default;
    FragmentAssembler(const FragmentAssembler&) = delete;
    FragmentAssembler& operator=(const FragmentAssembler&) = delete;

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

    // Bytes held by the pending samples of this assembler.
    std::size_t allocated_bytes() const;

    // Drops the buffer of one sample (a GAP declared it irrelevant) or of every sample <= sn.
    void discard(SequenceNumber sn) { pending_.erase(sn); }
    void discard_up_to(SequenceNumber sn);

    bool is_pending(SequenceNumber sn) const { return pending_.contains(sn); }
    bool has_pending() const { return !pending_.empty(); }
    const std::map<SequenceNumber, FragmentBuffer>& pending() const { return pending_; }
    const AssemblerLimits& limits() const { return limits_; }
    const std::shared_ptr<ReassemblyBudget>& budget() const { return budget_; }

    std::uint64_t rejections() const { return rejections_; }
    std::optional<FragmentRejection> last_rejection() const { return last_rejection_; }
    // Pending samples dropped to make room for a newer one.
    std::uint64_t evictions() const { return evictions_; }

  private:
    std::optional<AssembledSample> reject(FragmentRejection reason);

    AssemblerLimits limits_;
    std::shared_ptr<ReassemblyBudget> budget_;
    std::map<SequenceNumber, FragmentBuffer> pending_;
    std::uint64_t rejections_ = 0;
    std::uint64_t evictions_ = 0;
    std::optional<FragmentRejection> last_rejection_;
};

}  // namespace halvora::rtps
