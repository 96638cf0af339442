#pragma once

#include <chrono>
#include <vector>

#include "descriptors/console.h"
#include "sink/sink.h"
#include "transcript/transcript.h"

namespace marrowfen {

// Live PCM on standard output: 16 kHz signed 16-bit little-endian, mono or
// two interleaved channels, one write per block, no header. The writer
// behind out must not block: a reader that stalls costs audio, never the
// recording.
class PcmStreamSink final : public Sink {
  public:
    static constexpr double kSampleRate = 16000.0;
    // The most a stop waits for the loss to be reported.
    static constexpr std::chrono::milliseconds kSettleLimit{250};

    PcmStreamSink(ByteSink& out, Transcript& transcript, uint32_t channels = 1)
        : out_(out), transcript_(transcript), channels_(channels) {}

    double sampleRate() const override { return kSampleRate; }
    uint32_t channels() const override { return channels_; }
    void write(std::span<const float> frames, const InputBlock& source) override;
    void restart() override;
    int64_t totalFrames() const override { return totalFrames_; }
    bool holdsOutput() const override { return false; }
    // Has any loss reported before the stop's last line, and takes the frames
    // dropped for a reader that lagged off the total: it counts what went
    // out on standard output.
    void finish() override;
    bool failed() const override { return false; }

  private:
    ByteSink& out_;
    Transcript& transcript_;
    const uint32_t channels_;
    std::vector<uint8_t> bytes_;  // reused from block to block
    int64_t totalFrames_ = 0;
    bool didLogFirstChunk_ = false;
};

}  // namespace marrowfen
