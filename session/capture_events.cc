#include "session/audio_recorder.h"

namespace marrowfen {

// What happens to the captured source while a run goes on. Controllers
// ignore lines they do not know; these only tell a person reading along.

void AudioRecorder::streamDidMove(CaptureStream&, const std::string& outputDescription) {
    transcript_.captureMoved(outputDescription);
}

void AudioRecorder::streamDidResume(CaptureStream&) {
    transcript_.captureResumed();
}

void AudioRecorder::streamDidLoseAudio(CaptureStream&, double seconds) {
    transcript_.audioLost(seconds);
}

}  // namespace marrowfen
