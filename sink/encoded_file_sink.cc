#include "sink/encoded_file_sink.h"

#include <variant>

#include "sink/int16_samples.h"

namespace marrowfen {

std::optional<Error> EncodedFileSink::openFile() {
    EncodedFileSettings settings{codec_, sampleRate(), channels_};
    settings.flacCompression = kFlacCompression;
    settings.bitsPerSecondPerChannel = kOpusBitsPerChannel;
    settings.pageLatencyMs = kOpusPageMs;
    auto created = EncodedFileWriter::replace(path_, settings);
    if (auto* error = std::get_if<Error>(&created)) return *error;
    file_ = std::move(std::get<std::unique_ptr<EncodedFileWriter>>(created));
    return std::nullopt;
}

std::optional<Error> EncodedFileSink::writeFile(const float* frames, int64_t count) {
    if (codec_ == Codec::opus) return file_->writeFloat(frames, count);
    const size_t samples = static_cast<size_t>(count) * channels_;
    try {
        int16_.resize(samples);
    } catch (const std::bad_alloc&) {
        return Error{"posix", ENOMEM, "cannot convert a block: out of memory"};
    }
    toInt16Samples(frames, int16_.data(), samples);
    return file_->writeInt16(int16_.data(), count);
}

void EncodedFileSink::finish() {
    writeOut();
    if (!file_) {
        if (failedAny_) failed_ = true;  // no file ever held a block
        return;
    }
    // The file this run wrote keeps a name, whatever the path names by now.
    const EncodedFileWriter::Closed closed = file_->close();
    if (closed.error) {
        failedAny_ = true;
        transcript_.writeError(closed.error->description);
    }
    if (!closed.keptAs.empty()) transcript_.recordingKeptAs(closed.keptAs);
    // A recording that lost blocks and kept none has failed; one that simply
    // saw no block has not.
    if (failedAny_ && (!wroteAny_ || file_->framesWritten() == 0)) failed_ = true;
    file_.reset();
}

}  // namespace marrowfen
