#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio_file/audio_file.h"
#include "sink/repeat_limiter.h"
#include "sink/sink.h"
#include "transcript/transcript.h"

namespace marrowfen {

// The recording as a WAV file: 44.1 kHz 32-bit float while recording (mono,
// or two channels with the microphone beside the output),
// created at the first block, its header kept current so that a killed
// recorder still leaves a readable file; rewritten as 16-bit PCM at finish.
//
// The blocks of a batch go to the disk together, in one write at the batch's
// end (or once kMaxHeldFrames are held), and the header then counts them all:
// a batch is written whole or not at all.
class WavFileSink final : public Sink {
  public:
    static constexpr double kSampleRate = 44100.0;
    // One second of audio: the most held back for one write.
    static constexpr size_t kMaxHeldFrames = 44100;

    WavFileSink(std::string path, Transcript& transcript, uint32_t channels = 1)
        : path_(std::move(path)), transcript_(transcript), channels_(channels) {}

    double sampleRate() const override { return kSampleRate; }
    uint32_t channels() const override { return channels_; }
    void write(std::span<const float> frames, const InputBlock& source) override;
    void endOfBatch() override;
    void restart() override;
    int64_t totalFrames() const override { return totalFrames_; }
    bool holdsOutput() const override { return file_ != nullptr; }
    void finish() override;
    bool failed() const override { return failed_; }

  private:
    void ensureOpen();
    void writeHeld();
    void reportHeld();

    const std::string path_;
    Transcript& transcript_;
    const uint32_t channels_;
    std::unique_ptr<AudioFileWriter> file_;
    bool wroteAny_ = false;   // some block reached the disk
    bool failedAny_ = false;  // some block could not be kept
    bool failed_ = false;
    int64_t totalFrames_ = 0;
    bool didLogFirstBuffer_ = false;
    std::vector<float> held_;  // samples of the batch, not yet written
    size_t heldBlocks_ = 0;    // the blocks they came in (a block may bring none)
    // The first block of a recording, told of once it reaches the disk.
    std::optional<std::pair<int64_t, InputBlock>> firstBlock_;
    RepeatLimiter createFailures_;
    RepeatLimiter writeFailures_;
};

}  // namespace marrowfen
