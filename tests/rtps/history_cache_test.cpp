/*
 * Tests HistoryCache insertion under KEEP_LAST and KEEP_ALL limits, which change is evicted, the
 * shared statistics it keeps, limits lowered between inserts, and per-instance bookkeeping by key
 * hash. Unregistered instances are retired and bounded on their own. Each test builds a fresh
 * cache and drives it with insert_returning_evicted and the removal calls. It then reads back the
 * surviving sequence numbers through stored, which probes contains over the min_sn to max_sn
 * range.
 */
#include <gtest/gtest.h>

#include <vector>

#include "rtps/history_cache.hpp"

using namespace halvora;
using namespace halvora::rtps;

namespace {

// Only the sequence number varies; the payload is fixed and there is no key hash, so every change
// falls in one keyless group and the tests see only ordering and limits.
CacheChange change(SequenceNumber sn) {
    return CacheChange{sn, common::SharedSlice(common::share_bytes({1, 2, 3})), ChangeKind::Alive,
                       std::nullopt, std::nullopt};
}

// Returns the stored sequence numbers in ascending order. On an empty cache max_sn is empty, so
// the loop never runs and the result is empty; value_or(1) only guards the start value.
std::vector<SequenceNumber> stored(const HistoryCache& h) {
    std::vector<SequenceNumber> out;
    for (SequenceNumber sn = h.min_sn().value_or(1); h.max_sn() && sn <= *h.max_sn(); ++sn) {
        if (h.contains(sn)) out.push_back(sn);
    }
    return out;
}

}  // namespace

// The KEEP_ALL cases pass depth 0 yet still insert, so depth plays no part for KEEP_ALL; only
// max_samples bounds them, and they refuse rather than evict.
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
            // An evicted change is returned exactly when the outcome is InsertedEvicted, never
            // alongside a plain Inserted or Rejected.
            EXPECT_EQ(r.evicted.has_value(), r.outcome == O::InsertedEvicted);
        }
        EXPECT_EQ(stored(h), c.kept);
        EXPECT_EQ(h.evictions(), c.evictions);
        EXPECT_EQ(h.count(), c.kept.size());
    }
}

TEST(HistoryCache, EvictedChangeIsTheLowestAndStatisticsFollow) {
    HistoryCache h(HistoryKind::KeepLast, 2, 100);
    // The statistics object is taken before any insert and read afterwards, so the test relies on
    // its atomic counters tracking the cache live rather than being a snapshot.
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

    // Removes every change at or below 2, which leaves only 3; min and max then agree. Emptying
    // the cache afterwards makes highest_sn read 0.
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
    // The new limits take effect on the next insert. Inserting 7 leaves seven changes against
    // depth 2, so 1 through 5 go (five evictions). The result still reports a single evicted
    // change.
    h.set_limits(HistoryKind::KeepLast, 2, 10);
    InsertResult r = h.insert_returning_evicted(change(7));
    EXPECT_EQ(r.outcome, InsertOutcome::InsertedEvicted);
    EXPECT_EQ(stored(h), (std::vector<SequenceNumber>{6, 7}));
    EXPECT_EQ(h.evictions(), 5u);
}

namespace {

// The key hash is all zero except its last byte, so each small key value gives a distinct
// instance.
CacheChange keyed_change(SequenceNumber sn, std::uint8_t key, ChangeKind kind) {
    CacheChange c = change(sn);
    c.kind = kind;
    c.key_hash = KeyHash{};
    (*c.key_hash)[15] = key;
    return c;
}

}  // namespace

