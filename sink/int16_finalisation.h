#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/audio_file/wav_header.h"
#include "platform/error.h"

namespace marrowfen {

// A float sample as a 16-bit one: scaled by 32767 and truncated toward zero.
// Values beyond the 16-bit range saturate and NaN becomes 0, so a stray
// sample can never wrap around.
// Written as selects, in an operand order where a NaN picks the bound as the
// vector min and max instructions do, so that loops over it vectorise.
inline int16_t floatToInt16(float sample) {
    const float scaled = sample * 32767.0f;
    const float low = scaled > -32768.0f ? scaled : -32768.0f;
    const float clamped = low < 32767.0f ? low : 32767.0f;
    const float kept = scaled == scaled ? clamped : 0.0f;  // NaN becomes 0
    return static_cast<int16_t>(static_cast<int32_t>(kept));
}

struct Int16Conversion {
    enum class Outcome { empty, converted, failed };
    Outcome outcome = Outcome::empty;
    int64_t frames = 0;
    CaptureError error;
};

// Rewrites the float WAV at path as 16-bit PCM WAV, chunkFrames at a time.
// The 16-bit file is written under a fresh name of its own in path's
// directory (mode 0600), flushed to disk and renamed over path, so path
// always holds one complete file; temporary files of other runs are not
// touched. When the rewrite fails (a full disk) the float file stays as it
// was and the partial 16-bit file is removed. An empty file is left as it is.
// The 16-bit file is plain WAV when it fits, RF64 beyond plainWavLimit.
Int16Conversion convertFileToInt16(const std::string& path, size_t chunkFrames = 65536,
                                   uint64_t plainWavLimit = kPlainWavLimit);

}  // namespace marrowfen
