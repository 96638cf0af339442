/*
 * Turns one block into mono at another rate and keeps nothing for the next: the channels are
 * averaged into scratch, then each output sample is shaped from two neighbouring means, with
 * outputFrameCount giving how many a block yields.
 */
#include "audio/resample.h"

#include <cmath>

namespace marrowfen {

void resampleBlock(const InputBlock& block, double ratio, float* out, size_t count,
                   std::vector<float>& scratch) {
    const uint32_t frames = block.frameLength;
    scratch.resize(frames);
    float* means = scratch.data();
    const float divisor = static_cast<float>(block.channelCount);
    for (uint32_t i = 0; i < frames; ++i) means[i] = 0.0f;
    for (uint32_t c = 0; c < block.channelCount; ++c) {
        const float* ch = block.channels[c];
        for (uint32_t i = 0; i < frames; ++i) means[i] += ch[i];
    }
    for (uint32_t i = 0; i < frames; ++i) means[i] /= divisor;

    for (size_t j = 0; j < count; ++j) {
        const double p = static_cast<double>(j) / ratio;
        const uint64_t i0 = static_cast<uint64_t>(p);
        const uint64_t i1 = i0 + 1;
        const float a = i0 < frames ? means[i0] : 0.0f;
        // The last frame has no successor and pairs with itself: with 4 frames at ratio 2, j = 7
        // falls at p = 3.5.
        const float b = i1 < frames ? means[i1] : a;
        const float f = static_cast<float>(p - static_cast<double>(i0));
        out[j] = shapeSample(a, b, f);
    }
}

int64_t outputFrameCount(double ratio, uint32_t frameLength) {
    const double n = ratio * static_cast<double>(frameLength);
    // The negated comparisons also refuse NaN, and the upper bound keeps the cast within int64_t.
    if (!std::isfinite(ratio) || !(ratio > 0) || !(n < 9.0e18)) return -1;
    return static_cast<int64_t>(n);
}

}  // namespace marrowfen
