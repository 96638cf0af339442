#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dsp/input_block.h"

namespace marrowfen {

// Mixes captured blocks to mono, resamples them to one output rate and shapes
// them. Owns its scratch space; one per recording branch.
class Resampler {
  public:
    explicit Resampler(double outputRate) : outputRate_(outputRate) {}
    double outputRate() const { return outputRate_; }
    // The next block starts a new count (a new recording).
    void reset() { produced_ = 0; }
    // The output frames one block completes, valid until the next call.
    // Empty for a block that cannot be resampled.
    std::span<const float> process(const InputBlock& block);
    int64_t framesProduced() const { return produced_; }

  private:
    double outputRate_;
    std::vector<float> out_;
    std::vector<float> scratch_;
    int64_t produced_ = 0;
};

}  // namespace marrowfen
