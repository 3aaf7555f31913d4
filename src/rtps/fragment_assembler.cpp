#include "rtps/fragment_assembler.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "rtps/reliability_internal.hpp"

namespace halvora::rtps {
using detail::saturating_inc;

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
    }
    return "unknown";
}

FragmentBuffer::FragmentBuffer(std::uint32_t sample_size, std::uint16_t fragment_size)
    : sample_size_(sample_size),
      fragment_size_(fragment_size),
      total_fragments_(fragment_size == 0
                           ? 0
                           : static_cast<std::uint32_t>(
                                 (std::uint64_t{sample_size} + fragment_size - 1) / fragment_size)),
      bytes_(sample_size),
      received_((std::size_t{total_fragments_} + 63) / 64, 0) {}

bool FragmentBuffer::has(FragmentNumber n) const {
    if (n == 0 || n > total_fragments_) return false;
    const std::uint32_t i = n - 1;
    return (received_[i / 64] >> (i % 64)) & 1u;
}

std::vector<FragmentNumber> FragmentBuffer::missing(std::uint32_t window) const {
    std::vector<FragmentNumber> out;
    std::uint64_t end = total_fragments_;
    for (std::uint32_t i = 0; i < end; ++i) {
        if ((received_[i / 64] >> (i % 64)) & 1u) continue;
        if (out.empty()) end = std::min<std::uint64_t>(end, std::uint64_t{i} + window);
        out.push_back(i + 1);
    }
    return out;
}

void FragmentBuffer::store(FragmentNumber start, std::uint32_t count, common::ByteView data) {
    const std::size_t offset = std::size_t{start - 1} * fragment_size_;
    const std::size_t length =
        std::min(std::size_t{count} * fragment_size_, bytes_.size() - offset);
    std::memcpy(bytes_.data() + offset, data.data(), length);
    for (std::uint32_t i = start - 1; i < start - 1 + count; ++i) {
        std::uint64_t& word = received_[i / 64];
        const std::uint64_t bit = std::uint64_t{1} << (i % 64);
        if (!(word & bit)) {
            word |= bit;
            ++received_count_;
        }
    }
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
        if (pending_.size() >= limits_.max_pending_sns && !pending_.empty()) {
            pending_.erase(pending_.begin());
            saturating_inc(evictions_);
        }
        it = pending_.emplace(sn, FragmentBuffer(sample_size, fragment_size)).first;
    }
    it->second.store(start, count, data);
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

void FragmentAssembler::discard_up_to(SequenceNumber sn) {
    pending_.erase(pending_.begin(), pending_.upper_bound(sn));
}

std::optional<AssembledSample> FragmentAssembler::reject(FragmentRejection reason) {
    saturating_inc(rejections_);
    last_rejection_ = reason;
    return std::nullopt;
}

}  // namespace halvora::rtps
