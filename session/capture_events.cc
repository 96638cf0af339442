#include <cstdio>
#include <string>

#include "session/audio_recorder.h"

namespace marrowfen {

// What happens to the captured source while a run goes on. Controllers
// ignore lines they do not know; these only tell a person reading along.

void AudioRecorder::streamDidMove(CaptureStream&, const std::string& outputDescription) {
    log("Capture moved to " + outputDescription + "\n");
}

void AudioRecorder::streamDidResume(CaptureStream&) {
    log("Capture resumed\n");
}

void AudioRecorder::streamDidLoseAudio(CaptureStream&, double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    log(std::string("Capture lost ") + text + "s of audio; filled with silence\n");
}

}  // namespace marrowfen
