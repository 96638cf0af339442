#pragma once

#include <atomic>
#include <functional>
#include <utility>

namespace marrowfen {

// A cancellable action. Cancelling before it starts means it never runs;
// cancelling while it runs does not interrupt it.
class WorkItem {
  public:
    explicit WorkItem(std::function<void()> body) : body_(std::move(body)) {}

    void cancel() { cancelled_.store(true, std::memory_order_release); }
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

    // Runs the body unless cancelled. Called by the queue that holds the item.
    void perform() {
        if (!isCancelled()) body_();
    }

  private:
    std::function<void()> body_;  // immutable after construction
    std::atomic<bool> cancelled_{false};
};

}  // namespace marrowfen
