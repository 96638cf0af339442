#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dsp/input_block.h"
#include "dsp/shaping.h"

// Each block resampled on its own: output frame 0 sits on the block's first
// input frame and whatever falls between blocks is lost. Kept as the
// reference the carried form (dsp/resampler.h) is compared against in tests
// and benchmarks; the recorder itself no longer uses it.

namespace marrowfen {

// Output frame j of a block resampled by ratio (output rate / input rate):
// float sample arithmetic, double position arithmetic, each step in order.
inline float resampleMonoFrame(const float* const* channels, uint32_t channelCount,
                               uint32_t frameLength, double ratio, uint64_t j) {
    const double p = static_cast<double>(j) / ratio;
    const uint64_t i0 = static_cast<uint64_t>(p);
    const uint64_t i1 = i0 + 1;
    const float a = i0 < frameLength ? channelMean(channels, channelCount, i0) : 0.0f;
    const float b = i1 < frameLength ? channelMean(channels, channelCount, i1) : a;
    const float f = static_cast<float>(p - static_cast<double>(i0));
    return shapeSample(a, b, f);
}

// Output frames [0, count) of a block, the same bits as resampleMonoFrame for
// each j. Each input frame's mean is taken once instead of twice; scratch is
// reused across calls to avoid an allocation per block. Each thread keeps the
// positions of the last ratio it resampled by, so blocks at a steady rate
// need no divisions.
void resampleBlock(const InputBlock& block, double ratio, float* out, size_t count,
                   std::vector<float>& scratch);

// Output frame count for a block: ratio × frames, truncated toward zero.
// Negative when the rate is unusable (zero, negative, not finite).
int64_t outputFrameCount(double ratio, uint32_t frameLength);

}  // namespace marrowfen
