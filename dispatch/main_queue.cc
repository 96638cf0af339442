/*
 * Lets other threads hand work to a thread inside runUntil(), which takes one item per pass and
 * runs it with mutex_ released. Posted functions wait in a first-in, first-out deque and timed
 * items in a heap, both under mutex_. With nothing to run, the loop sleeps on cv_ and asks done()
 * again after waking.
 */
#include "dispatch/main_queue.h"

#include <algorithm>
#include <limits>

namespace marrowfen {

namespace {
// The standard heap functions keep the largest element in front. Ranking the later item as smaller
// puts the earliest deadline there, and equal deadlines go by posting order.
bool later(const auto& a, const auto& b) {
    return a.deadline != b.deadline ? a.deadline > b.deadline : a.order > b.order;
}
}  // namespace

void MainQueue::async(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(fn));
    }
    cv_.notify_all();
}

void MainQueue::asyncAfter(Clock::time_point deadline, std::shared_ptr<WorkItem> item) {
    {
        std::lock_guard lock(mutex_);
        timed_.push_back(Timed{deadline, nextOrder_++, std::move(item)});
        std::push_heap(timed_.begin(), timed_.end(), [](auto& a, auto& b) { return later(a, b); });
    }
    cv_.notify_all();
}

MainQueue::Clock::time_point MainQueue::deadlineAfterSeconds(int64_t seconds) {
    using std::chrono::duration_cast;
    const auto now = Clock::now();
    const int64_t nowTicks = now.time_since_epoch().count();
    const int64_t perSecond = duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
    const int64_t maxTicks = std::numeric_limits<int64_t>::max();
    const int64_t minTicks = std::numeric_limits<int64_t>::min();
    int64_t delta;
    // The sign picks the end to clamp to: INT64_MAX seconds becomes maxTicks here, and adding a
    // positive now overflows and clamps to maxTicks again.
    if (__builtin_mul_overflow(seconds, perSecond, &delta))
        delta = seconds > 0 ? maxTicks : minTicks;
    int64_t ticks;
    if (__builtin_add_overflow(nowTicks, delta, &ticks)) ticks = delta > 0 ? maxTicks : minTicks;
    return Clock::time_point(Clock::duration(ticks));
}

void MainQueue::wake() {
    {
        std::lock_guard lock(mutex_);
        ++wakeups_;
    }
    cv_.notify_all();
}

void MainQueue::runUntil(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Counted before done() looks: a wake() that comes while it looks
        // must end the wait below, not be taken for one already seen.
        const uint64_t seen = wakeups_;
        // done() runs unlocked because it may itself call wake() or async(), which take mutex_.
        lock.unlock();
        if (done()) return;
        lock.lock();

        std::function<void()> next;
        std::shared_ptr<WorkItem> due;
        const auto cmp = [](auto& a, auto& b) { return later(a, b); };
        // A due timed item goes ahead of ready work, and done() is asked between any two items.
        if (!timed_.empty() && timed_.front().deadline <= Clock::now()) {
            std::pop_heap(timed_.begin(), timed_.end(), cmp);
            due = std::move(timed_.back().item);
            timed_.pop_back();
        } else if (!ready_.empty()) {
            next = std::move(ready_.front());
            ready_.pop_front();
        } else {
            const auto woken = [&] { return !ready_.empty() || wakeups_ != seen; };
            if (timed_.empty()) {
                cv_.wait(lock, woken);
            } else {
                // Far deadlines are re-checked hourly rather than handed to the
                // kernel as a time it may not represent.
                const auto cap = Clock::now() + std::chrono::hours(1);
                cv_.wait_until(lock, std::min(timed_.front().deadline, cap), woken);
            }
            continue;
        }

        lock.unlock();
        if (due) due->perform();
        if (next) next();
        // Let go before the lock is retaken, since destroying captures may run code that posts
        // here.
        due.reset();
        next = nullptr;
        lock.lock();
    }
}

void MainQueue::runForever() {
    // runUntil() returns only once done() holds, which this one never does.
    runUntil([] { return false; });
    __builtin_unreachable();
}

}  // namespace marrowfen
