#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace marrowfen {

enum class SampleEncoding { float32, int16 };

// The largest RIFF size a plain WAV file can state. A file whose data would
// make it larger is written as RF64 instead.
inline constexpr uint64_t kPlainWavLimit = 0xFFFFFFFFu;

// Where the chunks of a WAV file we write lie. The header is one fixed block
// before the samples, so it can be rewritten in place at any time:
//   RIFF|RF64, WAVE, [JUNK|ds64], fmt, [fact], data.
// The JUNK chunk keeps room for RF64's ds64 chunk, which replaces it once the
// data outgrows plain WAV; a file whose final size is known to fit goes
// without it and so has the classic 44-byte header when 16-bit.
struct WavLayout {
    SampleEncoding encoding = SampleEncoding::float32;
    uint32_t channels = 1;
    uint32_t sampleRate = 44100;
    bool roomForRf64 = true;

    uint32_t bytesPerSample() const { return encoding == SampleEncoding::float32 ? 4 : 2; }
    uint32_t blockAlign() const { return bytesPerSample() * channels; }
    // Float samples need the fact chunk and a fmt chunk with its extension
    // size field (readers warn about the 16-byte form for a non-PCM tag).
    bool hasFact() const { return encoding == SampleEncoding::float32; }
    uint32_t fmtSize() const { return encoding == SampleEncoding::float32 ? 18 : 16; }
    uint32_t headerSize() const;

    // The RIFF size stated by a plain header for this many frames.
    uint64_t riffSize(uint64_t frames) const;
    // Whether this many frames still fit a plain header under limit.
    bool fitsPlain(uint64_t frames, uint64_t limit = kPlainWavLimit) const {
        return riffSize(frames) <= limit;
    }
};

inline constexpr size_t kMaxWavHeaderSize = 12 + 36 + 26 + 12 + 8;

struct WavHeader {
    std::array<uint8_t, kMaxWavHeaderSize> bytes{};
    size_t size = 0;
    bool rf64 = false;
};

// The header for a file holding frames frames: plain WAV while the RIFF size
// is within limit, RF64 beyond it (which needs layout.roomForRf64).
WavHeader makeWavHeader(const WavLayout& layout, uint64_t frames, uint64_t limit = kPlainWavLimit);

}  // namespace marrowfen
