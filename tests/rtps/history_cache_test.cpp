#include <gtest/gtest.h>

#include <vector>

#include "rtps/history_cache.hpp"

using namespace halvora;
using namespace halvora::rtps;

namespace {

CacheChange change(SequenceNumber sn) {
    return CacheChange{sn, common::SharedSlice(common::share_bytes({1, 2, 3})), ChangeKind::Alive,
                       std::nullopt, std::nullopt};
}

std::vector<SequenceNumber> stored(const HistoryCache& h) {
    std::vector<SequenceNumber> out;
    for (SequenceNumber sn = h.min_sn().value_or(1); h.max_sn() && sn <= *h.max_sn(); ++sn) {
        if (h.contains(sn)) out.push_back(sn);
    }
    return out;
}

}  // namespace

TEST(HistoryCache, InsertFollowsKindDepthAndLimits) {
    struct Case {
        const char* name;
        HistoryKind kind;
        std::size_t depth;
        std::size_t max_samples;
        std::vector<SequenceNumber> inserts;
        std::vector<InsertOutcome> outcomes;
        std::vector<SequenceNumber> kept;
        std::uint64_t evictions;
    };
    using O = InsertOutcome;
    const Case cases[] = {
        {"keep-last evicts the lowest",
         HistoryKind::KeepLast,
         2,
         100,
         {1, 2, 3},
         {O::Inserted, O::Inserted, O::InsertedEvicted},
         {2, 3},
         1},
        {"keep-last bounded by max_samples",
         HistoryKind::KeepLast,
         10,
         1,
         {1, 2},
         {O::Inserted, O::InsertedEvicted},
         {2},
         1},
        {"keep-last depth 0 stores nothing",
         HistoryKind::KeepLast,
         0,
         100,
         {1},
         {O::Rejected},
         {},
         0},
        {"keep-all refuses when full",
         HistoryKind::KeepAll,
         0,
         2,
         {1, 2, 3},
         {O::Inserted, O::Inserted, O::Rejected},
         {1, 2},
         0},
        {"duplicate refused",
         HistoryKind::KeepAll,
         0,
         10,
         {1, 1},
         {O::Inserted, O::Rejected},
         {1},
         0},
        {"out of order kept sorted",
         HistoryKind::KeepAll,
         0,
         10,
         {5, 3, 4},
         {O::Inserted, O::Inserted, O::Inserted},
         {3, 4, 5},
         0},
        {"duplicate in the middle refused",
         HistoryKind::KeepAll,
         0,
         10,
         {5, 3, 4, 4},
         {O::Inserted, O::Inserted, O::Inserted, O::Rejected},
         {3, 4, 5},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryCache h(c.kind, c.depth, c.max_samples);
        for (std::size_t i = 0; i < c.inserts.size(); ++i) {
            InsertResult r = h.insert_returning_evicted(change(c.inserts[i]));
            EXPECT_EQ(r.outcome, c.outcomes[i]) << "insert " << c.inserts[i];
            EXPECT_EQ(r.evicted.has_value(), r.outcome == O::InsertedEvicted);
        }
        EXPECT_EQ(stored(h), c.kept);
        EXPECT_EQ(h.evictions(), c.evictions);
        EXPECT_EQ(h.count(), c.kept.size());
    }
}

TEST(HistoryCache, EvictedChangeIsTheLowestAndStatisticsFollow) {
    HistoryCache h(HistoryKind::KeepLast, 2, 100);
    auto stats = h.statistics();
    ASSERT_EQ(h.insert_returning_evicted(change(1)).outcome, InsertOutcome::Inserted);
    ASSERT_EQ(h.insert_returning_evicted(change(2)).outcome, InsertOutcome::Inserted);
    InsertResult r = h.insert_returning_evicted(change(3));
    ASSERT_TRUE(r.evicted);
    EXPECT_EQ(r.evicted->sequence_number, 1);
    EXPECT_EQ(stats->count.load(), 2u);
    EXPECT_EQ(stats->evictions.load(), 1u);
    EXPECT_EQ(stats->lowest_sn.load(), 2);
    EXPECT_EQ(stats->highest_sn.load(), 3);

    h.remove_up_to(2);
    EXPECT_EQ(h.max_sn(), 3);
    EXPECT_EQ(h.min_sn(), 3);
    EXPECT_EQ(stats->count.load(), 1u);
    EXPECT_EQ(stats->lowest_sn.load(), 3);
    h.remove_up_to(10);
    EXPECT_EQ(h.max_sn(), std::nullopt);
    EXPECT_EQ(stats->count.load(), 0u);
    EXPECT_EQ(stats->highest_sn.load(), 0);
}

TEST(HistoryCache, LoweredLimitsShrinkOnTheNextInsert) {
    HistoryCache h(HistoryKind::KeepAll, 0, 10);
    for (SequenceNumber sn = 1; sn <= 6; ++sn)
        ASSERT_NE(h.insert_returning_evicted(change(sn)).outcome, InsertOutcome::Rejected);
    h.set_limits(HistoryKind::KeepLast, 2, 10);
    InsertResult r = h.insert_returning_evicted(change(7));
    EXPECT_EQ(r.outcome, InsertOutcome::InsertedEvicted);
    EXPECT_EQ(stored(h), (std::vector<SequenceNumber>{6, 7}));
    EXPECT_EQ(h.evictions(), 5u);
}
