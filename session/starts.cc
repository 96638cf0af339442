#include <chrono>

#include "session/audio_recorder.h"
#include "sink/pcm_stream_sink.h"
#include "sink/wav_file_sink.h"

namespace marrowfen {

namespace {
using Instant = std::chrono::steady_clock::time_point;
double since(Instant start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

std::optional<Error> AudioRecorder::warmUp() {
    if (take(SessionEvent::setupBegan).action != SessionAction::beginSetup) return std::nullopt;
    const Instant warmStart = std::chrono::steady_clock::now();
    transcript_.warmInitializing();

    const std::optional<Error> error = setUpCapture(true, {});
    if (error || stopRequested()) return endSetup(error);
    transcript_.warmReady(since(warmStart));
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

std::optional<Error> AudioRecorder::start() {
    if (take(SessionEvent::setupBegan).action != SessionAction::beginSetup) return std::nullopt;
    directMode_ = true;
    const Instant totalStart = std::chrono::steady_clock::now();
    transcript_.timingBegin();

    const std::optional<Error> error =
        setUpCapture(false, [this](SetupPhase phase, double seconds, size_t outputs) {
            switch (phase) {
                case SetupPhase::access:
                    transcript_.timingPermission(seconds);
                    break;
                case SetupPhase::listing:
                    transcript_.timingListing(seconds, outputs);
                    break;
                case SetupPhase::streams:
                    transcript_.timingStreamSetup(seconds);
                    break;
                case SetupPhase::captureStart:
                    transcript_.timingStartCapture(seconds);
                    break;
            }
        });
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

std::optional<Error> AudioRecorder::endSetup(std::optional<Error> error) {
    const SessionTransition t =
        take(error ? SessionEvent::setupFailed : SessionEvent::setupSucceeded);
    if (t.next == SessionState::stopping) {
        // A stop came while capture was being set up: it is not a failed
        // start. The stop runs now that nothing of the set-up is under way.
        runStop(StopKind::synchronous);
        finishSession();
        return std::nullopt;
    }
    return error;
}

void AudioRecorder::armTimeout(std::function<void(std::shared_ptr<AudioRecorder>)> onFire) {
    std::weak_ptr<AudioRecorder> weak = weak_from_this();
    auto item =
        std::make_shared<WorkItem>([weak, onFire = std::move(onFire)] { onFire(weak.lock()); });
    {
        // Replaces, without cancelling, an action armed before.
        std::lock_guard lock(controlMutex_);
        timeoutWorkItem_ = item;
    }
    services_.mainQueue.asyncAfter(MainQueue::deadlineAfterSeconds(timeoutSeconds_), item);
}

// The sink is chosen once, when recording first starts; a restart keeps it
// and only resets its counts. Both happen before the gate opens (or, on a
// restart, under the lock every block takes), so no block is counted in the
// wrong recording.
void AudioRecorder::openGate(bool directMode, const std::function<void()>& lines) {
    samplePath_.begin(lines, streamPCMMode() ? std::nullopt : std::optional<std::string>(outURL_));
    isRecording_.store(true, std::memory_order_release);
    // The capture holds back up to a batch of what was just played. Taken
    // now, it starts the recording at once (with at most that much from just
    // before the start) instead of a batch later.
    for (const auto& stream : runningCaptures()) recordHeldBackAudio(stream, HeldBack::captured);

    // Warm and stream modes stop from the main thread; direct mode hands the
    // stop to a pool worker and waits for it.
    LineSink& log = services_.log;
    auto onFinished = services_.onFinished;
    armTimeout([directMode, &log, onFinished](std::shared_ptr<AudioRecorder> recorder) {
        if (!recorder) {
            // Nothing is left to stop; the run ends all the same.
            Transcript(log).timeoutReached();
            if (onFinished) onFinished(kStatusStopped);
            return;
        }
        const SessionState state = recorder->state();
        if (state == SessionState::stopping || state == SessionState::stopped) return;
        recorder->transcript().timeoutReached();
        recorder->requestStop(!directMode);
    });
}

void AudioRecorder::reportReady(std::string_view mode) const {
    if (!services_.events) return;
    const bool stream = streamPCMMode();
    EventLog::Settings settings;
    settings.mode = std::string(mode);
    if (!stream) settings.path = outURL_;
    settings.rate = stream ? PcmStreamSink::kSampleRate : WavFileSink::kSampleRate;
    settings.channels = resampling_.outputChannels();
    settings.gain = resampling_.gain;
    settings.hq = resampling_.bandLimited;
    settings.microphone = microphone_ == MicrophoneUse::none         ? "off"
                          : microphone_ == MicrophoneUse::ownChannel ? "channel"
                                                                     : "mixed";
    settings.microphoneDevice = microphoneDevice_;
    settings.applications = includedApps_;
    settings.excludedApplications = excludedApps_;
    settings.timeoutSeconds = timeoutSeconds_;
    services_.events->ready(settings);
}

void AudioRecorder::prepareSamplePath() {
    samplePath_.prepare(streamPCMMode() ? PcmStreamSink::kSampleRate : WavFileSink::kSampleRate);
}

}  // namespace marrowfen
