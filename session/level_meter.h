#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace marrowfen {

// Peak and RMS of the samples as written, per channel, over windows of a
// fixed number of frames (a tenth of a second of the output), whatever the
// blocks they came in. Levels in dBFS; digital silence reads kFloorDbfs.
class LevelMeter {
  public:
    static constexpr float kFloorDbfs = -100.0f;
    // frame: the output frames up to the window's end.
    using Reading = std::function<void(int64_t frame, std::span<const float> peakDbfs,
                                       std::span<const float> rmsDbfs)>;

    LevelMeter(uint32_t channels, uint32_t windowFrames);

    // Interleaved frames, channels() samples each; reading runs once per
    // window filled.
    void add(std::span<const float> frames, const Reading& reading);
    void reset();
    // Frames taken since the last reset.
    int64_t frames() const { return frames_; }
    uint32_t channels() const { return channels_; }

    static float dbfs(double amplitude);

  private:
    const uint32_t channels_;
    const uint32_t window_;
    int64_t frames_ = 0;
    uint32_t inWindow_ = 0;
    std::vector<float> peak_;
    std::vector<double> squares_;
    std::vector<float> peakDbfs_;  // scratch for the reading
    std::vector<float> rmsDbfs_;
};

}  // namespace marrowfen
