#include "session/recording_events.h"

#include <chrono>
#include <cmath>

namespace marrowfen {

void RecordingEvents::begin(double rate, uint32_t channels, std::optional<std::string> path) {
    if (!log_) return;
    rate_ = rate;
    channels_ = channels;
    path_ = std::move(path);
    meter_.emplace(channels, static_cast<uint32_t>(std::lround(rate / 10)));
    firstCaptured_.reset();
    started_ = false;
}

void RecordingEvents::outputBlock(double captured) {
    if (log_ && !started_ && !firstCaptured_) firstCaptured_ = captured;
}

void RecordingEvents::written(std::span<const float> frames, bool outputOpen) {
    if (!log_ || !meter_ || frames.empty() || !outputOpen) return;
    if (!started_) {
        started_ = true;
        // The steady clock places the capture; the real-time clock, read
        // now, names it.
        using namespace std::chrono;
        const double now = duration<double>(steady_clock::now().time_since_epoch()).count();
        const double age = firstCaptured_ ? std::max(0.0, now - *firstCaptured_) : 0.0;
        const auto wall =
            system_clock::now() - duration_cast<system_clock::duration>(duration<double>(age));
        const auto ms = duration_cast<milliseconds>(wall.time_since_epoch()).count();
        log_->started(EventLog::wallClockText(ms), rate_, channels_, path_);
    }
    meter_->add(frames, [this](int64_t frame, std::span<const float> peak,
                               std::span<const float> rms) { log_->level(frame, peak, rms); });
}

}  // namespace marrowfen
