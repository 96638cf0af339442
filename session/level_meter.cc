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

void LevelMeter::add(std::span<const float> frames, const Reading& reading) {
    const size_t count = frames.size() / channels_;
    const float* sample = frames.data();
    for (size_t i = 0; i < count; ++i) {
        for (uint32_t c = 0; c < channels_; ++c, ++sample) {
            const float v = *sample;
            peak_[c] = std::max(peak_[c], std::fabs(v));
            squares_[c] += static_cast<double>(v) * v;
        }
        ++frames_;
        if (++inWindow_ < window_) continue;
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
