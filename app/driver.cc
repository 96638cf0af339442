#include "app/driver.h"

#include <unistd.h>
#include <cstdio>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

#include "app/command_loop.h"
#include "app/device_listing.h"
#include "app/options.h"
#include "app/process_exit.h"
#include "app/signal_watcher.h"
#include "app/usage.h"
#include "base/creation_failure.h"
#include "base/process_reservations.h"
#include "descriptors/console.h"
#include "descriptors/json_lines_writer.h"
#include "descriptors/queued_line_writer.h"
#include "descriptors/stream_writer.h"
#include "transcript/outside_text.h"

namespace marrowfen {

std::shared_ptr<AudioRecorder> globalRecorder;

namespace {

// How long the readers get, at the end, to take what is still queued for
// them: a reader that never reads must not keep the process alive.
constexpr auto kStdoutDrain = std::chrono::milliseconds(500);
constexpr auto kStderrDrain = std::chrono::milliseconds(2000);
// A server that takes longer to list its devices is as good as none.
constexpr auto kListingWait = std::chrono::milliseconds(10000);

// The events get part of stderr's time, not time of their own: a stop ends
// the run as soon as it did without them.
constexpr auto kEventsDrain = std::chrono::milliseconds(500);

// "t" in the events counts from here.
std::chrono::steady_clock::time_point processStart;

}  // namespace

// Set once the start-up has got that far, for startFailed.
Transcript* startupTranscript = nullptr;
void (*startupFinish)(int) = nullptr;

// Something the run needs could not be created before recording began (a
// resource limit): "Error: " with what and why, and status 1.
[[noreturn]] void startFailed(const std::string& text) {
    if (startupTranscript != nullptr && startupFinish != nullptr) {
        startupTranscript->startError(text);
        startupFinish(kStatusStartFailed);
    }
    // No writer for standard error yet: straight to the descriptor.
    const std::string line = "Error: " + escapeOutsideText(text) + "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    exitProcess(kStatusStartFailed);
}

void AudioRecorderApp::main(const std::vector<std::string>& arguments,
                            const CaptureFactory& makeCapture) {
    processStart = std::chrono::steady_clock::now();
    // A person asked: answer before anything can capture or touch a file.
    if (const auto request = informationRequested(arguments)) {
        const std::string text = *request == InformationRequest::usage
                                     ? usageText(controllerGuidePath())
                                     : versionText();
        std::fwrite(text.data(), 1, text.size(), stdout);
        exitProcess(0);
    }

    // Before the first thread: every thread made from here on is sized.
    limitReservations();
    // An early signal must find it held back: before anything is written.
    blockStopSignals();
    try {
        if (devicesRequested(arguments)) listDevices(makeCapture);
        run(arguments, makeCapture);
    } catch (const CreationFailure& failure) {
        startFailed(failure.what());
    } catch (const std::bad_alloc&) {
        startFailed("cannot create a buffer: " + std::string(std::strerror(ENOMEM)));
    }
}

void AudioRecorderApp::listDevices(const CaptureFactory& makeCapture) {
    const std::unique_ptr<CaptureService> capture = makeCapture();
    auto answer = listDevicesAsJson(*capture, kListingWait);
    if (auto* error = std::get_if<Error>(&answer)) startFailed(error->userDescription());
    const std::string& json = std::get<std::string>(answer);
    exitProcess(writeFully(STDOUT_FILENO, json.data(), json.size()) ? 0 : kStatusStartFailed);
}

void AudioRecorderApp::run(const std::vector<std::string>& arguments,
                           const CaptureFactory& makeCapture) {
    // Process-lifetime services: the process ends with _exit, never by
    // unwinding these. No thread of the recorder ever waits on standard
    // error or output: both go through writers of their own.
    static MainQueue mainQueue;
    static QueuedLineWriter standardError(STDERR_FILENO);
    static Transcript transcript(standardError);
    RunSettings settings = scanOptions(arguments);
    if (!settings.error && settings.eventsFd) {
        settings.error = eventsDescriptorError(*settings.eventsFd);
    }
    // Made only when asked for: without --events-fd nothing changes.
    static std::optional<JsonLinesWriter> eventsWriter;
    static std::optional<EventLog> eventLog;
    if (!settings.error && settings.eventsFd) {
        eventsWriter.emplace(*settings.eventsFd);
        eventLog.emplace(*eventsWriter, [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - processStart)
                .count();
        });
        transcript.attachEvents(&*eventLog);
    }
    const ResamplerChoice resampling{.bandLimited = settings.hq,
                                     .gain = settings.gain,
                                     .microphone = !settings.mic  ? MicrophoneUse::none
                                                   : settings.mix ? MicrophoneUse::mixed
                                                                  : MicrophoneUse::ownChannel,
                                     .echoCancel = settings.echoCancel};
    static StreamWriter standardOutput(
        STDOUT_FILENO,
        StreamWriter::Options{
            .capacityBytes = 64000,
            // Whole frames are dropped for a reader that lags.
            .frameBytes = 2 * resampling.outputChannels(),
            .dropReportInterval = std::chrono::seconds(1),
            .onDropped =
                [](StreamDrop drop) {
                    transcript.streamFramesDropped(static_cast<int64_t>(drop.frames));
                    if (eventLog) {
                        eventLog->streamDropped(static_cast<int64_t>(drop.atFrame),
                                                static_cast<int64_t>(drop.frames));
                    }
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
        const auto waited = std::chrono::steady_clock::now();
        if (eventsWriter) eventsWriter->drainFor(kEventsDrain);
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - waited);
        standardError.drainFor(std::max(kStderrDrain - spent, std::chrono::milliseconds(0)));
        exitProcess(status);
    };

    startupTranscript = &transcript;
    startupFinish = [](int status) { finish(status); };

    if (settings.error) {
        transcript.startError(*settings.error);
        finish(kStatusStartFailed);
    }
    transcript.startup(settings.outputPath, settings.timeoutSeconds, settings.warm,
                       settings.stream);
    // Made after the first line, so that its failure follows that line.
    static const std::unique_ptr<CaptureService> captureService = makeCapture();
    CaptureService& capture = *captureService;

    RecorderServices services{capture,       mainQueue,      tasks,
                              standardError, standardOutput, [](int status) { finish(status); }};
    services.events = eventLog ? &*eventLog : nullptr;
    auto recorder = std::make_shared<AudioRecorder>(services, absolutePath(settings.outputPath),
                                                    settings.timeoutSeconds, resampling);
    recorder->setStreamPCMMode(settings.stream);
    recorder->setApplications(settings.apps, settings.excludedApps);
    recorder->setDevices(settings.device, settings.micDevice);
    globalRecorder = recorder;

    // A signal is a stop like any other, handled on the main queue; its line
    // goes out at once, whatever the main thread is doing.
    startSignalWatcher([](std::string_view signalName) {
        transcript.signalReceived(signalName);
        mainQueue.async([] { globalRecorder->requestStop(); });
    });

    const bool direct = !settings.stream && !settings.warm;
    const std::optional<Error> error = direct ? recorder->start() : recorder->warmUp();
    if (error) {
        transcript.startError(error->userDescription());
        finish(kStatusStartFailed);
    }
    if (direct) mainQueue.runForever();  // the time limit or a signal ends the run
    runCommandLoop(*recorder, mainQueue, settings.stream ? LoopMode::stream : LoopMode::warm,
                   STDIN_FILENO);
}

}  // namespace marrowfen
