#pragma once

#include <cstdint>

#include "dsp/input_block.h"
#include "dsp/shaping.h"

// The forms of the shaping that vectorise, for the resamplers' inner loops.
// Each gives the bits of its plain counterpart in dsp/shaping.h.

namespace marrowfen::vector_shaping {

// x < y ? x : y and x > y ? x : y. In this operand order a NaN x gives y, as
// the vector min and max instructions do, so the compiler can use them.
inline float lesser(float x, float y) {
    return x < y ? x : y;
}
inline float greater(float x, float y) {
    return x > y ? x : y;
}

// The knee and clamp of shapeSample as min and max, which vectorise where its
// branches do not. Past the threshold the knee lies below v, and short of it
// above, so the min picks the branch shapeSample takes (likewise below
// -threshold with the max).
inline float limit(float v) {
    const float high = lesser(v, (v - kKneeThreshold) * kKneeSlope + kKneeThreshold);
    const float knee = greater(high, (high + kKneeThreshold) * kKneeSlope - kKneeThreshold);
    return greater(lesser(knee, kClamp), -kClamp);  // NaN takes the upper clamp
}

// The interpolation of shapeSample alone, before the gain: what two sources
// are summed from.
inline float interpolate(float a, float b, float f) {
    const float t = 1.0f - f;
    const float ta = t * a;
    const float bf = b * f;
    return ta + bf;
}

// The gain, knee and clamp of shapeSample alone.
inline float amplify(float v, float gain = kGain) {
    return limit(v * gain);
}

// shapeSample, bit for bit; with another gain, the same steps around it.
inline float shape(float a, float b, float f, float gain = kGain) {
    return amplify(interpolate(a, b, f), gain);
}

// The channel means of the block's frames into means[0, frameLength), the
// bits of channelMean for each.
void channelMeans(const InputBlock& block, float* means);

}  // namespace marrowfen::vector_shaping
