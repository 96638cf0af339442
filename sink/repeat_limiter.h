#pragma once

#include <chrono>
#include <cstdint>

namespace marrowfen {

// Lets a repeated failure be reported at most once per interval, counting
// what it held back. Owned by one thread.
class RepeatLimiter {
  public:
    using Clock = std::chrono::steady_clock;
    explicit RepeatLimiter(Clock::duration interval = std::chrono::seconds(1))
        : interval_(interval) {}

    // True when this occurrence should be reported now.
    bool admit(Clock::time_point now = Clock::now()) {
        if (reported_ && now - last_ < interval_) {
            ++held_;
            return false;
        }
        reported_ = true;
        last_ = now;
        return true;
    }
    // How many were held back since the last call; resets the count.
    int64_t takeHeld() {
        const int64_t held = held_;
        held_ = 0;
        return held;
    }

  private:
    Clock::duration interval_;
    Clock::time_point last_{};
    bool reported_ = false;
    int64_t held_ = 0;
};

}  // namespace marrowfen
