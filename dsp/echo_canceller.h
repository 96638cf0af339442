#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace marrowfen {

// Takes the system output's echo out of the microphone. Both come in on one
// timeline, frame k of each being sound of the same instant, unshaped (the
// output is the reference the canceller adapts to). They go through in
// frames of 10 ms, the canceller's unit. The library gives the microphone
// back late by a delay of its own (its blocks and band filters: 7 ms at
// 16 kHz, 8.7 ms at 44.1 kHz), measured once at construction; the output
// is held back as long, so the two leave as aligned as they came, both
// later by that delay and up to 10 ms of filling a frame.
//
// The canceller is webrtc-audio-processing's echo canceller with its
// extended filter and its own delay estimate (the echo reaches the
// microphone some milliseconds to a few tenths of a second after the output
// sends it, however the device buffers), at its low suppression level: the
// user's voice in double talk matters more than the last decibel of echo.
// Its noise suppression, gain control and high-pass filter stay off: the
// user's channel is changed only where the output's echo is.
//
// The echo reduction is measured over the frames in which the output
// played: the microphone's level before the canceller against after it.
//
// One owner calls it; it is not for sharing between threads.
class EchoCanceller {
  public:
    // rate: the timeline's frames per second. The library runs at 8, 16, 32
    // or 48 kHz; another rate (44.1 kHz) it resamples to the next of those
    // above and back, inside each 10 ms frame.
    explicit EchoCanceller(double rate);
    ~EchoCanceller();
    EchoCanceller(const EchoCanceller&) = delete;
    EchoCanceller& operator=(const EchoCanceller&) = delete;

    // Whether the library took the rate; if not, the microphone goes through
    // unchanged.
    bool usable() const;
    // The library's own delay of the microphone, in frames.
    size_t delay() const { return delay_; }

    // The aligned pairs that are ready, valid until the next call.
    struct Frames {
        std::span<const float> output;
        std::span<const float> microphone;
    };
    // Adds count frames of each; gives out those whose 10 ms frame is full.
    Frames add(const float* output, const float* microphone, size_t count);
    // Everything held, the last part frame padded for the canceller only.
    Frames flush();
    // A new recording: the echo path is learnt again, and the measurement
    // starts again.
    void reset();

    // Decibels by which the microphone was quieter after the canceller than
    // before it, over the frames in which the output played; none when the
    // output never played (or the microphone heard nothing then).
    struct Reduction {
        bool measured = false;
        double decibels = 0;
    };
    Reduction reduction() const;

  private:
    struct Library;
    void processFrame();
    void measure(const float* output, const float* before, const float* after);
    // Gives out the pairs both sides have.
    void pair();
    static size_t measureDelay(double rate);

    const size_t frameLength_;  // 10 ms
    const size_t delay_;
    std::unique_ptr<Library> library_;

    std::vector<float> output_;      // held, up to a frame
    std::vector<float> microphone_;  // held, up to a frame
    std::vector<float> lifted_;      // the output's frame, as the library takes it
    std::vector<float> cancelled_;   // a frame's worth of the canceller's result
    std::vector<float> waiting_;     // the output, for the microphone its delay behind
    std::vector<float> ready_;       // the microphone cancelled, its delay taken off
    size_t skip_ = 0;                // what the library gives before the first frame's
    std::vector<float> outOutput_;
    std::vector<float> outMicrophone_;

    double before_ = 0;  // the microphone's energy while the output played
    double after_ = 0;   // the same frames' after the canceller
    int64_t playedFrames_ = 0;
};

}  // namespace marrowfen
