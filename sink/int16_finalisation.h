#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "dsp/int16.h"
#include "file/audio_file.h"
#include "file/wav_header.h"

namespace marrowfen {

struct Int16Conversion {
    enum class Outcome { empty, converted, failed };
    Outcome outcome = Outcome::empty;
    int64_t frames = 0;
    Error error;
    // Where the 16-bit file went instead of the output path, when another
    // file had taken that path meanwhile; empty otherwise.
    std::string keptAs;
};

struct Int16Options {
    size_t chunkFrames = 65536;
    // Plain WAV while it fits, RF64 beyond.
    uint64_t plainWavLimit = kPlainWavLimit;
    // Tests turn this off to take the path of file systems without O_TMPFILE.
    bool unnamedTemporary = true;
};

// Rewrites the float recording that recording holds open as 16-bit PCM WAV,
// reading it through the recording's own descriptor: the file this run wrote,
// even if its name was removed or taken by someone else meanwhile.
//
// The 16-bit file is written unnamed (or, where the file system cannot, under
// a partial name a later run recognises and removes), flushed to disk and then
// put in place: over path if path still names the recording (same device and
// inode), at path if nothing is there any more, and otherwise beside it under
// a name of its own ("name-N.ext"), reported in keptAs. Files of other runs
// are never replaced. When the rewrite fails (a full disk) the float file
// stays as it was and nothing of the 16-bit file remains. An empty recording
// is left as it is.
Int16Conversion convertRecordingToInt16(const AudioFileWriter& recording, const std::string& path,
                                        const Int16Options& options = {});

// The same for the float WAV file that path names now.
Int16Conversion convertFileToInt16(const std::string& path, size_t chunkFrames = 65536,
                                   uint64_t plainWavLimit = kPlainWavLimit);
Int16Conversion convertFileToInt16(const std::string& path, const Int16Options& options);

}  // namespace marrowfen
