#include <chrono>

#include "session/audio_recorder.h"
#include "transcript/number_format.h"

namespace marrowfen {

namespace {
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

std::optional<CaptureError> AudioRecorder::warmUp() {
    const auto warmStart = std::chrono::steady_clock::now();
    logFlushed("[WARM] Initializing ScreenCaptureKit...\n");

    if (auto error = checkPermission()) return error;
    auto content = fetchShareableContent();
    if (auto* error = std::get_if<CaptureError>(&content)) return *error;
    const auto& shareable = std::get<ShareableContent>(content);
    if (auto error = checkDisplays(shareable)) return error;
    const auto [filter, configuration] = chooseSource(shareable);
    if (auto error = makeStreamAndOutput(filter, configuration)) return error;
    if (auto error = startCapture()) return error;

    log("[WARM] Ready in " + formatSeconds(secondsSince(warmStart)) +
        "s. Waiting for 'start' command...\n");
    log("WARM_READY\n");
    services_.log.flush();
    return std::nullopt;
}

void AudioRecorder::startRecording() {
    logFlushed("[WARM] Recording started\n");
    isRecording_.store(true, std::memory_order_release);
    {
        std::lock_guard lock(sinkMutex_);
        totalFrames_ = 0;
        didLogFirstBuffer_ = false;
    }
    auto exitProcess = services_.exitProcess;
    LineSink& logSink = services_.log;
    armTimeout([exitProcess, &logSink](std::shared_ptr<AudioRecorder> recorder) {
        logSink.writeLine("Timeout reached. Stopping recording.\n");
        if (recorder) recorder->stopRecording();
        exitProcess(0);
    });
    logFlushed("AudioRecorder capture started.\n");
}

}  // namespace marrowfen
