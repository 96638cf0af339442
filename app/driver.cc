#include "app/driver.h"

#include <unistd.h>

#include "app/command_loop.h"
#include "app/options.h"
#include "app/process_exit.h"
#include "app/sigterm_watcher.h"

namespace marrowfen {

std::shared_ptr<AudioRecorder> globalRecorder;

void AudioRecorderApp::main(const std::vector<std::string>& arguments, CaptureService& capture) {
    // Process-lifetime services: the process ends with _exit, never by
    // unwinding these.
    static FdLineSink standardError(STDERR_FILENO);
    static FdByteSink standardOutput(STDOUT_FILENO);
    static MainQueue mainQueue;
    static TaskPool tasks(2);

    const RunSettings settings = scanOptions(arguments);
    standardError.writeLine(startupLine(settings));

    RecorderServices services{capture,        mainQueue,
                              tasks,          standardError,
                              standardOutput, [](int status) { exitProcess(status); }};
    auto recorder = std::make_shared<AudioRecorder>(services, absolutePath(settings.outputPath),
                                                    settings.timeoutSeconds);
    recorder->setStreamPCMMode(settings.stream);

    globalRecorder = recorder;

    armSigtermWatcher([] {
        standardError.writeLine("Received SIGTERM\n");
        if (globalRecorder) globalRecorder->stopRecording();
        exitProcess(0);
    });

    const bool direct = !settings.stream && !settings.warm;
    const std::optional<CaptureError> error = direct ? recorder->start() : recorder->warmUp();
    if (error) {
        standardError.writeLine("Error: " + error->userDescription() + "\n");
        exitProcess(1);
    }
    if (direct) mainQueue.runForever();  // the time limit or SIGTERM ends the run
    runCommandLoop(*recorder, mainQueue, standardError,
                   settings.stream ? LoopMode::stream : LoopMode::warm, STDIN_FILENO,
                   [](int status) { exitProcess(status); });
}

}  // namespace marrowfen
