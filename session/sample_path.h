#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "capture/audio_block.h"
#include "dsp/aligned_sources.h"
#include "dsp/resampler_choice.h"
#include "dsp/shaped_resampler.h"
#include "session/recording_events.h"
#include "sink/sink.h"

namespace marrowfen {

// From captured blocks to the recording: checks each block, resamples and
// shapes it, and writes it to the sink. The sink is made when recording
// first begins and kept across restarts; a stop takes it to finish it.
// With the microphone recorded too, the output's and the microphone's
// blocks meet in AlignedSources, on the output's timeline; each block is
// placed on the steady clock, the one clock both sources are measured
// against, at the moment the capture says its last frame reached it (else
// at its arrival here).
//
// Threads: blocks come from the audio queue, begin and take from the main
// thread or the stop path. mutex_ guards every field and is held for one
// block at a time; no sink blocks on a pipe, so holding it never waits on a
// reader.
class SamplePath {
  public:
    using SinkMaker = std::function<std::unique_ptr<Sink>()>;

    // With an event log, the recording's frames also make its "started" and
    // "level" events.
    SamplePath(ResamplerChoice resampling, SinkMaker makeSink, EventLog* events = nullptr);

    // With the microphone, the rate the recording will have, known while a
    // warm recorder waits: from then on the blocks the gate keeps out still
    // teach the aligned sources both clocks, so that a start places the
    // microphone at once (otherwise only after a batch of each).
    void prepare(double timelineRate);
    // A recording begins: the sink is made (the first time) or its counts
    // start again, and the resampler starts a new time base. What the take
    // before still holds is written first, then lines runs: all under the
    // lock every block takes, so no block falls between them, and the lines
    // of the take before come before the new one's.
    // eventPath: the file the events name; none for the stream.
    void begin(const std::function<void()>& lines = {},
               std::optional<std::string> eventPath = std::nullopt);
    // Writes one block while the gate is open. The gate is read again under
    // the lock, so a block that passed it just before a stop closed it never
    // touches, or re-creates, the sink the stop took. A block a backend got
    // wrong (no frames or channels, an unusable rate) is dropped; a channel
    // shorter than the block is read as ending in zeros.
    void write(const AudioBlock& block, const std::atomic<bool>& gate);
    // The microphone's blocks, checked as the output's; dropped when the
    // microphone is not recorded.
    void writeMicrophone(const AudioBlock& block, const std::atomic<bool>& gate);
    // The microphone went away: its channel is silence until it delivers again.
    void microphoneLost(const std::atomic<bool>& gate);
    // The blocks handed over together have all been written.
    void endOfBatch();
    // The recording ends: what the resampler still holds is written, and the
    // sink is handed over to be finished. Null when recording never began.
    std::unique_ptr<Sink> take();
    // What the finished sink came to, for the read-outs below.
    void settle(int64_t frames, bool failed);
    // With echo cancelling, what the canceller measured over the recording.
    std::optional<EchoCanceller::Reduction> echoReduction() const;

    int64_t totalFrames() const;
    // Where the silence of a loss of `seconds` on `channel` begins, in output
    // frames (RecordingEvents::gapStart); 0 without --events-fd.
    int64_t gapStart(double seconds, uint32_t channel) const;
    bool holdsOutput() const;
    bool failed() const;

  private:
    // The output's last block, for the first-block line of frames the
    // microphone released.
    struct BlockCounts {
        uint32_t frames = 0;
        double sampleRate = 0;
    };
    void writeFrames(std::span<const float> frames, const InputBlock& source);
    // Every frame goes to the sink through here.
    void hand(std::span<const float> frames, const InputBlock& source);
    // A block the gate kept out, for its time.
    void observe(const AudioBlock& block, bool microphone);

    const ResamplerChoice resampling_;
    const SinkMaker makeSink_;

    mutable std::mutex mutex_;
    std::unique_ptr<Sink> sink_;                  // mutex_
    std::unique_ptr<ShapedResampler> resampler_;  // mutex_; without the microphone
    std::unique_ptr<AlignedSources> aligned_;     // mutex_; with it
    BlockCounts lastOutput_;                      // mutex_
    int64_t finalFrames_ = 0;                     // mutex_: the total once the sink is finished
    bool failed_ = false;                         // mutex_
    RecordingEvents events_;                      // mutex_
    bool finished_ = false;                       // mutex_: a sink was taken
};

}  // namespace marrowfen
