#include "session/audio_recorder.h"

namespace marrowfen {

// Creates the float output file at the first block of a recording. Needs
// sinkMutex_. Whatever lies at the path is removed, and the new file is
// created exclusively without following links, so a link planted there can
// neither redirect the recording nor make it overwrite another file.
void AudioRecorder::ensureFileReady() {
    if (audioFile_) return;
    files::removeItem(outURL_);
    auto created = AudioFileWriter::create(
        outURL_, AudioFileSettings{SampleEncoding::float32, outputSampleRate, outputChannels});
    if (auto* error = std::get_if<CaptureError>(&created)) {
        log("Failed to create output file: " + error->description + "\n");
        return;
    }
    auto& writer = std::get<std::unique_ptr<AudioFileWriter>>(created);
    writer->keepHeaderCurrent();
    audioFile_ = std::move(writer);
    createdOutputFile_ = true;
    log("Output file opened: " + outURL_ + "\n");
}

}  // namespace marrowfen
