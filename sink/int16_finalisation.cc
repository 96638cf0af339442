#include "sink/int16_finalisation.h"

#include <variant>
#include <vector>

#include "platform/audio_file/audio_file.h"
#include "platform/vectorise.h"

namespace marrowfen {

namespace {

// Branch-free per sample, so that the loop vectorises: branching cost a
// one-hour file about 0.2 s.
MARROWFEN_VECTORISE void toInt16(const float* __restrict in, int16_t* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = floatToInt16(in[i]);
}

// Removes the partial 16-bit file unless it was renamed into place.
class TemporaryGuard {
  public:
    TemporaryGuard(const files::Directory& directory, AudioFileWriter& writer)
        : directory_(directory), name_(writer.name()), identity_(writer.identity()) {}
    ~TemporaryGuard() {
        if (!kept_) directory_.removeIfSame(name_, identity_);
    }
    void keep() { kept_ = true; }

  private:
    const files::Directory& directory_;
    std::string name_;
    files::FileIdentity identity_;
    bool kept_ = false;
};

}  // namespace

Int16Conversion convertFileToInt16(const std::string& path, size_t chunkFrames,
                                   uint64_t plainWavLimit) {
    const auto failed = [](CaptureError error) {
        return Int16Conversion{Int16Conversion::Outcome::failed, 0, std::move(error)};
    };

    // Everything happens relative to the directory held open, so the rename
    // lands beside the file read, and a path near PATH_MAX still works.
    auto split = files::splitOutputPath(path);
    if (auto* error = std::get_if<CaptureError>(&split)) return failed(*error);
    const auto& parts = std::get<files::OutputPath>(split);
    auto opened = files::Directory::open(parts.directory, path);
    if (auto* error = std::get_if<CaptureError>(&opened)) return failed(*error);
    const auto& directory = std::get<files::Directory>(opened);

    auto read = AudioFileReader::openIn(directory, parts.name, path);
    if (auto* error = std::get_if<CaptureError>(&read)) return failed(*error);
    auto& reader = std::get<std::unique_ptr<AudioFileReader>>(read);
    const int64_t frames = reader->length();
    if (frames <= 0) return {};

    auto created = AudioFileWriter::createTemporary(
        directory, AudioFileSettings{SampleEncoding::int16, reader->sampleRate(),
                                     reader->channels(), frames, plainWavLimit});
    if (auto* error = std::get_if<CaptureError>(&created)) return failed(*error);
    auto& writer = std::get<std::unique_ptr<AudioFileWriter>>(created);
    TemporaryGuard guard(directory, *writer);

    const size_t channels = reader->channels();
    std::vector<float> in(chunkFrames * channels);
    std::vector<int16_t> out(chunkFrames * channels);
    int64_t done = 0;
    while (done < frames) {
        const auto want = static_cast<int64_t>(std::min<uint64_t>(chunkFrames, frames - done));
        auto got = reader->readFloat(in.data(), want);
        if (auto* error = std::get_if<CaptureError>(&got)) return failed(*error);
        const int64_t n = std::get<int64_t>(got);
        if (n == 0) break;  // the file was shorter than its header said
        const size_t samples = static_cast<size_t>(n) * channels;
        toInt16(in.data(), out.data(), samples);
        if (auto error = writer->writeInt16(out.data(), n)) return failed(*error);
        done += n;
    }
    if (auto error = writer->closeDurably()) return failed(*error);
    if (auto error = directory.replace(writer->name(), writer->identity(), parts.name, path)) {
        return failed(*error);
    }
    guard.keep();
    return Int16Conversion{Int16Conversion::Outcome::converted, done, {}};
}

}  // namespace marrowfen
