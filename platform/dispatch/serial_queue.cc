/*
 * Runs posted closures one by one on a worker thread, handing them over through a deque under a
 * mutex. The worker leaves only when closing is set and the deque is empty.
 */
#include "platform/dispatch/serial_queue.h"

#include <future>

namespace marrowfen {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    worker_ = std::thread([this] { serve(); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void SerialQueue::async(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(fn));
    }
    cv_.notify_all();
}

void SerialQueue::drain() {
    // Waiting on the worker itself would block the one thread that can run the marker.
    if (isCurrent()) return;
    std::promise<void> done;
    auto reached = done.get_future();
    async([&done] { done.set_value(); });
    reached.wait();
}

void SerialQueue::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] { return closing_ || !items_.empty(); });
        if (items_.empty()) return;  // closing and drained
        auto fn = std::move(items_.front());
        items_.pop_front();
        lock.unlock();
        fn();
        // Destroys the captures while the mutex is free, so a destructor that posts here cannot
        // deadlock.
        fn = nullptr;
        lock.lock();
    }
}

}  // namespace marrowfen
