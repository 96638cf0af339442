#pragma once

#include <cstdint>

namespace marrowfen {

// Shaping applied to every recorded and streamed sample.
inline constexpr float kGain = 5.0f;
inline constexpr float kKneeThreshold = 0.9f;
inline constexpr float kKneeSlope = 0.2f;
inline constexpr float kClamp = 0.95f;

// Whether a resampler shapes what it gives (gain, knee, clamp), or leaves
// that to whoever combines it with another source.
enum class Shaping { applied, deferred };

// Plain mean of the channels at frame i, summed in channel order from 0.
inline float channelMean(const float* const* channels, uint32_t channelCount, uint64_t i) {
    float sum = 0.0f;
    for (uint32_t c = 0; c < channelCount; ++c) sum += channels[c][i];
    return sum / static_cast<float>(channelCount);
}

// Interpolates between two mono input values, boosts, soft-limits above the
// knee and clamps. NaN comes out as the clamp.
inline float shapeSample(float a, float b, float f) {
    const float t = 1.0f - f;
    const float ta = t * a;
    const float bf = b * f;
    float v = (ta + bf) * kGain;
    if (v > kKneeThreshold) {
        v = (v - kKneeThreshold) * kKneeSlope + kKneeThreshold;
    } else if (v < -kKneeThreshold) {
        v = (v + kKneeThreshold) * kKneeSlope - kKneeThreshold;
    }
    const float upper = v < kClamp ? v : kClamp;  // NaN takes the clamp here
    return upper > -kClamp ? upper : -kClamp;
}

}  // namespace marrowfen
