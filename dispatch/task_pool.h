#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace marrowfen {

// A small pool of worker threads for work that must not run on, or need, the
// thread of a caller that blocks meanwhile. Destruction finishes the queued
// tasks and joins every worker; tasks must therefore never wait without bound.
class TaskPool {
  public:
    explicit TaskPool(unsigned threads = 2);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void spawn(std::function<void()> task);

  private:
    void serve();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;  // guarded by mutex_
    bool closing_ = false;                     // guarded by mutex_
    std::vector<std::thread> workers_;         // joined in the destructor
};

}  // namespace marrowfen
