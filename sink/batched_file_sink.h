#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "sink/repeat_limiter.h"
#include "sink/sink.h"
#include "transcript/transcript.h"

namespace marrowfen {

// What every file sink shares: the file is created at the first block, and
// the blocks of a batch go to it together, in one write at the batch's end
// (or once kMaxHeldFrames are held), so that a batch is written whole or not
// at all. Failures are told of at most once a second, with the count of the
// rest at the stop; the first-block line comes once that block is written.
class BatchedFileSink : public Sink {
  public:
    // One second of 44.1 kHz audio: the most held back for one write.
    static constexpr size_t kMaxHeldFrames = 44100;

    uint32_t channels() const override { return channels_; }
    void write(std::span<const float> frames, const InputBlock& source) override;
    void endOfBatch() override;
    void restart() override;
    int64_t totalFrames() const override { return totalFrames_; }
    bool holdsOutput() const override { return isOpen(); }
    bool failed() const override { return failed_; }

  protected:
    BatchedFileSink(std::string path, Transcript& transcript, uint32_t channels)
        : path_(std::move(path)), transcript_(transcript), channels_(channels) {}

    // Creates the file; none on success.
    virtual std::optional<Error> openFile() = 0;
    virtual bool isOpen() const = 0;
    // Writes count frames; none on success.
    virtual std::optional<Error> writeFile(const float* frames, int64_t count) = 0;
    // After each batch's write, with the file open.
    virtual std::optional<Error> batchWritten() { return std::nullopt; }

    // For finish(): everything held is written and the held-back failure
    // counts are told.
    void writeOut();
    // A write failed; lostFrames when frames were lost with it.
    void writeFailed(const Error& error, bool lostFrames = true);

    const std::string path_;
    Transcript& transcript_;
    const uint32_t channels_;
    bool wroteAny_ = false;   // some block reached the file
    bool failedAny_ = false;  // some block could not be kept
    bool failed_ = false;

  private:
    void ensureOpen();
    void writeHeld();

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
