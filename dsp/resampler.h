#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dsp/input_block.h"
#include "dsp/positions.h"
#include "dsp/shaped_resampler.h"
#include "dsp/shaping.h"

namespace marrowfen {

// Mixes captured blocks to mono, resamples them to one output rate by linear
// interpolation and shapes them (dsp/shaping.h), keeping one time base
// across blocks: however the input is cut into blocks, the output is the
// same. Nothing filters before the rate change, so what lies above half the
// output rate folds back into the band.
//
// Positions count from the first input frame of a count, which starts at the
// first block after construction or reset(), or at a block whose rate differs
// from the one before. Output frame k sits at input position p = k / ratio
// (ratio = output rate / input rate, in double), between input frames
// trunc(p) and trunc(p) + 1, and is produced by the block that brings the
// latter. So a block gives the frames it completes; one whose second input
// frame has not arrived waits for the next block, and is dropped if none
// comes. The first block of a count gives what the per-block form
// (tests/reference/block_resample.h) gives for it, less any trailing frames that held the
// block's last value there, and plus the one frame truncating
// frames × ratio may have left out although its input had arrived. For
// capture's 1024 frames at 48 kHz that is the same 940 (341 at 16 kHz).
//
// One owner calls it; it is not for sharing between threads.
class Resampler final : public ShapedResampler {
  public:
    // gain multiplies the interpolated mean before the knee and clamp; the
    // default gives the recorder's bits.
    // With Shaping::deferred the frames are the interpolated means alone.
    explicit Resampler(double outputRate, float gain = kGain, Shaping shaping = Shaping::applied);

    double outputRate() const override { return outputRate_; }
    void reset() override;
    // Returns the output frames the block completes.
    std::span<const float> process(const InputBlock& block) override;
    // Nothing is held but a fraction of a frame, which is dropped.
    std::span<const float> drain() override;
    int64_t framesProduced() const override { return produced_; }

    // The output frames of a count whose both input frames lie among its
    // first inputFrames: those k with k / ratio < inputFrames - 1. The count
    // the carried output reaches after inputFrames frames at one rate. 0 for
    // an unusable ratio.
    static int64_t completeFrames(double ratio, int64_t inputFrames);

  private:
    void processPiece(const InputBlock& piece);

    double outputRate_;
    float gain_;
    Shaping shaping_;
    // The current count: its input rate (0 when none has begun), the ratio,
    // the input frames it has taken and the next output frame it gives.
    double inputRate_ = 0;
    double ratio_ = 0;
    double reciprocal_ = 0;  // 1 / ratio_, rounded to nearest
    positions::Place place_ = positions::byDivision;
    int64_t consumed_ = 0;
    int64_t next_ = 0;
    float lastMean_ = 0;  // the channel mean of input frame consumed_ - 1
    int64_t produced_ = 0;

    // Scratch, reused from block to block.
    std::vector<float> means_;  // [0]: lastMean_, then the piece's means
    std::vector<float> out_;    // the output is its first outLength_ samples
    size_t outLength_ = 0;
    std::vector<const float*> pieceChannels_;
};

}  // namespace marrowfen
