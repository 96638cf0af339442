/*
 * Sets up the capture and begins recording in a single call, timing each stage into the
 * transcript. The session's state is asked twice: before set-up begins, and again before the gate
 * opens. In between, access, listing, stream opening and capture start run in that order, and the
 * first error ends the chain. A set-up that has begun goes through endSetup whether it failed, was
 * stopped or succeeded.
 */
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

// An empty result means no error, not that recording began: it is also returned when the session
// turns down either event.
std::optional<Error> AudioRecorder::start() {
    if (take(SessionEvent::setupBegan).action != SessionAction::beginSetup) return std::nullopt;
    directMode_ = true;
    const Instant totalStart = now();
    transcript_.timingBegin();

    const auto setUp = [&]() -> std::optional<Error> {
        const Instant permissionStart = now();
        if (auto error = checkAccess()) return error;
        transcript_.timingPermission(since(permissionStart));

        const Instant listingStart = now();
        auto answer = listSources();
        if (auto* error = std::get_if<Error>(&answer)) return *error;
        const auto& listing = std::get<SourceListing>(answer);
        transcript_.timingListing(since(listingStart), listing.outputs.size());

        if (auto error = checkOutputs(listing)) return error;
        const auto [source, format] = chooseSource(listing);

        const Instant setupStart = now();
        if (auto error = openCaptureAndReceiver(source, format)) return error;
        // Must follow openCaptureAndReceiver: the microphone delivers on the queue made there, and
        // without it reports a cancelled set-up.
        if (auto error = openMicrophone(listing, format)) return error;
        transcript_.timingStreamSetup(since(setupStart));

        const Instant captureStart = now();
        if (auto error = startCapture()) return error;
        if (auto error = startMicrophone()) return error;
        transcript_.timingStartCapture(since(captureStart));
        return std::nullopt;
    };
    const std::optional<Error> error = setUp();
    // A stop can arrive after the last step succeeded, so it is checked even without an error.
    if (error || stopRequested()) return endSetup(error);
    if (auto failed = endSetup(std::nullopt)) return failed;
    if (take(SessionEvent::start).action != SessionAction::openGate) return std::nullopt;

    // The start's last lines go first: once the gate is open, blocks write
    // their own lines from the audio queue.
    transcript_.timingTotal(since(totalStart));
    reportReady("direct");
    transcript_.captureStarted();
    openGate(true);
    return std::nullopt;
}

}  // namespace marrowfen
