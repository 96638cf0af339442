#include <chrono>

#include "session/audio_recorder.h"

namespace marrowfen {

namespace {
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

std::optional<CaptureError> AudioRecorder::warmUp() {
    if (take(SessionEvent::setupBegan).action != SessionAction::beginSetup) return std::nullopt;
    const auto warmStart = std::chrono::steady_clock::now();
    transcript_.warmInitializing();

    const auto setUp = [&]() -> std::optional<CaptureError> {
        if (auto error = checkPermission()) return error;
        auto content = fetchShareableContent();
        if (auto* error = std::get_if<CaptureError>(&content)) return *error;
        const auto& shareable = std::get<ShareableContent>(content);
        if (auto error = checkDisplays(shareable)) return error;
        const auto [filter, configuration] = chooseSource(shareable);
        if (auto error = makeStreamAndOutput(filter, configuration)) return error;
        return startCapture();
    };
    const std::optional<CaptureError> error = setUp();
    if (error || stopRequested()) return endSetup(error);
    transcript_.warmReady(secondsSince(warmStart));
    return endSetup(std::nullopt);
}

void AudioRecorder::startRecording() {
    const SessionTransition t = take(SessionEvent::start);
    if (t.action != SessionAction::openGate && t.action != SessionAction::restart) return;
    if (t.action == SessionAction::restart) {
        // What the take before still holds is written now, so that its lines
        // (its first-buffer line among them) come before this start's.
        std::lock_guard lock(sinkMutex_);
        if (sink_) sink_->endOfBatch();
    }
    transcript_.warmRecordingStarted();
    // Written before the gate opens: once it is open, blocks write their own
    // lines from the audio queue, and none may come between these two.
    transcript_.captureStarted();
    openGate(false);
}

}  // namespace marrowfen
