#pragma once

#include <cstdint>

namespace marrowfen {

// A captured block as float channel arrays: channelCount arrays of
// frameLength samples each, valid for the duration of one handler call.
struct InputBlock {
    const float* const* channels = nullptr;
    uint32_t channelCount = 0;
    uint32_t frameLength = 0;
    double sampleRate = 0;
};

}  // namespace marrowfen
