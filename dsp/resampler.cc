#include "dsp/resampler.h"

#include <limits>

#include "dsp/resample.h"

namespace marrowfen {

std::span<const float> Resampler::process(const InputBlock& block) {
    const double ratio = outputRate_ / block.sampleRate;
    const int64_t count = outputFrameCount(ratio, block.frameLength);
    if (count < 0 || count > std::numeric_limits<uint32_t>::max()) return {};
    out_.resize(static_cast<size_t>(count));
    resampleBlock(block, ratio, out_.data(), out_.size(), scratch_);
    produced_ += count;
    return {out_.data(), out_.size()};
}

}  // namespace marrowfen
