#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/int16.h"
#include "dsp/vectorise.h"

namespace marrowfen {

// floatToInt16 of n samples. Branch-free per sample, so that the loop
// vectorises: branching cost a one-hour file about 0.2 s.
MARROWFEN_VECTORISE inline void toInt16Samples(const float* __restrict in, int16_t* __restrict out,
                                               size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = floatToInt16(in[i]);
}

}  // namespace marrowfen