// Per instance, KEEP_LAST depth counts each instance's changes; changes of unregistered
// instances are bounded on their own and go first, and a registered instance's change is never
// pushed out by another instance's.
TEST(HistoryCache, PerInstanceDepthKeepsEveryRegisteredInstance) {
    constexpr auto A = ChangeKind::Alive;
    constexpr auto D = ChangeKind::Disposed;
    constexpr auto U = ChangeKind::Unregistered;
    constexpr auto DU = ChangeKind::DisposedUnregistered;
    using O = InsertOutcome;
    struct Insert {
        SequenceNumber sn;
        std::uint8_t key;
        ChangeKind kind;
        O outcome;
    };
    struct Case {
        const char* name;
        std::size_t depth;
        std::size_t max_samples;
        std::size_t max_retired;
        std::vector<Insert> inserts;
        std::vector<SequenceNumber> kept;
        std::size_t instances;
        std::size_t retired;
    };
    // Trace of "a full history pushes out a retired change": max_samples 2 holds 1 (key 1) and
    // retired 2. Change 3 then evicts the retired 2. Change 4 is a new instance facing two
    // registered changes, so it is rejected. Change 5 shares key 1 and replaces 1 by depth,
    // leaving 3 and 5.
    const Case cases[] = {
        {"depth counts per instance",
         1, 100, 10,
         {{1, 1, A, O::Inserted}, {2, 2, A, O::Inserted}, {3, 1, A, O::InsertedEvicted}},
         {2, 3}, 2, 0},
        {"depth two keeps two of each",
         2, 100, 10,
         {{1, 1, A, O::Inserted}, {2, 1, A, O::Inserted}, {3, 2, A, O::Inserted},
          {4, 1, A, O::InsertedEvicted}},
         {2, 3, 4}, 2, 0},
        {"an unregistration replaces the record and is retired",
         1, 100, 10,
         {{1, 1, A, O::Inserted}, {2, 2, A, O::Inserted}, {3, 2, DU, O::InsertedEvicted},
          {4, 3, U, O::Inserted}},
         {1, 3, 4}, 3, 2},
        {"a dispose alone keeps the instance registered",
         1, 100, 0,
         {{1, 1, A, O::Inserted}, {2, 1, D, O::InsertedEvicted}},
         {2}, 1, 0},
        {"retired changes bounded, oldest first, registered ones untouched",
         1, 100, 2,
         {{1, 1, A, O::Inserted}, {2, 2, DU, O::Inserted}, {3, 3, DU, O::Inserted},
          {4, 4, DU, O::InsertedEvicted}},
         {1, 3, 4}, 3, 2},
        {"a full history pushes out a retired change, never a registered one",
         1, 2, 10,
         {{1, 1, A, O::Inserted}, {2, 2, DU, O::Inserted}, {3, 3, A, O::InsertedEvicted},
          {4, 4, A, O::Rejected}, {5, 1, A, O::InsertedEvicted}},
         {3, 5}, 2, 0},
        {"registered again, an instance is no longer retired",
         2, 100, 10,
         {{1, 1, A, O::Inserted}, {2, 1, DU, O::Inserted}, {3, 1, A, O::InsertedEvicted}},
         {2, 3}, 1, 0},
        {"depth 0 stores nothing",
         0, 100, 10,
         {{1, 1, A, O::Rejected}},
         {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // max_retired in InstanceRetention bounds how many unregistered instances are kept. In the
        // case where it is 2, a third retired change evicts the oldest retired one, 2, while
        // registered 1 stays.
        HistoryCache h(HistoryKind::KeepLast, c.depth, c.max_samples,
                       InstanceRetention{c.max_retired});
        for (const Insert& i : c.inserts) {
            const InsertResult r = h.insert_returning_evicted(keyed_change(i.sn, i.key, i.kind));
            EXPECT_EQ(r.outcome, i.outcome) << "insert " << i.sn;
            EXPECT_EQ(r.evicted.has_value(), r.outcome == O::InsertedEvicted) << "insert " << i.sn;
        }
        EXPECT_EQ(stored(h), c.kept);
        EXPECT_EQ(h.instance_count(), c.instances);
        EXPECT_EQ(h.retired_count(), c.retired);
        EXPECT_EQ(h.statistics()->count.load(), c.kept.size());
    }
}

// Removing changes keeps the instances in step: acknowledged retired changes go alone, and an
// instance whose changes all left is forgotten.
TEST(HistoryCache, PerInstanceRemovalsKeepTheInstancesInStep) {
    HistoryCache h(HistoryKind::KeepLast, 1, 100, InstanceRetention{10});
    for (const CacheChange& c : {keyed_change(1, 1, ChangeKind::Alive),
                                 keyed_change(2, 2, ChangeKind::DisposedUnregistered),
                                 keyed_change(3, 3, ChangeKind::Alive),
                                 keyed_change(4, 4, ChangeKind::Unregistered),
                                 keyed_change(5, 5, ChangeKind::Alive)}) {
        ASSERT_EQ(h.insert_returning_evicted(c).outcome, InsertOutcome::Inserted);
    }
    // Only retired changes at or below 3 go, which is change 2. Change 4 is retired but above the
    // bound and stays, so one retired instance remains.
    h.remove_retired_up_to(3);
    EXPECT_EQ(stored(h), (std::vector<SequenceNumber>{1, 3, 4, 5}));
    EXPECT_EQ(h.retired_count(), 1u);
    h.remove(3);
    h.remove_up_to(1);
    // Removing 3 and everything up to 1 drops instances 3 and 1 with their only changes, leaving
    // instances 4 and 5.
    EXPECT_EQ(stored(h), (std::vector<SequenceNumber>{4, 5}));
    EXPECT_EQ(h.instance_count(), 2u);
    // Popping 4 removes the last retired change, so both the retired count and the instance count
    // fall.
    EXPECT_EQ(h.pop_lowest()->sequence_number, 4);
    EXPECT_EQ(h.retired_count(), 0u);
    EXPECT_EQ(h.instance_count(), 1u);
    // Instance 1 left with its change: a new change of it is its only one.
    ASSERT_EQ(h.insert_returning_evicted(keyed_change(6, 1, ChangeKind::Alive)).outcome,
              InsertOutcome::Inserted);
    EXPECT_EQ(h.instance_count(), 2u);
    // No retired changes are left, so this removes nothing and 5 and 6 remain.
    h.remove_retired_up_to(100);
    EXPECT_EQ(stored(h), (std::vector<SequenceNumber>{5, 6}));
}
