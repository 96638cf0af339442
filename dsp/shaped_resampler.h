#pragma once

#include <cstdint>
#include <span>

#include "dsp/input_block.h"

namespace marrowfen {

// What the sample path asks of a resampler: captured blocks in, mono frames
// at one output rate out, mixed, resampled and then shaped (gain, knee,
// clamp), on a time base that runs on from block to block. A block at a new
// input rate, or the first after reset(), starts a new count: its first
// input frame is output frame 0 of that count, placed right after what came
// before. One owner calls it; it is not for sharing between threads.
class ShapedResampler {
  public:
    virtual ~ShapedResampler() = default;

    virtual double outputRate() const = 0;
    // The next block starts a new count (a new recording).
    virtual void reset() = 0;
    // Mixes, resamples and shapes one block; returns the output frames that
    // are ready, valid until the next call. Empty for an unusable block (a
    // rate that is zero, negative or not finite, or no channels), which
    // leaves the state as it was.
    virtual std::span<const float> process(const InputBlock& block) = 0;
    // The recording ends: the frames still held back for input that will
    // not come, valid until the next call. The next block starts a new
    // count.
    virtual std::span<const float> drain() = 0;
    // Output frames produced since the last reset (for tests and totals).
    virtual int64_t framesProduced() const = 0;
};

}  // namespace marrowfen
