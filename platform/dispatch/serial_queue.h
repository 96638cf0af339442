#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace marrowfen {

// A labelled serial queue with a thread of its own: work runs one item at a
// time, in the order it was posted. Destruction runs what is still queued and
// joins the thread, so nothing posted here outlives the queue.
class SerialQueue {
  public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    void async(std::function<void()> fn);
    // Blocks until everything posted before this call has run.
    void drain();
    // True on the queue's own thread.
    bool isCurrent() const { return std::this_thread::get_id() == worker_.get_id(); }

  private:
    void serve();

    const std::string label_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> items_;  // guarded by mutex_
    bool closing_ = false;                     // guarded by mutex_
    std::thread worker_;                       // started last, joined in the destructor
};

}  // namespace marrowfen
