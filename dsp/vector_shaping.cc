#include "dsp/vector_shaping.h"

#include "dsp/vectorise.h"

namespace marrowfen::vector_shaping {

// Summed from 0 in channel order as channelMean does. Dividing by a power of
// two only scales, so multiplying by its inverse gives the same bits, for
// much less.
MARROWFEN_VECTORISE void channelMeans(const InputBlock& block, float* __restrict means) {
    const uint32_t frames = block.frameLength;
    const uint32_t channels = block.channelCount;
    if (channels == 2) {
        const float* __restrict left = block.channels[0];
        const float* __restrict right = block.channels[1];
        for (uint32_t i = 0; i < frames; ++i) means[i] = (0.0f + left[i] + right[i]) * 0.5f;
        return;
    }
    for (uint32_t i = 0; i < frames; ++i) means[i] = 0.0f;
    for (uint32_t c = 0; c < channels; ++c) {
        const float* __restrict ch = block.channels[c];
        for (uint32_t i = 0; i < frames; ++i) means[i] += ch[i];
    }
    const float divisor = static_cast<float>(channels);
    if (channels != 0 && (channels & (channels - 1)) == 0) {
        const float inverse = 1.0f / divisor;
        for (uint32_t i = 0; i < frames; ++i) means[i] *= inverse;
    } else {
        for (uint32_t i = 0; i < frames; ++i) means[i] /= divisor;
    }
}

}  // namespace marrowfen::vector_shaping
