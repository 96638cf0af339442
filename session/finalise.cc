/*
 * Turns the file at outURL_ into 16-bit samples and logs how that went; a failure ends in the log,
 * so the caller is not told.
 */
#include "session/audio_recorder.h"
#include "sink/int16_finalisation.h"

namespace marrowfen {

void AudioRecorder::convertToInt16(int64_t totalFrames) {
    // A recording without frames returns before the file is touched.
    if (totalFrames < 1) return;
    const Int16Conversion result = convertFileToInt16(outURL_);
    switch (result.outcome) {
        case Int16Conversion::Outcome::empty:
            return;
        case Int16Conversion::Outcome::failed:
            log("Int16 conversion error: " + result.error.description + "\n");
            return;
        case Int16Conversion::Outcome::converted:
            log("Converted to Int16: " + std::to_string(result.frames) + " frames\n");
            return;
    }
}

}  // namespace marrowfen
