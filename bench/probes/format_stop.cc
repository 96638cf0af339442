// The stop of an hour-long recording in each format: an hour of speech-like
// sound (a voiced tone under a syllable envelope, with breath noise) goes
// through each file sink as 20 ms blocks, as the recorder hands them over,
// then the sink's finish() is timed: the 16-bit rewrite for WAV, the end of
// the stream and the flush to the disk for FLAC and Opus. The time to write
// the hour is shown too (the encoding's cost, without the capture's).
//   format_stop DIRECTORY [SECONDS] [CHANNELS]

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "sink/encoded_file_sink.h"
#include "sink/wav_file_sink.h"

namespace {

class NoLines final : public marrowfen::LineSink {
  public:
    void writeLine(std::string_view) override {}
};

std::vector<float> speechLike(double rate, double seconds, uint32_t channels) {
    std::vector<float> out(static_cast<size_t>(rate * seconds) * channels);
    std::mt19937 noise(7);
    std::uniform_real_distribution<float> breath(-0.01f, 0.01f);
    for (size_t i = 0; i < out.size() / channels; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double syllable = std::max(0.0, std::sin(2 * std::numbers::pi * 4.0 * t));
        const double pitch = 120.0 + 20.0 * std::sin(2 * std::numbers::pi * 0.3 * t);
        double v = 0;
        for (int h = 1; h <= 8; ++h) v += std::sin(2 * std::numbers::pi * pitch * h * t) / h;
        for (uint32_t c = 0; c < channels; ++c) {
            out[i * channels + c] =
                static_cast<float>(0.15 * syllable * v * (c == 0 ? 1.0 : 0.6)) + breath(noise);
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY [SECONDS] [CHANNELS]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const long seconds = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 3600;
    const auto channels = static_cast<uint32_t>(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1);
    NoLines lines;
    marrowfen::Transcript transcript(lines);
    std::printf("%-5s %8s %12s %10s\n", "file", "seconds", "write (s)", "stop (s)");
    for (const char* name : {"wav", "flac", "opus"}) {
        const std::string path = dir + "/hour." + name;
        std::unique_ptr<marrowfen::Sink> sink;
        if (std::string(name) == "wav") {
            sink = std::make_unique<marrowfen::WavFileSink>(path, transcript, channels);
        } else {
            const auto codec =
                std::string(name) == "flac" ? marrowfen::Codec::flac : marrowfen::Codec::opus;
            sink = std::make_unique<marrowfen::EncodedFileSink>(path, transcript, codec, channels);
        }
        const double rate = sink->sampleRate();
        // Ten seconds of sound, repeated; 20 ms blocks, one batch each.
        const std::vector<float> sound = speechLike(rate, 10.0, channels);
        const size_t block = static_cast<size_t>(rate / 50) * channels;
        const marrowfen::InputBlock source{nullptr, 2, 960, 48000.0};
        const auto began = std::chrono::steady_clock::now();
        for (long s = 0; s < seconds; s += 10) {
            for (size_t at = 0; at + block <= sound.size(); at += block) {
                sink->write(std::span<const float>(sound.data() + at, block), source);
                sink->endOfBatch();
            }
        }
        const auto written = std::chrono::steady_clock::now();
        sink->finish();
        const auto stopped = std::chrono::steady_clock::now();
        std::printf("%-5s %8ld %12.2f %10.3f%s\n", name, seconds,
                    std::chrono::duration<double>(written - began).count(),
                    std::chrono::duration<double>(stopped - written).count(),
                    sink->failed() ? "  (failed)" : "");
        std::remove(path.c_str());
    }
    return 0;
}
