#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <vector>

#include "rtps/fragment_assembler.hpp"

using namespace halvora;
using namespace halvora::rtps;

namespace {

common::Bytes pattern(std::size_t n) {
    common::Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

// Fragments [start, start + count) of `sample` cut at `fragment_size`.
common::ByteView cut(const common::Bytes& sample, std::uint32_t start, std::uint32_t count,
                     std::uint16_t fragment_size) {
    const std::size_t from = std::size_t{start - 1} * fragment_size;
    const std::size_t to = std::min(sample.size(), from + std::size_t{count} * fragment_size);
    return common::ByteView(sample).subspan(from, to - from);
}

// Bytes the process has taken from the allocator, mapped blocks included.
std::size_t heap_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

}  // namespace

TEST(FragmentAssembler, RefusesMalformedFragmentsWithoutTouchingBuffers) {
    const AssemblerLimits limits{4, 1000, 512};
    const common::Bytes sample = pattern(100);
    const common::Bytes long_data(64, 0);
    struct Case {
        const char* name;
        FragmentNumber start;
        std::uint16_t count;
        std::uint16_t fragment_size;
        std::uint32_t sample_size;
        common::ByteView data;
        FragmentRejection reason;
    };
    const Case cases[] = {
        {"fragment size 0", 1, 1, 0, 100, cut(sample, 1, 1, 32),
         FragmentRejection::FragmentSizeOutOfRange},
        {"fragment size above cap", 1, 1, 513, 100, cut(sample, 1, 1, 32),
         FragmentRejection::FragmentSizeOutOfRange},
        {"no fragments", 1, 0, 32, 100, {}, FragmentRejection::NoFragmentsInSubmessage},
        {"sample above cap", 1, 1, 32, 1001, cut(sample, 1, 1, 32),
         FragmentRejection::SampleSizeAboveCap},
        {"fragment number 0", 0, 1, 32, 100, cut(sample, 1, 1, 32),
         FragmentRejection::FragmentNumberZero},
        {"beyond the sample", 4, 2, 32, 100, cut(sample, 4, 1, 32),
         FragmentRejection::FragmentBeyondSample},
        {"far beyond, start near u32 max",
         0xFFFFFFFFu,
         2,
         32,
         100,
         {},
         FragmentRejection::FragmentBeyondSample},
        {"short middle fragment", 1, 1, 32, 100, cut(sample, 1, 1, 32).first(31),
         FragmentRejection::DataLengthMismatch},
        {"long middle fragment", 1, 1, 32, 100, long_data, FragmentRejection::DataLengthMismatch},
        {"last fragment short of the sample end", 4, 1, 32, 100, cut(sample, 4, 1, 32).first(3),
         FragmentRejection::DataLengthMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FragmentAssembler a(limits);
        EXPECT_FALSE(a.insert(7, c.start, c.count, c.fragment_size, c.sample_size, c.data));
        EXPECT_EQ(a.rejections(), 1u);
        EXPECT_EQ(a.last_rejection(), c.reason);
        EXPECT_FALSE(a.has_pending());
    }

    // A later fragment whose geometry differs from the buffer's is refused too.
    FragmentAssembler a(limits);
    ASSERT_FALSE(a.insert(7, 1, 1, 32, 100, cut(sample, 1, 1, 32)));
    EXPECT_FALSE(a.insert(7, 2, 1, 32, 101, cut(sample, 2, 1, 32)));
    EXPECT_EQ(a.last_rejection(), FragmentRejection::GeometryMismatch);
    EXPECT_FALSE(a.insert(7, 2, 1, 16, 100, cut(sample, 2, 1, 16)));
    EXPECT_EQ(a.last_rejection(), FragmentRejection::GeometryMismatch);
    EXPECT_EQ(a.pending().at(7).received_count(), 1u);
}

TEST(FragmentAssembler, AssemblesInAnyOrderWithMultiFragmentSubmessagesAndDuplicates) {
    const common::Bytes sample = pattern(1000);  // 8 fragments of 128, the last one 104 bytes
    FragmentAssembler a({4, 4096, 1024});
    // The last fragment may carry padding beyond the sample end; it is ignored.
    common::Bytes padded_last(cut(sample, 8, 1, 128).begin(), cut(sample, 8, 1, 128).end());
    padded_last.resize(padded_last.size() + 3, 0xEE);
    EXPECT_FALSE(a.insert(3, 8, 1, 128, 1000, padded_last));
    EXPECT_FALSE(a.insert(3, 1, 3, 128, 1000, cut(sample, 1, 3, 128)));
    EXPECT_FALSE(a.insert(3, 2, 1, 128, 1000, cut(sample, 2, 1, 128)));  // duplicate
    EXPECT_EQ(a.missing_fragments(3).members(), (std::vector<FragmentNumber>{4, 5, 6, 7}));
    EXPECT_EQ(a.missing_fragments(3).base, 4u);
    EXPECT_FALSE(a.insert(3, 5, 1, 128, 1000, cut(sample, 5, 1, 128)));
    EXPECT_EQ(a.missing_fragments(3).members(), (std::vector<FragmentNumber>{4, 6, 7}));
    EXPECT_EQ(a.rejections(), 0u);

    auto done = a.insert(3, 6, 2, 128, 1000, cut(sample, 6, 2, 128));
    EXPECT_FALSE(done);
    done = a.insert(3, 4, 1, 128, 1000, cut(sample, 4, 1, 128));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->sequence_number, 3);
    EXPECT_EQ(*done->payload, sample);
    EXPECT_FALSE(a.is_pending(3));
    EXPECT_EQ(a.missing_fragments(3), FragmentNumberSet{});
}

TEST(FragmentAssembler, PendingCapEvictsTheLowestSample) {
    const common::Bytes sample = pattern(64);
    FragmentAssembler a({2, 1024, 1024});
    for (SequenceNumber sn : {5, 9, 7}) {
        EXPECT_FALSE(a.insert(sn, 1, 1, 32, 64, cut(sample, 1, 1, 32)));
    }
    EXPECT_FALSE(a.is_pending(5));
    EXPECT_TRUE(a.is_pending(7));
    EXPECT_TRUE(a.is_pending(9));
    EXPECT_EQ(a.evictions(), 1u);
    // Many more samples never hold more than the cap.
    for (SequenceNumber sn = 100; sn < 200; ++sn) {
        (void)a.insert(sn, 1, 1, 32, 64, cut(sample, 1, 1, 32));
        ASSERT_LE(a.pending().size(), 2u);
    }
}

TEST(FragmentAssembler, MissingFragmentsSpanAtMost256FromTheFirstMissing) {
    const common::Bytes sample = pattern(600);
    FragmentAssembler a({4, 4096, 1024});
    EXPECT_FALSE(a.insert(1, 2, 1, 1, 600, cut(sample, 2, 1, 1)));
    FragmentNumberSet missing = a.missing_fragments(1);
    EXPECT_EQ(missing.base, 1u);
    EXPECT_EQ(missing.num_bits, 256u);
    std::vector<FragmentNumber> expected{1};
    for (FragmentNumber f = 3; f <= 256; ++f)
        expected.push_back(f);
    EXPECT_EQ(missing.members(), expected);
}

TEST(FragmentAssembler, AForgedSampleSizeCostsOnlyWhatArrived) {
    // Each forged DATA_FRAG announces the largest sample the limits allow and brings one
    // fragment. Allocating the announced size up front made 64 of them cost a gigabyte.
    constexpr std::uint32_t HUGE_SAMPLE = 16 * 1024 * 1024;
    constexpr std::uint16_t FRAGMENT = 1344;
    constexpr std::uint32_t LAST = (HUGE_SAMPLE + FRAGMENT - 1) / FRAGMENT;
    const common::Bytes data(FRAGMENT, 0x42);
    struct Case {
        const char* name;
        FragmentNumber fragment;
        std::size_t data_length;
    };
    const Case cases[] = {
        {"first fragment", 1, FRAGMENT},
        {"a middle fragment", 5000, FRAGMENT},
        {"the last fragment", LAST, HUGE_SAMPLE - std::size_t{LAST - 1} * FRAGMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FragmentAssembler a(AssemblerLimits{});
        const std::size_t heap_before = heap_in_use();
        for (SequenceNumber sn = 1; sn <= 64; ++sn) {
            EXPECT_FALSE(a.insert(sn, c.fragment, 1, FRAGMENT, HUGE_SAMPLE,
                                  common::ByteView(data).first(c.data_length)));
        }
        ASSERT_EQ(a.pending().size(), 64u);
        EXPECT_EQ(a.rejections(), 0u);
        // Per sample: the first 64 KiB of storage (what a small sample takes at once), or one
        // fragment and its bookkeeping when it arrived out of order.
        EXPECT_LE(a.allocated_bytes(), 64 * std::size_t{64 * 1024});
        EXPECT_LT(heap_in_use() - heap_before, std::size_t{5} << 20);
        EXPECT_EQ(a.pending().at(1).missing(3).size(), 3u);
    }
}

TEST(FragmentAssembler, InOrderStorageStaysWithinTwiceWhatArrivedBeyond64KiB) {
    const common::Bytes sample = pattern(100000);
    FragmentAssembler a({4, 1 << 20, 1024});
    for (std::uint32_t f = 1; f <= 97; ++f) {
        ASSERT_FALSE(a.insert(1, f, 1, 1000, 100000, cut(sample, f, 1, 1000)));
        EXPECT_LE(a.allocated_bytes(), std::max<std::size_t>(64 * 1024, 2 * f * 1000));
    }
    auto done = a.insert(1, 98, 3, 1000, 100000, cut(sample, 98, 3, 1000));
    ASSERT_TRUE(done);
    EXPECT_EQ(*done->payload, sample);
    EXPECT_EQ(done->payload->capacity(), sample.size());  // no slack handed to the reader
    EXPECT_EQ(a.allocated_bytes(), 0u);
}

TEST(FragmentAssembler, TheBudgetRefusesBeyondItsBoundAndRecovers) {
    // Two assemblers (two writers) share one budget, as the readers of a runtime do.
    auto budget = std::make_shared<ReassemblyBudget>(8192);
    const common::Bytes sample = pattern(6000);
    const AssemblerLimits limits{4, 1 << 20, 1024};
    auto consistent = [&](const FragmentAssembler& x, const FragmentAssembler& y) {
        EXPECT_EQ(budget->in_use(), x.allocated_bytes() + y.allocated_bytes());
        EXPECT_LE(budget->in_use(), budget->limit());
    };
    {
        FragmentAssembler one(limits, budget);
        FragmentAssembler two(limits, budget);
        for (std::uint32_t f = 1; f <= 5; ++f)
            ASSERT_FALSE(one.insert(1, f, 1, 1000, 6000, cut(sample, f, 1, 1000)));
        ASSERT_FALSE(two.insert(1, 1, 1, 1000, 6000, cut(sample, 1, 1, 1000)));
        ASSERT_FALSE(two.insert(1, 2, 1, 1000, 6000, cut(sample, 2, 1, 1000)));
        EXPECT_EQ(two.rejections(), 0u);
        consistent(one, two);

        // Full: the next fragment of a pending sample and the first of a new one are refused,
        // counted, and the new one neither becomes pending nor evicts anything.
        EXPECT_FALSE(two.insert(1, 3, 1, 1000, 6000, cut(sample, 3, 1, 1000)));
        EXPECT_EQ(two.last_rejection(), FragmentRejection::BudgetExhausted);
        EXPECT_FALSE(two.insert(2, 1, 1, 1000, 6000, cut(sample, 1, 1, 1000)));
        EXPECT_EQ(two.last_rejection(), FragmentRejection::BudgetExhausted);
        EXPECT_FALSE(two.is_pending(2));
        EXPECT_EQ(two.pending().at(1).received_count(), 2u);
        EXPECT_EQ(two.rejections(), 2u);
        EXPECT_EQ(budget->refusals(), 2u);
        consistent(one, two);

        // A completed sample gives its bytes back; the refused fragment is taken when it comes
        // again (the reader asks for it with NACK_FRAG).
        auto done = one.insert(1, 6, 1, 1000, 6000, cut(sample, 6, 1, 1000));
        ASSERT_TRUE(done);
        EXPECT_EQ(*done->payload, sample);
        EXPECT_EQ(one.allocated_bytes(), 0u);
        consistent(one, two);
        EXPECT_FALSE(two.insert(1, 3, 1, 1000, 6000, cut(sample, 3, 1, 1000)));
        EXPECT_EQ(two.pending().at(1).received_count(), 3u);
        EXPECT_EQ(two.rejections(), 2u);

        // So does a dropped one, and one still pending when its assembler goes.
        ASSERT_FALSE(one.insert(4, 1, 1, 1000, 6000, cut(sample, 1, 1, 1000)));
        one.discard(4);
        consistent(one, two);
        EXPECT_GT(budget->in_use(), 0u);
    }
    EXPECT_EQ(budget->in_use(), 0u);
}

TEST(FragmentAssembler, FragmentsHeldOutOfOrderJoinEvenWhenTheBudgetIsFull) {
    // Three fragments wait for the first; the budget fits them and the first exactly. Joining
    // them into one buffer must not fail for want of budget, or accepted fragments would be lost.
    const common::Bytes sample = pattern(400);
    auto budget = std::make_shared<ReassemblyBudget>(700);
    FragmentAssembler a({4, 4096, 1024}, budget);
    for (std::uint32_t f : {4u, 2u, 3u})
        ASSERT_FALSE(a.insert(1, f, 1, 100, 400, cut(sample, f, 1, 100)));
    EXPECT_EQ(a.rejections(), 0u);
    EXPECT_EQ(a.missing_fragments(1).members(), (std::vector<FragmentNumber>{1}));
    auto done = a.insert(1, 1, 1, 100, 400, cut(sample, 1, 1, 100));
    ASSERT_TRUE(done);
    EXPECT_EQ(*done->payload, sample);
    EXPECT_EQ(budget->in_use(), 0u);
    EXPECT_EQ(budget->refusals(), 0u);
}

TEST(FragmentAssembler, TinyFragmentsOutOfOrderAreBoundedYetTheSampleCompletesInOrder) {
    // One-byte fragments in reverse: keeping each would cost ~100 bytes of bookkeeping per byte.
    const common::Bytes sample = pattern(300);
    FragmentAssembler a({4, 4096, 1024});
    for (std::uint32_t f = 300; f >= 2; --f)
        (void)a.insert(1, f, 1, 1, 300, cut(sample, f, 1, 1));
    EXPECT_EQ(a.last_rejection(), FragmentRejection::TooScattered);
    EXPECT_GT(a.rejections(), 290u);
    EXPECT_LE(a.allocated_bytes(), 2 * std::size_t{300});
    std::optional<AssembledSample> done;
    for (std::uint32_t f = 1; f <= 300 && !done; ++f)
        done = a.insert(1, f, 1, 1, 300, cut(sample, f, 1, 1));
    ASSERT_TRUE(done);
    EXPECT_EQ(*done->payload, sample);
}
