#include "session/level_meter.h"

#include <algorithm>
#include <cmath>

namespace marrowfen {

LevelMeter::LevelMeter(uint32_t channels, uint32_t windowFrames)
    : channels_(std::max<uint32_t>(channels, 1)),
      window_(std::max<uint32_t>(windowFrames, 1)),
      peak_(channels_),
      squares_(channels_),
      peakDbfs_(channels_),
      rmsDbfs_(channels_) {}

float LevelMeter::dbfs(double amplitude) {
    if (!(amplitude > 0)) return kFloorDbfs;
    return std::max(kFloorDbfs, static_cast<float>(20.0 * std::log10(amplitude)));
}

namespace {

// Adds the peak and the sum of squares of count samples, every stride-th
// from p on. Eight lanes of their own: no lane waits for another's sum, and
// a window's sum of at most a few thousand squares keeps float's precision
// far below the 0.01 dB shown.
template <size_t stride>
void accumulateStrided(const float* p, size_t count, float& peak, double& squares) {
    constexpr size_t kLanes = 8;
    float peaks[kLanes] = {};
    float sums[kLanes] = {};
    size_t k = 0;
    for (; k + kLanes <= count; k += kLanes) {
        for (size_t lane = 0; lane < kLanes; ++lane) {
            const float v = p[(k + lane) * stride];
            peaks[lane] = std::max(peaks[lane], std::fabs(v));
            sums[lane] += v * v;
        }
    }
    for (; k < count; ++k) {
        const float v = p[k * stride];
        peaks[0] = std::max(peaks[0], std::fabs(v));
        sums[0] += v * v;
    }
    for (size_t lane = 0; lane < kLanes; ++lane) {
        peak = std::max(peak, peaks[lane]);
        squares += sums[lane];
    }
}

// Mono, the usual case, with a stride the compiler knows.
void accumulate(const float* p, size_t count, size_t stride, float& peak, double& squares) {
    if (stride == 1) {
        accumulateStrided<1>(p, count, peak, squares);
    } else if (stride == 2) {
        accumulateStrided<2>(p, count, peak, squares);
    } else {
        for (size_t k = 0; k < count; ++k) {
            const float v = p[k * stride];
            peak = std::max(peak, std::fabs(v));
            squares += static_cast<double>(v) * v;
        }
    }
}

}  // namespace

void LevelMeter::add(std::span<const float> frames, const Reading& reading) {
    const size_t count = frames.size() / channels_;
    for (size_t i = 0; i < count;) {
        const size_t run = std::min<size_t>(count - i, window_ - inWindow_);
        for (uint32_t c = 0; c < channels_; ++c) {
            accumulate(frames.data() + i * channels_ + c, run, channels_, peak_[c], squares_[c]);
        }
        i += run;
        frames_ += static_cast<int64_t>(run);
        inWindow_ += static_cast<uint32_t>(run);
        if (inWindow_ < window_) continue;
        for (uint32_t c = 0; c < channels_; ++c) {
            peakDbfs_[c] = dbfs(peak_[c]);
            rmsDbfs_[c] = dbfs(std::sqrt(squares_[c] / window_));
        }
        if (reading) reading(frames_, peakDbfs_, rmsDbfs_);
        std::fill(peak_.begin(), peak_.end(), 0.0f);
        std::fill(squares_.begin(), squares_.end(), 0.0);
        inWindow_ = 0;
    }
}

void LevelMeter::reset() {
    frames_ = 0;
    inWindow_ = 0;
    std::fill(peak_.begin(), peak_.end(), 0.0f);
    std::fill(squares_.begin(), squares_.end(), 0.0);
}

}  // namespace marrowfen
