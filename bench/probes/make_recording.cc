// Writes a float recording as the recorder leaves it before finalisation:
// mono 32-bit float WAV at 44.1 kHz, here a 440 Hz tone at half scale.
//   make_recording FILE SECONDS

#include "sink/wav_file_sink.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <variant>
#include <vector>

#include "file/audio_file.h"
#include "session/audio_recorder.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE SECONDS\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    const long seconds = std::strtol(argv[2], nullptr, 10);
    if (seconds < 1) {
        std::fprintf(stderr, "SECONDS must be at least 1\n");
        return 2;
    }
    constexpr double kRate = marrowfen::WavFileSink::kSampleRate;
    // 440 Hz fits a second exactly, so one second repeats seamlessly.
    std::vector<float> second(static_cast<size_t>(kRate));
    for (size_t i = 0; i < second.size(); ++i) {
        second[i] = static_cast<float>(
            0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / kRate));
    }
    marrowfen::files::removeItem(path);
    auto created = marrowfen::AudioFileWriter::create(
        path, marrowfen::AudioFileSettings{marrowfen::SampleEncoding::float32, kRate, 1});
    if (auto* error = std::get_if<marrowfen::Error>(&created)) {
        std::fprintf(stderr, "%s\n", error->description.c_str());
        return 1;
    }
    auto& writer = std::get<std::unique_ptr<marrowfen::AudioFileWriter>>(created);
    for (long s = 0; s < seconds; ++s) {
        if (auto error = writer->writeFloat(second.data(), static_cast<int64_t>(second.size()))) {
            std::fprintf(stderr, "%s\n", error->description.c_str());
            return 1;
        }
    }
    if (auto error = writer->closeDurably()) {
        std::fprintf(stderr, "%s\n", error->description.c_str());
        return 1;
    }
    return 0;
}
