#include "app/driver.h"

#include <unistd.h>

#include "app/command_loop.h"
#include "app/options.h"
#include "app/process_exit.h"
#include "app/signal_watcher.h"

namespace marrowfen {

std::shared_ptr<AudioRecorder> globalRecorder;

void AudioRecorderApp::main(const std::vector<std::string>& arguments, CaptureService& capture) {
    // An early signal must find its handler: before anything is written.
    blockStopSignals();

    // Process-lifetime services: the process ends with _exit, never by
    // unwinding these.
    static FdLineSink standardError(STDERR_FILENO);
    static FdByteSink standardOutput(STDOUT_FILENO);
    static MainQueue mainQueue;
    static TaskPool tasks(2);

    const RunSettings settings = scanOptions(arguments);
    Transcript(standardError)
        .startup(settings.outputPath, settings.timeoutSeconds, settings.warm, settings.stream);

    RecorderServices services{capture,        mainQueue,
                              tasks,          standardError,
                              standardOutput, [](int status) { exitProcess(status); }};
    auto recorder = std::make_shared<AudioRecorder>(services, absolutePath(settings.outputPath),
                                                    settings.timeoutSeconds);
    recorder->setStreamPCMMode(settings.stream);
    globalRecorder = recorder;

    // A signal is a stop like any other, handled on the main queue; its line
    // goes out at once, whatever the main thread is doing.
    startSignalWatcher([](std::string_view signalName) {
        globalRecorder->transcript().signalReceived(signalName);
        mainQueue.async([] { globalRecorder->requestStop(); });
    });

    const bool direct = !settings.stream && !settings.warm;
    const std::optional<CaptureError> error = direct ? recorder->start() : recorder->warmUp();
    if (error) {
        recorder->transcript().startError(error->userDescription());
        exitProcess(kStatusStartFailed);
    }
    if (direct) mainQueue.runForever();  // the time limit or a signal ends the run
    runCommandLoop(*recorder, mainQueue, settings.stream ? LoopMode::stream : LoopMode::warm,
                   STDIN_FILENO);
}

}  // namespace marrowfen
