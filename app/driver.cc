#include "app/driver.h"

#include <unistd.h>
#include <cstdio>

#include "app/command_loop.h"
#include "app/options.h"
#include "app/process_exit.h"
#include "app/signal_watcher.h"
#include "app/usage.h"
#include "platform/queued_line_writer.h"
#include "platform/stream_writer.h"

namespace marrowfen {

std::shared_ptr<AudioRecorder> globalRecorder;

namespace {

// How long the readers get, at the end, to take what is still queued for
// them: a reader that never reads must not keep the process alive.
constexpr auto kStdoutDrain = std::chrono::milliseconds(500);
constexpr auto kStderrDrain = std::chrono::milliseconds(2000);

}  // namespace

void AudioRecorderApp::main(const std::vector<std::string>& arguments, CaptureService& capture) {
    // A person asked: answer before anything can capture or touch a file.
    if (const auto request = informationRequested(arguments)) {
        const std::string text = *request == InformationRequest::usage
                                     ? usageText(controllerGuidePath())
                                     : versionText();
        std::fwrite(text.data(), 1, text.size(), stdout);
        exitProcess(0);
    }

    // An early signal must find it held back: before anything is written.
    blockStopSignals();

    // Process-lifetime services: the process ends with _exit, never by
    // unwinding these. No thread of the recorder ever waits on standard
    // error or output: both go through writers of their own.
    static MainQueue mainQueue;
    static QueuedLineWriter standardError(STDERR_FILENO);
    static Transcript transcript(standardError);
    static StreamWriter standardOutput(
        STDOUT_FILENO,
        StreamWriter::Options{
            .capacityBytes = 64000,
            .frameBytes = 2,
            .dropReportInterval = std::chrono::seconds(1),
            .onDropped =
                [](StreamDrop drop) {
                    transcript.streamFramesDropped(static_cast<int64_t>(drop.frames));
                },
            // The reader went away: a stop like any other, on the main queue.
            .onClosed =
                [](int) {
                    mainQueue.async([] {
                        transcript.streamReaderGone();
                        if (globalRecorder) globalRecorder->requestStop();
                    });
                },
        });
    static TaskPool tasks(2);
    static const auto finish = [](int status) {
        standardOutput.drainFor(kStdoutDrain);
        standardError.drainFor(kStderrDrain);
        exitProcess(status);
    };

    const RunSettings settings = scanOptions(arguments);
    if (settings.error) {
        transcript.startError(*settings.error);
        finish(kStatusStartFailed);
    }
    transcript.startup(settings.outputPath, settings.timeoutSeconds, settings.warm,
                       settings.stream);

    RecorderServices services{capture,       mainQueue,      tasks,
                              standardError, standardOutput, [](int status) { finish(status); }};
    auto recorder = std::make_shared<AudioRecorder>(
        services, absolutePath(settings.outputPath), settings.timeoutSeconds,
        ResamplerChoice{.bandLimited = settings.hq, .gain = settings.gain});
    recorder->setStreamPCMMode(settings.stream);
    globalRecorder = recorder;

    // A signal is a stop like any other, handled on the main queue; its line
    // goes out at once, whatever the main thread is doing.
    startSignalWatcher([](std::string_view signalName) {
        transcript.signalReceived(signalName);
        mainQueue.async([] { globalRecorder->requestStop(); });
    });

    const bool direct = !settings.stream && !settings.warm;
    const std::optional<CaptureError> error = direct ? recorder->start() : recorder->warmUp();
    if (error) {
        transcript.startError(error->userDescription());
        finish(kStatusStartFailed);
    }
    if (direct) mainQueue.runForever();  // the time limit or a signal ends the run
    runCommandLoop(*recorder, mainQueue, settings.stream ? LoopMode::stream : LoopMode::warm,
                   STDIN_FILENO);
}

}  // namespace marrowfen
