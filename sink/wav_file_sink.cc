#include "sink/wav_file_sink.h"

#include <variant>

#include "sink/int16_finalisation.h"

namespace marrowfen {

// A regular file or a link at the path is replaced (the link itself), and the
// new file is created exclusively without following links, so a link planted
// there can neither redirect the recording nor make it overwrite another
// file; anything else there is left alone and the creation fails.
std::optional<Error> WavFileSink::openFile() {
    auto created = AudioFileWriter::replace(
        path_, AudioFileSettings{SampleEncoding::float32, kSampleRate, channels_});
    if (auto* error = std::get_if<Error>(&created)) return *error;
    file_ = std::move(std::get<std::unique_ptr<AudioFileWriter>>(created));
    // The header follows the data within 100 ms: a killed recorder still
    // leaves a readable file, for a fraction of the system calls.
    file_->refreshHeaderPeriodically();
    return std::nullopt;
}

std::optional<Error> WavFileSink::writeFile(const float* frames, int64_t count) {
    return file_->writeFloat(frames, count);
}

// The header counts every frame of the batch, so a killed recorder loses none
// of what was handed over before the batch ended.
std::optional<Error> WavFileSink::batchWritten() {
    return file_->catchUpHeader();
}

void WavFileSink::finish() {
    writeOut();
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
