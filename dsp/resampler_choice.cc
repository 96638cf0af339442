/*
 * Builds one of two resamplers from the run's options, handing it over as a ShapedResampler.
 */
#include "dsp/resampler_choice.h"

#include "dsp/band_limited_resampler.h"
#include "dsp/resampler.h"

namespace marrowfen {

// Ignores choice.microphone: the result gives mono frames even when outputChannels() is 2.
std::unique_ptr<ShapedResampler> makeResampler(const ResamplerChoice& choice, double outputRate,
                                               Shaping shaping) {
    if (choice.bandLimited) {
        return std::make_unique<BandLimitedResampler>(outputRate, choice.gain, shaping);
    }
    return std::make_unique<Resampler>(outputRate, choice.gain, shaping);
}

}  // namespace marrowfen
