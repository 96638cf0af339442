#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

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
    // Work that runs out of memory (std::bad_alloc) is abandoned where it
    // stands, and the queue goes on: a block lost to a full address space,
    // not a process ended by an exception that nothing catches.
    void async(std::function<void()> fn);
    // Runs fn at once on the calling thread when nothing is queued or
    // running, as a synchronous dispatch would, else queues it as async
    // does; either way one at a time, in order with all other work. For a
    // producer that would otherwise wake the queue's thread for every item.
    // fn must not wait for this queue. Taken as it is, so that work run in
    // place costs no allocation: the queue wraps it only to keep it.
    template <typename Fn>
    void runOrAsync(Fn&& fn) {
        {
            std::lock_guard lock(mutex_);
            if (busy_ || closing_ || !items_.empty()) {
                items_.emplace_back(std::forward<Fn>(fn));
                cv_.notify_all();
                return;
            }
            busy_ = true;
            inPlace_.store(std::this_thread::get_id(), std::memory_order_release);
        }
        try {
            // Whatever fn holds goes before the queue is free again.
            std::decay_t<Fn> here(std::forward<Fn>(fn));
            here();
        } catch (const std::bad_alloc&) {
            // Abandoned, as on the queue's own thread.
        }
        leaveInPlace();
    }
    // Blocks until everything posted before this call has run.
    void drain();
    // True on the queue's own thread only. Work that runs elsewhere was run
    // in place by the thread that posted it.
    bool onOwnThread() const { return std::this_thread::get_id() == worker_.get_id(); }
    // True on the queue's own thread, and on a thread running work of the
    // queue in place (runOrAsync).
    bool isCurrent() const {
        const auto me = std::this_thread::get_id();
        return me == worker_.get_id() || me == inPlace_.load(std::memory_order_acquire);
    }

  private:
    void serve();
    void leaveInPlace();

    const std::string label_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> items_;  // guarded by mutex_
    bool closing_ = false;                     // guarded by mutex_
    bool busy_ = false;                        // guarded by mutex_: an item runs now
    std::atomic<std::thread::id> inPlace_{};   // the thread running an item in place
    std::thread worker_;                       // started last, joined in the destructor
};

}  // namespace marrowfen
