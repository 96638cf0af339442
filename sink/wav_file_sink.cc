#include "sink/wav_file_sink.h"

#include <limits>
#include <new>
#include <variant>

#include "sink/int16_finalisation.h"

namespace marrowfen {

// A regular file or a link at the path is replaced (the link itself), and the
// new file is created exclusively without following links, so a link planted
// there can neither redirect the recording nor make it overwrite another
// file; anything else there is left alone and the creation fails.
void WavFileSink::ensureOpen() {
    if (file_) return;
    auto created = AudioFileWriter::replace(
        path_, AudioFileSettings{SampleEncoding::float32, kSampleRate, channels_});
    if (auto* error = std::get_if<CaptureError>(&created)) {
        failedAny_ = true;
        if (createFailures_.admit()) transcript_.outputFileFailed(error->description);
        return;
    }
    file_ = std::move(std::get<std::unique_ptr<AudioFileWriter>>(created));
    // The header follows the data within 100 ms: a killed recorder still
    // leaves a readable file, for a fraction of the system calls.
    file_->refreshHeaderPeriodically();
    transcript_.outputFileOpened(path_);
}

void WavFileSink::write(std::span<const float> frames, const InputBlock& source) {
    ensureOpen();
    if (!file_) return;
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

void WavFileSink::writeHeld() {
    if (heldBlocks_ == 0 || !file_) return;
    const auto count = static_cast<int64_t>(held_.size() / channels_);
    const auto error = file_->writeFloat(held_.data(), count);
    held_.clear();
    heldBlocks_ = 0;
    if (error) {
        failedAny_ = true;
        firstBlock_.reset();
        if (writeFailures_.admit()) transcript_.writeError(error->description);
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

// Every frame of the batch reaches the disk and the header counts it, so a
// killed recorder loses none of what was handed over before the batch ended.
void WavFileSink::endOfBatch() {
    writeHeld();
    if (!file_) return;
    if (auto error = file_->catchUpHeader()) {
        if (writeFailures_.admit()) transcript_.writeError(error->description);
    }
}

void WavFileSink::restart() {
    writeHeld();  // the frames of the recording before
    totalFrames_ = 0;
    didLogFirstBuffer_ = false;
    firstBlock_.reset();
}

void WavFileSink::reportHeld() {
    if (const int64_t held = createFailures_.takeHeld(); held > 0) {
        transcript_.failuresRepeated("Failed to create output file", held);
    }
    if (const int64_t held = writeFailures_.takeHeld(); held > 0) {
        transcript_.failuresRepeated("Write error", held);
    }
}

void WavFileSink::finish() {
    writeHeld();
    reportHeld();
    if (!file_) {
        if (failedAny_) failed_ = true;  // no file ever held a block
        return;
    }
    // The last write of the header: a failure here is a failed write.
    if (auto error = file_->complete()) {
        failedAny_ = true;
        wroteAny_ = false;
        transcript_.writeError(error->description);
    }
    // A recording that lost blocks and kept none has failed; one that simply
    // saw no block has not.
    if (failedAny_ && !wroteAny_) failed_ = true;

    // The file this run wrote, and only it, through the descriptor still
    // held: whatever the path names by now (another run's file, nothing).
    // The gate is what the file holds, not the count of the last take.
    if (wroteAny_ && file_->framesWritten() > 0) {
        const Int16Conversion result = convertRecordingToInt16(*file_, path_);
        switch (result.outcome) {
            case Int16Conversion::Outcome::empty:
                break;
            case Int16Conversion::Outcome::failed:
                failed_ = true;
                transcript_.int16ConversionError(result.error.description);
                break;
            case Int16Conversion::Outcome::converted:
                transcript_.convertedToInt16(result.frames);
                if (!result.keptAs.empty()) transcript_.recordingKeptAs(result.keptAs);
                break;
        }
    }
    if (auto error = file_->close(); error && !failed_) {
        failed_ = true;
        transcript_.writeError(error->description);
    }
    file_.reset();
}

}  // namespace marrowfen
