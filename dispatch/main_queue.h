#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "dispatch/work_item.h"

namespace marrowfen {

// The serial queue that the main thread serves. Work posted from any thread
// runs on whichever thread is inside run()/runUntil(), one item at a time.
// Timed items run once their deadline has passed, earliest first.
class MainQueue {
  public:
    using Clock = std::chrono::steady_clock;

    void async(std::function<void()> fn);
    // Schedules item for deadline; a deadline in the past runs as soon as the
    // queue is free.
    void asyncAfter(Clock::time_point deadline, std::shared_ptr<WorkItem> item);

    // now + seconds, saturated to the clock's range.
    static Clock::time_point deadlineAfterSeconds(int64_t seconds);

    // Serves the queue until done() holds. done() is checked on this thread
    // after each item and whenever wake() is called. This is how the main
    // thread waits for an answer without blocking work queued for it.
    void runUntil(const std::function<bool()>& done);
    // Serves the queue for good.
    [[noreturn]] void runForever();
    // Makes a runUntil() on another thread re-check its condition.
    void wake();

  private:
    struct Timed {
        Clock::time_point deadline;
        uint64_t order;
        std::shared_ptr<WorkItem> item;
    };

    std::mutex mutex_;
    std::condition_variable cv_;
    // All guarded by mutex_.
    std::deque<std::function<void()>> ready_;
    std::vector<Timed> timed_;  // a heap ordered by (deadline, order)
    uint64_t nextOrder_ = 0;
    uint64_t wakeups_ = 0;
};

}  // namespace marrowfen
