#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dsp/drift_follower.h"
#include "dsp/echo_canceller.h"
#include "dsp/input_block.h"
#include "dsp/resampler_choice.h"
#include "dsp/shaped_resampler.h"

namespace marrowfen {

// The system output and the microphone on one timeline, the output's: what
// the sinks take with --mic. The output is resampled as the mono recording
// is; the microphone is read by linear interpolation at the step the drift
// follower gives, so that its sample k is sound of the same instant as the
// output's. Both are left unshaped until they meet: on two channels each is
// then shaped as the mono recording is (the output's channel holds the very
// bits the mono recording would), mixed their sum is.
//
// The output's frames wait for the microphone's up to kHoldSeconds; past
// that, and while the microphone is lost, its channel is silence. Blocks'
// arrival times are seconds on the monotonic clock.
//
// With echo cancelling, the microphone's readings and the output's frames
// pass the canceller as pairs before they are shaped: the output, on this
// very timeline, is the reference, and the two leave together, held back by
// the canceller's delay and up to 10 ms of a frame.
//
// One owner calls it; it is not for sharing between threads.
class AlignedSources {
  public:
    static constexpr double kHoldSeconds = 0.5;

    AlignedSources(const ResamplerChoice& choice, double timelineRate);

    uint32_t channels() const { return choice_.outputChannels(); }
    double timelineRate() const { return timelineRate_; }
    // A new recording: the timeline starts again, where the output's line
    // has come to. What the two sources' clocks learnt before (observed
    // while a warm recorder waited, below) they keep: the microphone is
    // placed at once.
    void reset();
    // Blocks that are not recorded, for their times only: the clocks learn
    // while a warm recorder waits for its start. The microphone's last half
    // second is kept, for the start to read.
    void observeOutput(const InputBlock& block, double seconds);
    void observeMicrophone(const InputBlock& block, double seconds);
    // The frames (interleaved when two channels) that are ready; valid until
    // the next call.
    std::span<const float> addOutput(const InputBlock& block, double seconds);
    std::span<const float> addMicrophone(const InputBlock& block, double seconds);
    // The microphone went away: its channel is silence until a block comes.
    std::span<const float> microphoneLost();
    // The recording ends: everything held, the microphone's missing part as
    // silence.
    std::span<const float> drain();
    // With echo cancelling: what the canceller measured since the last reset.
    std::optional<EchoCanceller::Reduction> echoReduction() const;

  private:
    enum class Microphone { awaited, live, lost };

    std::span<const float> release(bool everything);
    // Appends count frames of pendingOutput_ from its start, with the
    // microphone read from position_ by step (or silence).
    void emit(size_t count, double step, bool silent);
    void shape(const float* output, const float* microphone, size_t count);
    void readMicrophone(size_t count, double step);
    float microphoneAt(double position) const;
    void forgetMicrophoneBefore(double position);
    // Takes a microphone block's frames and times; false for one unusable.
    bool takeMicrophone(const InputBlock& block, double seconds);
    // The follower's frame of timeline frame given_.
    double followed() const { return origin_ + static_cast<double>(given_); }

    const ResamplerChoice choice_;
    const double timelineRate_;
    std::unique_ptr<ShapedResampler> output_;
    DriftFollower follower_;
    std::unique_ptr<EchoCanceller> canceller_;  // with echo cancelling

    double outputSeen_ = 0;             // the output's input frames, at the timeline's rate
    double origin_ = 0;                 // outputSeen_ when the recording began
    std::vector<float> pendingOutput_;  // unshaped, not yet given out

    Microphone microphone_ = Microphone::awaited;
    double microphoneRate_ = 0;
    std::vector<float> means_;  // the microphone's channel means from meansStart_
    int64_t meansStart_ = 0;
    int64_t received_ = 0;  // the microphone's frames since its count began
    bool positioned_ = false;
    double position_ = 0;  // where the next timeline frame reads the microphone
    double step_ = 0;      // the last step taken; 0: none yet
    int64_t given_ = 0;    // timeline frames given out

    std::vector<float> out_;
    std::vector<float> scratch_;
    std::vector<float> readings_;  // the microphone at the frames being given out
};

}  // namespace marrowfen
