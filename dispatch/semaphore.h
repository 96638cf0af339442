#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace marrowfen {

// A counting semaphore with a timed wait.
class Semaphore {
  public:
    explicit Semaphore(int64_t initial = 0) : count_(initial) {}

    void signal() {
        {
            std::lock_guard lock(mutex_);
            ++count_;
        }
        cv_.notify_one();
    }

    // True when signalled, false when the deadline passed first.
    bool waitUntil(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_until(lock, deadline, [this] { return count_ > 0; })) return false;
        --count_;
        return true;
    }

    bool waitFor(std::chrono::steady_clock::duration timeout) {
        return waitUntil(std::chrono::steady_clock::now() + timeout);
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int64_t count_;  // guarded by mutex_
};

}  // namespace marrowfen
