#pragma once

#include <memory>
#include <string>

#include "file/audio_file.h"
#include "sink/batched_file_sink.h"

namespace marrowfen {

// The recording as a WAV file: 44.1 kHz 32-bit float while recording (mono,
// or two channels with the microphone beside the output),
// created at the first block, its header kept current so that a killed
// recorder still leaves a readable file; rewritten as 16-bit PCM at finish.
// A batch's header counts all of its frames once it is written.
class WavFileSink final : public BatchedFileSink {
  public:
    static constexpr double kSampleRate = 44100.0;

    WavFileSink(std::string path, Transcript& transcript, uint32_t channels = 1)
        : BatchedFileSink(std::move(path), transcript, channels) {}

    double sampleRate() const override { return kSampleRate; }
    void finish() override;

  private:
    std::optional<Error> openFile() override;
    bool isOpen() const override { return file_ != nullptr; }
    std::optional<Error> writeFile(const float* frames, int64_t count) override;
    std::optional<Error> batchWritten() override;

    std::unique_ptr<AudioFileWriter> file_;
};

}  // namespace marrowfen
