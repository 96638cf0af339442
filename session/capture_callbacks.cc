#include "session/audio_recorder.h"

namespace marrowfen {

// What the capture hands over: blocks, on the audio queue, for the sample
// path; and what happens to the captured source while a run goes on.
// Controllers ignore lines they do not know; these only tell a person
// reading along.

void AudioRecorder::captureDidDeliver(CaptureStream&, const AudioBlock& block) {
    samplePath_.write(block, isRecording_);
}

void AudioRecorder::captureDidEndBatch(CaptureStream&) {
    samplePath_.endOfBatch();
}

void AudioRecorder::captureDidStop(CaptureStream&, const Error& error) {
    if (take(SessionEvent::captureError).action == SessionAction::reportError) {
        transcript_.streamStoppedWithError(error.description);
    }
}

void AudioRecorder::captureDidMove(CaptureStream&, const std::string& description) {
    transcript_.captureMoved(description);
}

void AudioRecorder::captureDidResume(CaptureStream&) {
    transcript_.captureResumed();
}

void AudioRecorder::captureDidAddApplication(CaptureStream&,
                                             const PlayingApplication& application) {
    transcript_.applicationAdded(application.name, application.binary, application.pid);
}

void AudioRecorder::captureDidRemoveApplication(CaptureStream&,
                                                const PlayingApplication& application) {
    transcript_.applicationRemoved(application.name, application.pid);
}

void AudioRecorder::captureFoundNoApplication(CaptureStream&, const std::string& name) {
    transcript_.noApplicationPlaying(name);
}

void AudioRecorder::captureDidLoseAudio(CaptureStream&, double seconds) {
    transcript_.audioLost(seconds);
    reportLost(seconds, "output");
}

// The microphone's news: its blocks go to the sample path from its receiver.

void AudioRecorder::microphoneLost() {
    microphoneGone_.store(true, std::memory_order_relaxed);
    transcript_.microphoneLost();
    samplePath_.microphoneLost(isRecording_);
}

void AudioRecorder::microphoneMoved(const std::string& description) {
    transcript_.microphoneMoved(description);
    if (EventLog* events = services_.events) {
        if (microphoneGone_.exchange(false, std::memory_order_relaxed)) {
            events->microphoneBack(description);
        } else {
            events->microphoneMoved(description);
        }
    }
}

void AudioRecorder::microphoneLostAudio(double seconds) {
    transcript_.audioLost(seconds);
    reportLost(seconds, "microphone");
}

void AudioRecorder::reportLost(double seconds, std::string_view source) const {
    if (!services_.events) return;
    // The microphone has a channel of its own only beside the output.
    const uint32_t channel = source == "microphone" && microphone_ == MicrophoneUse::ownChannel;
    services_.events->lost(samplePath_.gapStart(seconds, channel), seconds, source);
}

}  // namespace marrowfen
