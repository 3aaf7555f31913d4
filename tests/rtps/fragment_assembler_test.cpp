#include <gtest/gtest.h>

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
