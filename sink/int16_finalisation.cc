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

}  // namespace

std::string int16TemporaryPath(const std::string& path) {
    return files::directoryOf(path) + "/temp_int16.wav";
}

Int16Conversion convertFileToInt16(const std::string& path, size_t chunkFrames) {
    const auto failed = [](CaptureError error) {
        return Int16Conversion{Int16Conversion::Outcome::failed, 0, std::move(error)};
    };

    auto opened = AudioFileReader::open(path);
    if (auto* error = std::get_if<CaptureError>(&opened)) return failed(*error);
    auto& reader = std::get<std::unique_ptr<AudioFileReader>>(opened);
    const int64_t frames = reader->length();
    if (frames <= 0) return {};

    const std::string temporary = int16TemporaryPath(path);
    files::removeItem(temporary);
    auto created = AudioFileWriter::create(
        temporary,
        AudioFileSettings{SampleEncoding::int16, reader->sampleRate(), reader->channels()});
    if (auto* error = std::get_if<CaptureError>(&created)) return failed(*error);
    auto& writer = std::get<std::unique_ptr<AudioFileWriter>>(created);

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
    if (auto error = files::moveItem(temporary, path)) return failed(*error);
    return Int16Conversion{Int16Conversion::Outcome::converted, done, {}};
}

}  // namespace marrowfen
