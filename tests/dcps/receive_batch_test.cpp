// A receive thread's batch: when listeners may leave their writes to its end, and what runs then.

#include "dcps/receive_batch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace halvora::dcps {
namespace {

TEST(ReceiveBatch, OnlyADatagramWithSuccessorsOnTheReceivingThreadSeesTheBatch) {
    EXPECT_EQ(ReceiveBatch::continuing(), nullptr);  // no receive thread
    ReceiveBatch batch;
    EXPECT_EQ(ReceiveBatch::continuing(), nullptr);  // the last (or only) datagram
    batch.set_more(true);
    EXPECT_EQ(ReceiveBatch::continuing(), &batch);
    ReceiveBatch* elsewhere = &batch;
    std::thread([&] { elsewhere = ReceiveBatch::continuing(); }).join();
    EXPECT_EQ(elsewhere, nullptr);
    batch.finish();
    EXPECT_EQ(ReceiveBatch::continuing(), nullptr);
}

TEST(ReceiveBatch, RunsEachKeysFirstFlushOnceInOrderAtTheEnd) {
    std::vector<std::string> ran;
    const int a = 0, b = 0;
    {
        ReceiveBatch batch;
        batch.set_more(true);
        batch.defer(&a, [&] { ran.push_back("a1"); });
        batch.defer(&b, [&] {
            // A flush sees no batch: what it writes, it writes now.
            ran.push_back(ReceiveBatch::continuing() == nullptr ? "b1" : "b1 inside a batch");
        });
        batch.defer(&a, [&] { ran.push_back("a2"); });
        EXPECT_TRUE(batch.deferred(&a));
        EXPECT_TRUE(ran.empty());
        batch.finish();
        EXPECT_EQ(ran, (std::vector<std::string>{"a1", "b1"}));
        EXPECT_FALSE(batch.deferred(&a));

        // The next batch starts empty; what is left at the end of the thread's loop still runs.
        batch.set_more(true);
        batch.defer(&a, [&] { ran.push_back("a3"); });
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"a1", "b1", "a3"}));
    EXPECT_EQ(ReceiveBatch::continuing(), nullptr);
}

}  // namespace
}  // namespace halvora::dcps
