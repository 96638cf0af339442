#pragma once

#include <cstdint>
#include <memory>

#include "dsp/shaped_resampler.h"
#include "dsp/shaping.h"

namespace marrowfen {

// Where the microphone goes, if it is recorded at all.
enum class MicrophoneUse {
    none,
    ownChannel,  // a second channel beside the system output
    mixed,       // summed with the system output into its one channel
};

// How a run resamples, chosen once from its options.
struct ResamplerChoice {
    bool bandLimited = false;  // libsoxr's filter in place of linear interpolation
    float gain = kGain;
    MicrophoneUse microphone = MicrophoneUse::none;
    // With the microphone: the output's echo taken out of it.
    bool echoCancel = false;

    // The channels of what the sinks take.
    uint32_t outputChannels() const { return microphone == MicrophoneUse::ownChannel ? 2 : 1; }
};

std::unique_ptr<ShapedResampler> makeResampler(const ResamplerChoice& choice, double outputRate,
                                               Shaping shaping = Shaping::applied);

}  // namespace marrowfen
