#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "file/encoded_file.h"
#include "sink/batched_file_sink.h"

namespace marrowfen {

// The recording as a compressed file, written as it records: no float stage
// and no rewrite at the stop.
//  - FLAC: 16-bit at 44.1 kHz, the very samples the finished WAV would hold
//    (the same shaping, the same truncation to 16 bits).
//  - Ogg Opus: 48 kHz, the codec's own rate, about 32 kb/s a channel, pages
//    of at most 100 ms.
// Mono, or two channels with the microphone beside the output. Whenever the
// process dies, the file decodes up to its last whole frame or page.
class EncodedFileSink final : public BatchedFileSink {
  public:
    static constexpr double kFlacRate = 44100.0;
    // FLAC's level 4: on speech, a quarter less encoding than its default 5
    // for about 2 % more bytes.
    static constexpr double kFlacCompression = 0.5;
    static constexpr double kOpusRate = 48000.0;
    static constexpr int kOpusBitsPerChannel = 32000;
    static constexpr double kOpusPageMs = 100.0;

    EncodedFileSink(std::string path, Transcript& transcript, Codec codec, uint32_t channels = 1)
        : BatchedFileSink(std::move(path), transcript, channels), codec_(codec) {}

    double sampleRate() const override { return codec_ == Codec::flac ? kFlacRate : kOpusRate; }
    // Opus is fed through the band-limited resampler: linear interpolation's
    // images would cost bits.
    bool wantsBandLimited() const override { return codec_ == Codec::opus; }
    void finish() override;

  private:
    std::optional<Error> openFile() override;
    bool isOpen() const override { return file_ != nullptr; }
    std::optional<Error> writeFile(const float* frames, int64_t count) override;

    const Codec codec_;
    std::unique_ptr<EncodedFileWriter> file_;
    std::vector<int16_t> int16_;  // scratch for FLAC
};

}  // namespace marrowfen
