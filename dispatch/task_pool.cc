#include "dispatch/task_pool.h"

#include <new>

#include "base/creation_failure.h"

namespace marrowfen {

TaskPool::TaskPool(unsigned threads) {
    try {
        for (unsigned i = 0; i < threads; ++i) {
            workers_.push_back(startThread("task pool worker", [this] { serve(); }));
        }
    } catch (...) {
        // The workers made so far must end before their threads are dropped.
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        cv_.notify_all();
        for (auto& worker : workers_) worker.join();
        throw;
    }
}

TaskPool::~TaskPool() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    cv_.notify_all();
    for (auto& worker : workers_) worker.join();
}

void TaskPool::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
}

void TaskPool::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        try {
            task();
        } catch (const std::bad_alloc&) {
            // Abandoned, as on a serial queue: whoever waits for a task
            // waits with a bound, and the pool serves the next one.
        }
        task = nullptr;
        lock.lock();
    }
}

}  // namespace marrowfen
