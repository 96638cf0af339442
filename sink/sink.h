#pragma once

#include <cstdint>
#include <span>

#include "dsp/input_block.h"

namespace marrowfen {

// Where a recording's resampled frames go: the WAV, FLAC or Ogg Opus file,
// or the PCM stream.
// A frame is one sample per channel, interleaved; one channel unless the
// microphone has a channel of its own. The session picks one when recording
// first starts and calls it on the sample thread, one block at a time, under
// its own lock; finish runs on the stop path once no block can reach the sink
// any more.
class Sink {
  public:
    virtual ~Sink() = default;

    // The rate the frames must come at.
    virtual double sampleRate() const = 0;
    virtual uint32_t channels() const = 0;
    // Whether the frames must come through the band-limited resampler
    // whatever the run chose.
    virtual bool wantsBandLimited() const { return false; }
    // Takes one block's frames (channels() samples each); source describes the captured block they
    // came from, for the first-block line. Never throws and never blocks on a pipe.
    virtual void write(std::span<const float> frames, const InputBlock& source) = 0;
    // The blocks handed over together have all been written: a moment to
    // catch up on what each write need not do.
    virtual void endOfBatch() {}
    // A new recording begins in the same output: the counts start again.
    virtual void restart() = 0;
    // Frames taken since the last (re)start.
    virtual int64_t totalFrames() const = 0;
    // Whether an output is open (the file, for the file sink).
    virtual bool holdsOutput() const = 0;
    // Ends the output: closes and finalises it, with its lines.
    virtual void finish() = 0;
    // True when the recording could not be kept: nothing could be written,
    // or the finalisation failed. The run then ends with a failure status.
    virtual bool failed() const = 0;
};

}  // namespace marrowfen
