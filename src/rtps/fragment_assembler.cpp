#include "rtps/fragment_assembler.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "rtps/reliability_internal.hpp"

namespace halvora::rtps {
using detail::saturating_inc;

namespace {

// What one out-of-order fragment costs beyond its bytes: its map node and the allocation of its
// buffer. An estimate, charged so that a flood of tiny fragments costs what it takes.
constexpr std::size_t LATER_FRAGMENT_OVERHEAD = 96;
// What the received prefix of a sample starts with. Growing from the first fragment by doubling
// cost the in-order path of a 64 KiB sample in 1344-byte fragments about 15% in
// bench_rtps_reliable; a forged header costs at most this much.
constexpr std::size_t INITIAL_PREFIX = 64 * 1024;

}  // namespace

std::string_view to_text(FragmentRejection reason) {
    switch (reason) {
        case FragmentRejection::FragmentSizeOutOfRange:
            return "fragment size out of range";
        case FragmentRejection::NoFragmentsInSubmessage:
            return "no fragments in submessage";
        case FragmentRejection::SampleSizeAboveCap:
            return "sample size above cap";
        case FragmentRejection::FragmentNumberZero:
            return "fragment number zero";
        case FragmentRejection::FragmentBeyondSample:
            return "fragment number beyond sample";
        case FragmentRejection::GeometryMismatch:
            return "sample or fragment size differs from earlier fragments";
        case FragmentRejection::DataLengthMismatch:
            return "fragment data length mismatch";
        case FragmentRejection::BudgetExhausted:
            return "reassembly budget exhausted";
        case FragmentRejection::TooScattered:
            return "out-of-order fragments too small to keep";
    }
    return "unknown";
}

bool ReassemblyBudget::try_charge(std::size_t bytes) {
    std::size_t used = in_use_.load(std::memory_order_relaxed);
    do {
        if (bytes > limit_ || used > limit_ - bytes) return false;
    } while (!in_use_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
}

bool ReassemblyBudget::has_room_for(std::size_t bytes) const {
    const std::size_t used = in_use();
    return bytes <= limit_ && used <= limit_ - bytes;
}

void ReassemblyBudget::note_refusal() {
    refusals_.fetch_add(1, std::memory_order_relaxed);
}

FragmentBuffer::FragmentBuffer(std::uint32_t sample_size, std::uint16_t fragment_size,
                               std::shared_ptr<ReassemblyBudget> budget)
    : sample_size_(sample_size),
      fragment_size_(fragment_size),
      total_fragments_(fragment_size == 0
                           ? 0
                           : static_cast<std::uint32_t>(
                                 (std::uint64_t{sample_size} + fragment_size - 1) / fragment_size)),
      budget_(std::move(budget)) {}

FragmentBuffer::FragmentBuffer(FragmentBuffer&& other) noexcept
    : sample_size_(other.sample_size_),
      fragment_size_(other.fragment_size_),
      total_fragments_(other.total_fragments_),
      prefix_fragments_(std::exchange(other.prefix_fragments_, 0)),
      prefix_(std::move(other.prefix_)),
      later_(std::move(other.later_)),
      later_overhead_(std::exchange(other.later_overhead_, 0)),
      budget_(std::move(other.budget_)),
      charged_(std::exchange(other.charged_, 0)) {}

FragmentBuffer& FragmentBuffer::operator=(FragmentBuffer&& other) noexcept {
    if (this == &other) return *this;
    release_all();
    sample_size_ = other.sample_size_;
    fragment_size_ = other.fragment_size_;
    total_fragments_ = other.total_fragments_;
    prefix_fragments_ = std::exchange(other.prefix_fragments_, 0);
    prefix_ = std::move(other.prefix_);
    later_ = std::move(other.later_);
    later_overhead_ = std::exchange(other.later_overhead_, 0);
    budget_ = std::move(other.budget_);
    charged_ = std::exchange(other.charged_, 0);
    return *this;
}

FragmentBuffer::~FragmentBuffer() {
    release_all();
}

void FragmentBuffer::release_all() {
    if (budget_ && charged_ > 0) budget_->release(charged_);
    charged_ = 0;
}

bool FragmentBuffer::charge(std::size_t bytes) {
    if (budget_ && !budget_->try_charge(bytes)) return false;
    charged_ += bytes;
    return true;
}

std::size_t FragmentBuffer::fragment_length(FragmentNumber n) const {
    const std::size_t offset = std::size_t{n - 1} * fragment_size_;
    return std::min<std::size_t>(fragment_size_, sample_size_ - offset);
}

bool FragmentBuffer::has(FragmentNumber n) const {
    if (n == 0 || n > total_fragments_) return false;
    return n <= prefix_fragments_ || later_.contains(n);
}

std::vector<FragmentNumber> FragmentBuffer::missing(std::uint32_t window) const {
    // The fragment after the prefix is never held (it would have joined the prefix), so the
    // window starts there and the walk costs the window plus the fragments held beyond it.
    std::vector<FragmentNumber> out;
    std::uint64_t last = total_fragments_;
    auto held = later_.begin();
    for (std::uint64_t n = std::uint64_t{prefix_fragments_} + 1; n <= last; ++n) {
        while (held != later_.end() && held->first < n)
            ++held;
        if (held != later_.end() && held->first == n) continue;
        if (out.empty()) last = std::min<std::uint64_t>(last, n + window - 1);
        out.push_back(static_cast<FragmentNumber>(n));
    }
    return out;
}

bool FragmentBuffer::reserve_prefix(std::size_t needed, bool must) {
    const std::size_t capacity = prefix_.capacity();
    if (needed <= capacity) return true;
    // Samples up to INITIAL_PREFIX take one allocation, larger ones double from there: the
    // in-order case copies little, and the storage never exceeds twice what arrived or
    // INITIAL_PREFIX. The announced size only caps it.
    std::size_t want =
        std::min<std::size_t>(sample_size_, std::max({needed, 2 * capacity, INITIAL_PREFIX}));
    if (!charge(want - capacity)) {
        want = needed;
        if (!charge(want - capacity)) {
            if (!must) return false;
            if (budget_) budget_->force_charge(want - capacity);
            charged_ += want - capacity;
        }
    }
    prefix_.reserve(want);
    if (prefix_.capacity() > want) {
        const std::size_t extra = prefix_.capacity() - want;
        if (budget_) budget_->force_charge(extra);
        charged_ += extra;
    }
    return true;
}

std::optional<FragmentRejection> FragmentBuffer::store(FragmentNumber start, std::uint32_t count,
                                                       common::ByteView data) {
    for (std::uint32_t i = 0; i < count; ++i) {
        const FragmentNumber n = start + i;
        if (has(n)) continue;
        const std::size_t length = fragment_length(n);
        const common::ByteView bytes = data.subspan(std::size_t{i} * fragment_size_, length);
        if (n != prefix_fragments_ + 1) {
            // Tiny fragments out of order would cost far more in bookkeeping than in bytes;
            // refused, they stay missing and arrive again, in order, once the gap before them
            // has filled.
            if (later_overhead_ + LATER_FRAGMENT_OVERHEAD > sample_size_) {
                return FragmentRejection::TooScattered;
            }
            if (!charge(length + LATER_FRAGMENT_OVERHEAD))
                return FragmentRejection::BudgetExhausted;
            later_.emplace(n, common::Bytes(bytes.begin(), bytes.end()));
            later_overhead_ += LATER_FRAGMENT_OVERHEAD;
            continue;
        }
        if (!reserve_prefix(prefix_.size() + length, false)) {
            return FragmentRejection::BudgetExhausted;
        }
        prefix_.insert(prefix_.end(), bytes.begin(), bytes.end());
        ++prefix_fragments_;
        // The gap closed: fragments held beyond it join the prefix. Each gives back what it
        // held before the prefix grows for it, and the growth is taken even past the budget's
        // limit, so that a fragment once accepted is never lost.
        while (!later_.empty() && later_.begin()->first == prefix_fragments_ + 1) {
            auto node = later_.extract(later_.begin());
            const std::size_t held = node.mapped().size() + LATER_FRAGMENT_OVERHEAD;
            if (budget_) budget_->release(held);
            charged_ -= held;
            later_overhead_ -= LATER_FRAGMENT_OVERHEAD;
            reserve_prefix(prefix_.size() + node.mapped().size(), true);
            prefix_.insert(prefix_.end(), node.mapped().begin(), node.mapped().end());
            ++prefix_fragments_;
        }
    }
    return std::nullopt;
}

common::Bytes FragmentBuffer::take() {
    common::Bytes out = std::move(prefix_);
    prefix_ = {};
    later_.clear();
    later_overhead_ = 0;
    prefix_fragments_ = 0;
    release_all();
    return out;
}

std::optional<AssembledSample> FragmentAssembler::insert(const DataFragSubmessage& frag) {
    return insert(frag.writer_sn, frag.fragment_starting_num, frag.fragments_in_submessage,
                  frag.fragment_size, frag.sample_size, frag.fragments.view());
}

std::optional<AssembledSample> FragmentAssembler::insert(SequenceNumber sn, FragmentNumber start,
                                                         std::uint16_t count,
                                                         std::uint16_t fragment_size,
                                                         std::uint32_t sample_size,
                                                         common::ByteView data) {
    // A zero fragment size would make every fragment cover nothing, and the sample never
    // complete; refuse it outright whatever the configured maximum is.
    if (fragment_size == 0 || fragment_size > limits_.max_fragment_size) {
        return reject(FragmentRejection::FragmentSizeOutOfRange);
    }
    if (count == 0) return reject(FragmentRejection::NoFragmentsInSubmessage);
    if (sample_size > limits_.max_sample_size) return reject(FragmentRejection::SampleSizeAboveCap);
    if (start == 0) return reject(FragmentRejection::FragmentNumberZero);
    const auto total = static_cast<std::uint32_t>((std::uint64_t{sample_size} + fragment_size - 1) /
                                                  fragment_size);
    const std::uint64_t last = std::uint64_t{start} + count - 1;
    if (last > total) return reject(FragmentRejection::FragmentBeyondSample);

    auto it = pending_.find(sn);
    if (it != pending_.end() &&
        (it->second.sample_size() != sample_size || it->second.fragment_size() != fragment_size)) {
        return reject(FragmentRejection::GeometryMismatch);
    }
    // Checked before a buffer is made or another evicted for it, so that a malformed fragment
    // costs nothing.
    const std::uint64_t offset = std::uint64_t{start - 1} * fragment_size;
    if (last == total) {
        if (data.size() < sample_size - offset)
            return reject(FragmentRejection::DataLengthMismatch);
    } else if (data.size() != std::uint64_t{count} * fragment_size) {
        return reject(FragmentRejection::DataLengthMismatch);
    }

    if (it == pending_.end()) {
        // A fragment the budget cannot hold must not push out a sample that may yet complete.
        const std::size_t first_cost =
            std::min<std::size_t>(fragment_size, sample_size - static_cast<std::size_t>(offset)) +
            (start == 1 ? 0 : LATER_FRAGMENT_OVERHEAD);
        if (budget_ && !budget_->has_room_for(first_cost)) {
            budget_->note_refusal();
            return reject(FragmentRejection::BudgetExhausted);
        }
        if (pending_.size() >= limits_.max_pending_sns && !pending_.empty()) {
            pending_.erase(pending_.begin());
            saturating_inc(evictions_);
        }
        it = pending_.emplace(sn, FragmentBuffer(sample_size, fragment_size, budget_)).first;
    }
    if (std::optional<FragmentRejection> refused = it->second.store(start, count, data)) {
        if (*refused == FragmentRejection::BudgetExhausted && budget_) {
            budget_->note_refusal();
        }
        if (it->second.received_count() == 0) pending_.erase(it);
        return reject(*refused);
    }
    if (!it->second.complete()) return std::nullopt;
    AssembledSample done{sn, common::share_bytes(it->second.take())};
    pending_.erase(it);
    return done;
}

FragmentNumberSet FragmentAssembler::missing_fragments(SequenceNumber sn) const {
    auto it = pending_.find(sn);
    if (it == pending_.end()) return FragmentNumberSet{};
    // A NACK_FRAG bitmap spans at most 256 fragments from its base.
    const std::vector<FragmentNumber> missing = it->second.missing(256);
    const FragmentNumber base =
        missing.empty() ? it->second.total_fragments() + 1 : missing.front();
    return FragmentNumberSet::from_missing(base, missing);
}

std::size_t FragmentAssembler::allocated_bytes() const {
    std::size_t total = 0;
    for (const auto& [sn, buffer] : pending_)
        total += buffer.allocated_bytes();
    return total;
}

void FragmentAssembler::discard_up_to(SequenceNumber sn) {
    pending_.erase(pending_.begin(), pending_.upper_bound(sn));
}

std::optional<AssembledSample> FragmentAssembler::reject(FragmentRejection reason) {
    saturating_inc(rejections_);
    last_rejection_ = reason;
    return std::nullopt;
}

}  // namespace halvora::rtps
