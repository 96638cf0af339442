#include "sink/batched_file_sink.h"

#include <new>

namespace marrowfen {

void BatchedFileSink::ensureOpen() {
    if (isOpen()) return;
    if (auto error = openFile()) {
        failedAny_ = true;
        if (createFailures_.admit()) transcript_.outputFileFailed(error->description);
        return;
    }
    transcript_.outputFileOpened(path_);
}

void BatchedFileSink::write(std::span<const float> frames, const InputBlock& source) {
    ensureOpen();
    if (!isOpen()) return;
    if (!didLogFirstBuffer_ && !firstBlock_) {
        // The channel arrays are not kept: the line needs the counts only.
        InputBlock counts = source;
        counts.channels = nullptr;
        firstBlock_.emplace(static_cast<int64_t>(frames.size() / channels_), counts);
    }
    try {
        held_.insert(held_.end(), frames.begin(), frames.end());
    } catch (const std::bad_alloc&) {
        // Out of memory mid-recording: this block is lost, the recording
        // goes on.
        failedAny_ = true;
        if (writeFailures_.admit()) transcript_.writeError("cannot hold a block: out of memory");
        return;
    }
    ++heldBlocks_;
    if (held_.size() >= kMaxHeldFrames * channels_) writeHeld();
}

void BatchedFileSink::writeFailed(const Error& error, bool lostFrames) {
    if (lostFrames) failedAny_ = true;
    if (writeFailures_.admit()) transcript_.writeError(error.description);
}

void BatchedFileSink::writeHeld() {
    if (heldBlocks_ == 0 || !isOpen()) return;
    const auto count = static_cast<int64_t>(held_.size() / channels_);
    const auto error = writeFile(held_.data(), count);
    held_.clear();
    heldBlocks_ = 0;
    if (error) {
        firstBlock_.reset();
        writeFailed(*error);
        return;
    }
    wroteAny_ = true;
    totalFrames_ += count;
    if (firstBlock_) {
        didLogFirstBuffer_ = true;
        transcript_.firstBufferWritten(firstBlock_->first, firstBlock_->second.frameLength,
                                       firstBlock_->second.sampleRate);
        firstBlock_.reset();
    }
}

// Every frame of the batch reaches the file, so a killed recorder loses none
// of what was handed over before the batch ended, beyond what the file's own
// form holds back.
void BatchedFileSink::endOfBatch() {
    writeHeld();
    if (!isOpen()) return;
    if (auto error = batchWritten()) writeFailed(*error, false);
}

void BatchedFileSink::restart() {
    writeHeld();  // the frames of the recording before
    totalFrames_ = 0;
    didLogFirstBuffer_ = false;
    firstBlock_.reset();
}

void BatchedFileSink::writeOut() {
    writeHeld();
    if (const int64_t held = createFailures_.takeHeld(); held > 0) {
        transcript_.failuresRepeated("Failed to create output file", held);
    }
    if (const int64_t held = writeFailures_.takeHeld(); held > 0) {
        transcript_.failuresRepeated("Write error", held);
    }
}

}  // namespace marrowfen
