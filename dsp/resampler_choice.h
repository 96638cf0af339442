#pragma once

#include <memory>

#include "dsp/shaped_resampler.h"
#include "dsp/shaping.h"

namespace marrowfen {

// How a run resamples, chosen once from its options.
struct ResamplerChoice {
    bool bandLimited = false;  // libsoxr's filter in place of linear interpolation
    float gain = kGain;
};

std::unique_ptr<ShapedResampler> makeResampler(const ResamplerChoice& choice, double outputRate);

}  // namespace marrowfen
