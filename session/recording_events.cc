/*
 * Turns the frames written during a recording into one started event and regular levels, and
 * remembers recent stretches of zeros so that a loss reported late can still be placed. begin
 * clears what the previous recording left; outputBlock notes a capture time, which the first
 * accepted call of written uses to date the start. Silence runs and gapStart both number frames by
 * the meter's count, so their positions compare directly.
 */
#include "session/recording_events.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

namespace marrowfen {

void RecordingEvents::begin(double rate, uint32_t channels, std::optional<std::string> path) {
    if (!log_) return;
    rate_ = rate;
    channels_ = channels;
    path_ = std::move(path);
    // A tenth of a second in whole frames: 4410 at 44100 Hz.
    meter_.emplace(channels, static_cast<uint32_t>(std::lround(rate / 10)));
    firstCaptured_.reset();
    started_ = false;
    silence_ = {};
    runs_ = {};
}

namespace {

constexpr size_t kStride = 16;

// Whether none (or all) of kStride samples, every stride-th from p, is zero
// (either sign): sixteen at a time, the usual case, in a loop the compiler
// can vectorise.
template <bool zero, size_t stride>
bool allAreStrided(const float* p) {
    uint32_t bits[kStride];
    for (size_t k = 0; k < kStride; ++k) std::memcpy(&bits[k], p + k * stride, sizeof bits[k]);
    uint32_t all = 1;
    // The mask drops the sign bit, so -0.0 counts as zero too.
    for (size_t k = 0; k < kStride; ++k) all &= ((bits[k] & 0x7FFFFFFFu) == 0) == zero;
    return all != 0;
}

template <bool zero>
bool allAre(const float* p, size_t stride) {
    return stride == 1 ? allAreStrided<zero, 1>(p) : allAreStrided<zero, 2>(p);
}

}  // namespace

void RecordingEvents::trackSilence(std::span<const float> frames) {
    const int64_t first = meter_->frames();
    const size_t count = frames.size() / channels_;
    const uint32_t tracked = std::min<uint32_t>(channels_, 2);
    const int64_t least = std::lround(rate_ / 100);  // 10 ms
    for (uint32_t c = 0; c < tracked; ++c) {
        Run& run = silence_[c];
        const float* p = frames.data() + c;
        // Skips to where the samples change between zero and not.
        for (size_t i = 0; i < count;) {
            if (run.start < 0) {
                while (i + kStride <= count && allAre<false>(p + i * channels_, channels_)) {
                    i += kStride;
                }
                while (i < count && p[i * channels_] != 0.0f) ++i;
                if (i < count) run.start = first + static_cast<int64_t>(i);
                continue;
            }
            while (i + kStride <= count && allAre<true>(p + i * channels_, channels_)) {
                i += kStride;
            }
            while (i < count && p[i * channels_] == 0.0f) ++i;
            // A run that reaches the block's end stays open, and the next block extends it.
            if (i == count) break;
            const int64_t at = first + static_cast<int64_t>(i);
            // At 44100 Hz a run needs 441 frames; shorter ones, such as a wave's zero crossings,
            // would otherwise push longer silences out of the ring.
            if (at - run.start >= least) {
                runs_[c].add(Run{run.start, at});
            }
            run.start = -1;
        }
    }
}

int64_t RecordingEvents::gapStart(double seconds, uint32_t channel) const {
    const int64_t now = frames();
    const auto gap = static_cast<int64_t>(std::llround(seconds * rate_));
    if (channel < 2) {
        // Newest first: the run under way, then the ones that ended.
        const auto fits = [gap](const Run& run) {
            // A run may fall a tenth short: 0.5 s at 44100 Hz is 22050 frames, and 19845 are
            // enough.
            return static_cast<double>(run.end - run.start) >= 0.9 * static_cast<double>(gap);
        };
        if (const Run open{silence_[channel].start, now}; open.start >= 0 && fits(open)) {
            // Counted back from the run's end: with silence from frame 0 to 66150, a gap of 22050
            // begins at 44100. A run shorter than the gap gives its own start.
            return std::max(open.start, now - gap);
        }
        for (size_t i = 0; i < runs_[channel].size(); ++i) {
            const Run& run = runs_[channel].newest(i);
            if (fits(run)) return std::max(run.start, run.end - gap);
        }
    }
    return std::max<int64_t>(0, now - gap);
}

void RecordingEvents::outputBlock(double captured) {
    // Only the first time is kept, as several blocks may arrive before any frame is written.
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
        // Without a capture time, or with one ahead of the clock, the age is zero and the start is
        // dated now.
        const double age = firstCaptured_ ? std::max(0.0, now - *firstCaptured_) : 0.0;
        const auto wall =
            system_clock::now() - duration_cast<system_clock::duration>(duration<double>(age));
        const auto ms = duration_cast<milliseconds>(wall.time_since_epoch()).count();
        log_->started(EventLog::wallClockText(ms), rate_, channels_, path_);
    }
    // Must run before the meter's add, which advances the count used here as the number of the
    // first frame.
    trackSilence(frames);
    meter_->add(frames, [this](int64_t frame, std::span<const float> peak,
                               std::span<const float> rms) { log_->level(frame, peak, rms); });
}

}  // namespace marrowfen
