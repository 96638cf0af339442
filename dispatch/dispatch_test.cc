#include <gtest/gtest.h>

#include <new>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "dispatch/main_queue.h"
#include "dispatch/semaphore.h"
#include "dispatch/serial_queue.h"
#include "dispatch/task_pool.h"

namespace marrowfen {
namespace {

using namespace std::chrono_literals;

TEST(MainQueue, TimedItemsRunByDeadlineAndCancelledOnesNever) {
    MainQueue queue;
    std::vector<int> order;
    const auto now = MainQueue::Clock::now();
    auto late = std::make_shared<WorkItem>([&] { order.push_back(3); });
    auto early = std::make_shared<WorkItem>([&] { order.push_back(1); });
    auto cancelled = std::make_shared<WorkItem>([&] { order.push_back(99); });
    auto sameDeadline = std::make_shared<WorkItem>([&] { order.push_back(2); });
    queue.asyncAfter(now + 60ms, late);
    queue.asyncAfter(now + 20ms, early);
    queue.asyncAfter(now + 20ms, sameDeadline);
    queue.asyncAfter(now + 10ms, cancelled);
    cancelled->cancel();
    queue.runUntil([&] { return order.size() == 3; });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(MainQueue, RunsPostedWorkOnTheServingThreadAndWakes) {
    MainQueue queue;
    std::atomic<bool> answered{false};
    std::thread::id ranOn;
    std::thread service([&] {
        std::this_thread::sleep_for(10ms);
        queue.async([&] { ranOn = std::this_thread::get_id(); });
        answered = true;
        queue.wake();
    });
    queue.runUntil([&] { return answered.load() && ranOn != std::thread::id(); });
    service.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// The answer may come, with its wake(), just after done() said no and before
// the queue takes its lock to wait: that wake must still end the wait. A
// rescuer wakes the queue after a while, so that a lost wake fails the test
// instead of hanging it.
TEST(MainQueue, AWakeBetweenTheCheckAndTheWaitIsNotLost) {
    MainQueue queue;
    std::atomic<bool> answered{false};
    std::atomic<bool> rescued{false};
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;  // guarded by mutex
    std::thread rescuer([&] {
        std::unique_lock lock(mutex);
        if (finished.wait_for(lock, 10s, [&] { return done; })) return;
        rescued = true;
        queue.wake();
    });
    queue.runUntil([&] {
        if (answered) return true;
        answered = true;  // arrives after this check has looked
        queue.wake();
        return false;
    });
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_all();
    rescuer.join();
    EXPECT_FALSE(rescued);
}

TEST(MainQueue, DeadlineSaturates) {
    EXPECT_EQ(MainQueue::deadlineAfterSeconds(INT64_MAX), MainQueue::Clock::time_point::max());
    EXPECT_LE(MainQueue::deadlineAfterSeconds(INT64_MIN), MainQueue::Clock::now());
    const auto soon = MainQueue::deadlineAfterSeconds(1);
    EXPECT_GT(soon, MainQueue::Clock::now());
    EXPECT_LT(soon, MainQueue::Clock::now() + 2s);
}

TEST(SerialQueue, RunsInOrderOnOneThreadAndDrains) {
    std::vector<int> seen;
    std::thread::id first;
    bool sameThread = true;
    {
        SerialQueue queue("audio.queue");
        EXPECT_EQ(queue.label(), "audio.queue");
        for (int i = 0; i < 100; ++i) {
            queue.async([&, i] {
                if (i == 0) first = std::this_thread::get_id();
                sameThread = sameThread && std::this_thread::get_id() == first;
                seen.push_back(i);
            });
        }
        queue.drain();
        EXPECT_EQ(seen.size(), 100u);
        queue.async([&] { seen.push_back(100); });
    }  // destruction runs what is left
    EXPECT_EQ(seen.size(), 101u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_TRUE(sameThread);
}

// Work that runs out of memory is abandoned, on the queue's thread and in
// place alike, and the queue goes on: it used to end the process.
TEST(SerialQueue, WorkOutOfMemoryIsAbandonedAndTheQueueGoesOn) {
    SerialQueue queue("audio.queue");
    std::vector<int> seen;
    queue.async([] { throw std::bad_alloc(); });
    queue.async([&] { seen.push_back(1); });
    queue.drain();
    queue.runOrAsync([] { throw std::bad_alloc(); });
    queue.runOrAsync([&] { seen.push_back(2); });
    queue.drain();
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

// In place when idle, queued behind anything running or waiting; never two
// at once, and always in the order given.
TEST(SerialQueue, RunOrAsyncRunsInPlaceOnlyWhenIdle) {
    SerialQueue queue("audio.queue");
    std::thread::id ranOn;
    bool currentInside = false;
    queue.runOrAsync([&] {
        ranOn = std::this_thread::get_id();
        currentInside = queue.isCurrent();
    });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(currentInside);
    EXPECT_FALSE(queue.isCurrent());

    // While the worker runs an item, the next one waits its turn.
    Semaphore release(0);
    std::atomic<bool> workerStarted{false};
    std::vector<int> order;  // touched one item at a time
    queue.async([&] {
        workerStarted = true;
        release.waitFor(5s);
        order.push_back(1);
    });
    while (!workerStarted) std::this_thread::yield();
    queue.runOrAsync([&] { order.push_back(2); });
    release.signal();
    queue.drain();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    // Many producers mixing both: one at a time, each producer's items in order.
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::vector<int>> seen(4);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < 500; ++i) {
                auto item = [&, p, i] {
                    if (running.fetch_add(1) != 0) overlapped = true;
                    seen[p].push_back(i);
                    running.fetch_sub(1);
                };
                if (i % 2 == 0) {
                    queue.runOrAsync(item);
                } else {
                    queue.async(item);
                }
            }
        });
    }
    for (auto& t : producers) t.join();
    queue.drain();
    EXPECT_FALSE(overlapped);
    for (const auto& s : seen) {
        EXPECT_EQ(s.size(), 500u);
        EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
    }
}

TEST(Semaphore, TimedWait) {
    Semaphore semaphore(0);
    EXPECT_FALSE(semaphore.waitFor(20ms));
    semaphore.signal();
    EXPECT_TRUE(semaphore.waitFor(0ms));
    std::thread later([&] { semaphore.signal(); });
    EXPECT_TRUE(semaphore.waitFor(10s));
    later.join();
}

TEST(TaskPool, RunsOffTheCallerAndFinishesBeforeDestruction) {
    std::atomic<int> ran{0};
    std::atomic<bool> offCaller{true};
    const auto caller = std::this_thread::get_id();
    {
        TaskPool pool(2);
        for (int i = 0; i < 50; ++i) {
            pool.spawn([&] {
                if (std::this_thread::get_id() == caller) offCaller = false;
                ++ran;
            });
        }
    }
    EXPECT_EQ(ran.load(), 50);
    EXPECT_TRUE(offCaller.load());
}

}  // namespace
}  // namespace marrowfen
