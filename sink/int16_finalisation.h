#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "dsp/int16.h"
#include "platform/audio_file/wav_header.h"
#include "platform/error.h"

namespace marrowfen {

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
