#include <chrono>

#include "session/audio_recorder.h"

namespace marrowfen {

namespace {
using Instant = std::chrono::steady_clock::time_point;
Instant now() {
    return std::chrono::steady_clock::now();
}
double since(Instant start) {
    return std::chrono::duration<double>(now() - start).count();
}
}  // namespace

std::optional<CaptureError> AudioRecorder::start() {
    if (take(SessionEvent::setupBegan).action != SessionAction::beginSetup) return std::nullopt;
    directMode_ = true;
    const Instant totalStart = now();
    transcript_.timingBegin();

    const auto setUp = [&]() -> std::optional<CaptureError> {
        const Instant permissionStart = now();
        if (auto error = checkPermission()) return error;
        transcript_.timingPermission(since(permissionStart));

        const Instant contentStart = now();
        auto content = fetchShareableContent();
        if (auto* error = std::get_if<CaptureError>(&content)) return *error;
        const auto& shareable = std::get<ShareableContent>(content);
        transcript_.timingContent(since(contentStart), shareable.displays.size());

        if (auto error = checkDisplays(shareable)) return error;
        const auto [filter, configuration] = chooseSource(shareable);

        const Instant setupStart = now();
        if (auto error = makeStreamAndOutput(filter, configuration)) return error;
        transcript_.timingStreamSetup(since(setupStart));

        const Instant captureStart = now();
        if (auto error = startCapture()) return error;
        transcript_.timingStartCapture(since(captureStart));
        return std::nullopt;
    };
    const std::optional<CaptureError> error = setUp();
    if (error || stopRequested()) return endSetup(error);
    if (auto failed = endSetup(std::nullopt)) return failed;
    if (take(SessionEvent::start).action != SessionAction::openGate) return std::nullopt;

    // The start's last lines go first: once the gate is open, blocks write
    // their own lines from the audio queue.
    transcript_.timingTotal(since(totalStart));
    transcript_.captureStarted();
    openGate(true);
    return std::nullopt;
}

}  // namespace marrowfen
