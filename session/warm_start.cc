#include <chrono>

#include "session/audio_recorder.h"

namespace marrowfen {

namespace {
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

std::optional<Error> AudioRecorder::warmUp() {
    if (take(SessionEvent::setupBegan).action != SessionAction::beginSetup) return std::nullopt;
    const auto warmStart = std::chrono::steady_clock::now();
    transcript_.warmInitializing();

    const auto setUp = [&]() -> std::optional<Error> {
        if (auto error = checkAccess()) return error;
        auto answer = listSources();
        if (auto* error = std::get_if<Error>(&answer)) return *error;
        const auto& listing = std::get<SourceListing>(answer);
        if (auto error = checkOutputs(listing)) return error;
        const auto [source, format] = chooseSource(listing);
        prepareSamplePath();
        if (auto error = openCaptureAndReceiver(source, format)) return error;
        if (auto error = openMicrophone(listing, format)) return error;
        if (auto error = startCapture()) return error;
        return startMicrophone();
    };
    const std::optional<Error> error = setUp();
    if (error || stopRequested()) return endSetup(error);
    transcript_.warmReady(secondsSince(warmStart));
    reportReady(streamPCMMode() ? "stream" : "warm");
    return endSetup(std::nullopt);
}

void AudioRecorder::startRecording() {
    const SessionTransition t = take(SessionEvent::start);
    if (t.action != SessionAction::openGate && t.action != SessionAction::restart) return;
    // Written as the recording begins, after what the take before still
    // holds (its first-buffer line among them) and before any block of this
    // one: a restart leaves the gate open, so blocks keep coming meanwhile.
    openGate(false, [this] {
        transcript_.warmRecordingStarted();
        transcript_.captureStarted();
    });
}

}  // namespace marrowfen
