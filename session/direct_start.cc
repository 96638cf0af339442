#include <atomic>
#include <chrono>

#include "session/audio_recorder.h"
#include "transcript/number_format.h"

namespace marrowfen {

namespace {
using Instant = std::chrono::steady_clock::time_point;
Instant now() {
    return std::chrono::steady_clock::now();
}
std::string since(Instant start) {
    return formatSeconds(std::chrono::duration<double>(now() - start).count());
}
}  // namespace

std::optional<CaptureError> AudioRecorder::start() {
    const Instant totalStart = now();
    logFlushed("[TIMING] start() begin\n");

    const Instant permissionStart = now();
    if (auto error = checkPermission()) return error;
    logFlushed("[TIMING] Permission check: " + since(permissionStart) + "s\n");

    const Instant contentStart = now();
    auto content = fetchShareableContent();
    if (auto* error = std::get_if<CaptureError>(&content)) return *error;
    const auto& shareable = std::get<ShareableContent>(content);
    logFlushed("[TIMING] Get shareable content: " + since(contentStart) + "s (" +
               std::to_string(shareable.displays.size()) + " displays)\n");

    if (auto error = checkDisplays(shareable)) return error;
    const auto [filter, configuration] = chooseSource(shareable);

    const Instant setupStart = now();
    if (auto error = makeStreamAndOutput(filter, configuration)) return error;
    logFlushed("[TIMING] Stream setup: " + since(setupStart) + "s\n");

    const Instant captureStart = now();
    if (auto error = startCapture()) return error;
    logFlushed("[TIMING] startCapture(): " + since(captureStart) + "s\n");

    isRecording_.store(true, std::memory_order_release);

    // The action hands the stop to a task on the main queue, which waits for
    // stop() on a worker and then ends the process.
    auto exitProcess = services_.exitProcess;
    LineSink& logSink = services_.log;
    MainQueue& mainQueue = services_.mainQueue;
    armTimeout([exitProcess, &logSink, &mainQueue](std::shared_ptr<AudioRecorder> recorder) {
        logSink.writeLine("Timeout reached. Stopping recording.\n");
        mainQueue.async([exitProcess, &mainQueue, recorder] {
            if (!recorder) {
                exitProcess(0);
                return;
            }
            auto finished = std::make_shared<std::atomic<bool>>(false);
            recorder->stop([finished, &mainQueue] {
                finished->store(true, std::memory_order_release);
                mainQueue.wake();
            });
            mainQueue.runUntil([&] { return finished->load(std::memory_order_acquire); });
            exitProcess(0);
        });
    });

    log("[TIMING] Total startup: " + since(totalStart) + "s\n");
    logFlushed("AudioRecorder capture started.\n");
    return std::nullopt;
}

}  // namespace marrowfen
