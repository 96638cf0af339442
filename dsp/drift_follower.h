#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/source_clock.h"

namespace marrowfen {

// Puts the microphone on the output's timeline. Both sources' positions are
// measured against one clock, the steady (monotonic) clock at the moment
// each block's last frame was captured at the latest: it is the one clock
// every capture backend (and the scripted one) has, and it counts the same
// for both streams. The PulseAudio capture places each block by the end of
// the server's read it came in, less the frames that followed it there, so
// that a burst of blocks read at once spreads over the time it spans; or
// earlier, where the server's timing report shows it had captured more
// than it had sent (pipewire-pulse can hold a cycle back for seconds). The
// jitter left is what the source clocks smooth away.
//
// The timeline counts the output's frames at the recording's rate. For
// timeline frame k the follower knows when it was captured (the output's
// line) and so where the microphone was then (the microphone's line): the
// target position. The microphone is read by a step of microphone frames per
// timeline frame: the measured ratio of the two rates, bent by a fraction of
// the distance to the target, so the distance closes over a few seconds and
// the step changes by a hair from one block to the next. It is never jumped:
// the microphone's audio is neither dropped nor repeated to catch up.
//
// One owner calls it; it is not for sharing between threads.
class DriftFollower {
  public:
    struct Settings {
        double timelineRate = 44100;    // timeline frames per second (nominal)
        double microphoneRate = 48000;  // microphone frames per second (nominal)
        // The distance to the target closes with this time constant.
        double correctionSeconds = 1.5;
        // The step stays within this fraction of the measured ratio...
        double maxBend = 0.004;
        // ...and moves by at most this fraction per second of timeline.
        double maxSlewPerSecond = 0.002;
        // Each line needs arrivals over this long before the first target
        // is trusted: two at least, a block apart. The captures place each
        // block by the server's own account of it (see above), within a
        // millisecond or two from the first; waiting longer only held the
        // recording's start back (a quarter of a second), and what the first
        // blocks misplace the bend takes away.
        double settleSeconds = 0.005;
    };
    explicit DriftFollower(Settings settings);

    // The output's capture had reached timelineFrames (its input frames
    // counted at the timeline's rate) by seconds.
    void observeOutput(double seconds, double timelineFrames);
    // The microphone had delivered frames frames by seconds.
    void observeMicrophone(double seconds, double frames);
    // A new microphone (or the old one after an outage), at its nominal
    // rate: its count starts again at its next block.
    void restartMicrophone(double microphoneRate);
    // A new recording: both counts start again.
    void restart();

    // Both lines have settled.
    bool ready() const {
        return output_.spanSeconds() >= settings_.settleSeconds &&
               microphone_.spanSeconds() >= settings_.settleSeconds;
    }
    // Where timeline frame k falls in the microphone's frames.
    double target(double k) const;
    // The step for the count timeline frames from k, where the microphone is
    // read at position; previous is the step before (0: none yet).
    double step(double k, double position, size_t count, double previous) const;

    const SourceClock& outputClock() const { return output_; }
    const SourceClock& microphoneClock() const { return microphone_; }

  private:
    Settings settings_;
    SourceClock output_;
    SourceClock microphone_;
};

}  // namespace marrowfen
