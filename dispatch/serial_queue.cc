#include "dispatch/serial_queue.h"
#include "base/creation_failure.h"

#include <future>

namespace marrowfen {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    worker_ = startThread(label_ + " queue", [this] { serve(); });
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

void SerialQueue::leaveInPlace() {
    std::lock_guard lock(mutex_);
    inPlace_.store(std::thread::id{}, std::memory_order_release);
    busy_ = false;
    // Only work that came meanwhile needs the worker: waking it for nothing
    // would cost the very switch this saves.
    if (!items_.empty() || closing_) cv_.notify_all();
}

void SerialQueue::drain() {
    if (isCurrent()) return;
    std::promise<void> done;
    auto reached = done.get_future();
    async([&done] { done.set_value(); });
    reached.wait();
}

void SerialQueue::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] { return !busy_ && (closing_ || !items_.empty()); });
        if (items_.empty()) return;  // closing and drained
        auto fn = std::move(items_.front());
        items_.pop_front();
        busy_ = true;
        lock.unlock();
        try {
            fn();
        } catch (const std::bad_alloc&) {
            // Abandoned: the queue goes on with the next item.
        }
        fn = nullptr;
        lock.lock();
        busy_ = false;
    }
}

}  // namespace marrowfen
