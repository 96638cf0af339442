#pragma once

#include <memory>
#include <string>

#include "platform/audio_file/audio_file.h"
#include "sink/repeat_limiter.h"
#include "sink/sink.h"
#include "transcript/transcript.h"

namespace marrowfen {

// The recording as a WAV file: mono 44.1 kHz 32-bit float while recording,
// created at the first block, its header kept current so that a killed
// recorder still leaves a readable file; rewritten as 16-bit PCM at finish.
class WavFileSink final : public Sink {
  public:
    static constexpr double kSampleRate = 44100.0;

    WavFileSink(std::string path, Transcript& transcript)
        : path_(std::move(path)), transcript_(transcript) {}

    double sampleRate() const override { return kSampleRate; }
    void write(std::span<const float> frames, const InputBlock& source) override;
    void endOfBatch() override;
    void restart() override;
    int64_t totalFrames() const override { return totalFrames_; }
    bool holdsOutput() const override { return file_ != nullptr; }
    void finish() override;
    bool failed() const override { return failed_; }

  private:
    void ensureOpen();
    void reportHeld();

    const std::string path_;
    Transcript& transcript_;
    std::unique_ptr<AudioFileWriter> file_;
    bool createdFile_ = false;  // this run made the file: only then is it rewritten
    bool wroteAny_ = false;     // some block reached the disk
    bool failedAny_ = false;    // some block could not be kept
    bool failed_ = false;
    int64_t totalFrames_ = 0;
    bool didLogFirstBuffer_ = false;
    RepeatLimiter createFailures_;
    RepeatLimiter writeFailures_;
};

}  // namespace marrowfen
