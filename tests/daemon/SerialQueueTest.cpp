#include "platform/SerialQueue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;
using orv::platform::SerialQueue;
using orv::platform::ServicesLoop;
using orv::platform::WorkItem;

TEST(SerialQueueTest, RunsDelayedItemsByDueTimeAndSkipsCancelledOnes) {
    ServicesLoop loop;
    SerialQueue queue("test.serial-queue", loop);
    std::mutex mutex;
    std::vector<int> order;
    auto record = [&](int value) {
        return std::make_shared<WorkItem>([&, value] {
            std::lock_guard lock(mutex);
            order.push_back(value);
        });
    };
    auto cancelled = record(99);
    queue.asyncAfter(120ms, record(3));
    queue.asyncAfter(40ms, record(1));
    queue.asyncAfter(60ms, cancelled);
    queue.asyncAfter(80ms, record(2));
    queue.async([&] {
        std::lock_guard lock(mutex);
        order.push_back(0);
    });
    cancelled->cancel();
    EXPECT_FALSE(cancelled->isPending());

    std::promise<void> done;
    queue.asyncAfter(200ms, std::make_shared<WorkItem>([&] { done.set_value(); }));
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(SerialQueueTest, SyncWaitsForEarlierTasksAndRunsInlineOnTheQueue) {
    ServicesLoop loop;
    SerialQueue queue("test.serial-queue", loop);
    std::vector<int> order; // touched only on the queue
    queue.async([&] {
        std::this_thread::sleep_for(50ms);
        order.push_back(1);
    });
    queue.sync([&] {
        order.push_back(2);
        EXPECT_TRUE(queue.isCurrent());
        queue.sync([&] { order.push_back(3); }); // would deadlock if not inline
    });
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(SerialQueueTest, DestroyingDropsItemsThatAreNotDueYet) {
    ServicesLoop loop;
    std::atomic<bool> ran{false};
    auto item = std::make_shared<WorkItem>([&] { ran = true; });
    {
        SerialQueue queue("test.serial-queue", loop);
        queue.asyncAfter(100ms, item);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(item->isPending());
}

} // namespace
