#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dsp/input_block.h"
#include "dsp/shaped_resampler.h"
#include "dsp/shaping.h"

struct soxr;

namespace marrowfen {

// The band-limited form: the channel mean goes through libsoxr's
// linear-phase high-quality filter (20 bits, the passband flat to about 91 %
// of the lower Nyquist frequency, everything above it suppressed), then the
// gain, knee and clamp. The filter's own delay is taken out by the library,
// so a sound sits where the linear form puts it; in exchange the output
// trails the input by a few tens of milliseconds, which drain() gives back.
//
// One filter for the whole recording, so the output does not depend on how
// the input is cut. A block at a new input rate first drains the old filter
// into its output, then starts a new count. reset() drains too, keeping the
// frames for the next process(), so a restart loses none of the recording
// before it. A sample that is not finite goes in as silence: once in, it
// would spoil the filter's output for as long as the filter remembers it.
class BandLimitedResampler final : public ShapedResampler {
  public:
    // With Shaping::deferred the frames are the filtered means alone.
    explicit BandLimitedResampler(double outputRate, float gain = kGain,
                                  Shaping shaping = Shaping::applied);
    ~BandLimitedResampler() override;
    BandLimitedResampler(const BandLimitedResampler&) = delete;
    BandLimitedResampler& operator=(const BandLimitedResampler&) = delete;

    double outputRate() const override { return outputRate_; }
    void reset() override;
    std::span<const float> process(const InputBlock& block) override;
    std::span<const float> drain() override;
    int64_t framesProduced() const override { return produced_; }

  private:
    struct Deleter {
        void operator()(soxr* filter) const;
    };
    using Filter = std::unique_ptr<soxr, Deleter>;

    // A filter for input at rate, or none when the library refuses it.
    Filter makeFilter(double rate) const;
    // Feeds count means (null: the end of input) and shapes what comes out
    // onto the end of out_.
    void feed(const float* means, size_t count);
    // Everything the filter still holds onto out_; it is then ready for a
    // new signal.
    void flush();

    double outputRate_;
    float gain_;
    Shaping shaping_;
    Filter filter_;
    double inputRate_ = 0;  // of filter_; 0 when there is none
    double ratio_ = 0;
    bool fed_ = false;  // filter_ has had input since it was made or cleared
    int64_t produced_ = 0;

    // Scratch, reused from block to block.
    std::vector<float> means_;
    std::vector<float> out_;
    std::vector<float> pending_;  // drained by reset(), for the next process()
    std::vector<const float*> pieceChannels_;
};

}  // namespace marrowfen
