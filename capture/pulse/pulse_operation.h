#pragma once

#include <pulse/pulseaudio.h>

#include <utility>
#include <vector>

namespace marrowfen {

// Owns one reference to a libpulse operation. Letting go of one still
// running cancels it first, its state callback cleared, so nothing of it
// calls back into an owner that may be gone.
//
// Threads: the loop thread, or any with the loop lock held, like every
// libpulse call.
class PulseOperation {
  public:
    PulseOperation() = default;
    // Takes the reference libpulse returned; null holds nothing.
    explicit PulseOperation(pa_operation* operation) : operation_(operation) {}
    ~PulseOperation() { cancel(); }
    PulseOperation(PulseOperation&& other) noexcept
        : operation_(std::exchange(other.operation_, nullptr)) {}
    PulseOperation& operator=(PulseOperation&& other) noexcept {
        if (this != &other) {
            cancel();
            operation_ = std::exchange(other.operation_, nullptr);
        }
        return *this;
    }
    PulseOperation(const PulseOperation&) = delete;
    PulseOperation& operator=(const PulseOperation&) = delete;

    explicit operator bool() const { return operation_ != nullptr; }
    bool running() const {
        return operation_ != nullptr && pa_operation_get_state(operation_) == PA_OPERATION_RUNNING;
    }
    // Told when it ends, a cancel by the server included.
    void onStateChange(pa_operation_notify_cb_t callback, void* userdata) {
        if (operation_ != nullptr) pa_operation_set_state_callback(operation_, callback, userdata);
    }
    // Cancels it if it still runs, then lets it go.
    void cancel() {
        if (operation_ == nullptr) return;
        pa_operation_set_state_callback(operation_, nullptr, nullptr);
        if (pa_operation_get_state(operation_) == PA_OPERATION_RUNNING) {
            pa_operation_cancel(operation_);
        }
        release();
    }
    // Lets it go without a cancel: for one that has answered, from inside
    // its own callback.
    void release() {
        if (operation_ == nullptr) return;
        pa_operation_set_state_callback(operation_, nullptr, nullptr);
        pa_operation_unref(std::exchange(operation_, nullptr));
    }

  private:
    pa_operation* operation_ = nullptr;
};

// The operations one owner has in flight; those that have ended go as new
// ones come, so the list stays short.
class PulseOperations {
  public:
    void track(pa_operation* operation) {
        std::erase_if(operations_, [](const PulseOperation& op) { return !op.running(); });
        if (operation != nullptr) operations_.emplace_back(operation);
    }
    void cancelAll() { operations_.clear(); }

  private:
    std::vector<PulseOperation> operations_;
};

}  // namespace marrowfen
