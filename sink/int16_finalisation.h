#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "dsp/int16.h"  // floatToInt16
#include "platform/error.h"

namespace marrowfen {

struct Int16Conversion {
    enum class Outcome { empty, converted, failed };
    Outcome outcome = Outcome::empty;
    int64_t frames = 0;
    CaptureError error;
};

// Rewrites the float WAV at path as 16-bit PCM WAV, chunkFrames at a time,
// through "temp_int16.wav" beside it. The temporary file is written, flushed
// to disk and renamed over path, so path always holds one complete file.
// An empty file is left as it is.
Int16Conversion convertFileToInt16(const std::string& path, size_t chunkFrames = 65536);

// The temporary file's location for path.
std::string int16TemporaryPath(const std::string& path);

}  // namespace marrowfen
