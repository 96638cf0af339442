#pragma once

#include <pulse/pulseaudio.h>

#include <functional>

namespace marrowfen {

// A one-shot timer on the loop. Every call needs the loop lock; fire runs on
// the loop thread with it held, after the timer has disarmed itself.
class LoopTimer {
  public:
    LoopTimer(pa_threaded_mainloop* loop, std::function<void()> fire)
        : api_(pa_threaded_mainloop_get_api(loop)), fire_(std::move(fire)) {}
    ~LoopTimer() { cancel(); }
    LoopTimer(const LoopTimer&) = delete;
    LoopTimer& operator=(const LoopTimer&) = delete;

    // Does nothing while armed.
    void arm(pa_usec_t delay) {
        if (event_ != nullptr) return;
        struct timeval when {};
        pa_timeval_add(pa_gettimeofday(&when), delay);
        event_ = api_->time_new(api_, &when, &onFire, this);
    }
    void cancel() {
        if (event_ == nullptr) return;
        api_->time_free(event_);
        event_ = nullptr;
    }
    bool armed() const { return event_ != nullptr; }

  private:
    static void onFire(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                       void* self) {
        auto* me = static_cast<LoopTimer*>(self);
        api->time_free(event);
        me->event_ = nullptr;
        me->fire_();
    }

    pa_mainloop_api* api_;
    std::function<void()> fire_;
    pa_time_event* event_ = nullptr;
};

}  // namespace marrowfen
