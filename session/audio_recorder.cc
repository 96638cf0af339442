#include "session/audio_recorder.h"

#include <algorithm>
#include <cmath>

#include "dispatch/semaphore.h"
#include "sink/encoded_file_sink.h"
#include "sink/output_format.h"
#include "sink/pcm_stream_sink.h"
#include "sink/wav_file_sink.h"

namespace marrowfen {

AudioRecorder::AudioRecorder(RecorderServices services, std::string outURL, int64_t timeoutSeconds,
                             ResamplerChoice resampling)
    : services_(std::move(services)),
      transcript_(services_.log),
      samplePath_(
          resampling,
          [this, channels = resampling.outputChannels()]() -> std::unique_ptr<Sink> {
              if (streamPCMMode()) {
                  return std::make_unique<PcmStreamSink>(services_.stdoutHandle, transcript_,
                                                         channels);
              }
              switch (outputFormatFor(outURL_)) {
                  case OutputFormat::flac:
                      return std::make_unique<EncodedFileSink>(outURL_, transcript_, Codec::flac,
                                                               channels);
                  case OutputFormat::opus:
                      return std::make_unique<EncodedFileSink>(outURL_, transcript_, Codec::opus,
                                                               channels);
                  case OutputFormat::wav:
                      break;
              }
              return std::make_unique<WavFileSink>(outURL_, transcript_, channels);
          },
          services_.events),
      outURL_(std::move(outURL)),
      timeoutSeconds_(timeoutSeconds),
      microphone_(resampling.microphone),
      resampling_(resampling) {
    transcript_.attachEvents(services_.events);
}

void AudioRecorder::prepareSamplePath() {
    samplePath_.prepare(streamPCMMode() ? PcmStreamSink::kSampleRate : WavFileSink::kSampleRate);
}

// Releases what it holds and nothing more: no stop, no finalisation, no line.
AudioRecorder::~AudioRecorder() = default;

SessionTransition AudioRecorder::take(SessionEvent event) {
    std::lock_guard lock(stateMutex_);
    const SessionTransition t = transition(state_, event);
    state_ = t.next;
    if (t.action == SessionAction::stopAfterSetup) stopAfterSetup_ = true;
    return t;
}

bool AudioRecorder::stopRequested() const {
    std::lock_guard lock(stateMutex_);
    return stopAfterSetup_;
}

SessionState AudioRecorder::state() const {
    std::lock_guard lock(stateMutex_);
    return state_;
}

int64_t AudioRecorder::totalFrames() const {
    return samplePath_.totalFrames();
}

bool AudioRecorder::hasStream() const {
    std::lock_guard lock(controlMutex_);
    return stream_ != nullptr;
}

bool AudioRecorder::hasAudioFile() const {
    return samplePath_.holdsOutput();
}

bool AudioRecorder::hasPendingTimeout() const {
    std::lock_guard lock(controlMutex_);
    return timeoutWorkItem_ != nullptr && !timeoutWorkItem_->isCancelled();
}

int AudioRecorder::finishStatus() const {
    return samplePath_.failed() ? kStatusRecordingLost : kStatusStopped;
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

// Asks the capture for the audio it holds back and waits, at most flushWait,
// until the audio queue has handled it. The request goes out from a pool
// worker: it takes the capture's loop lock, which a batch stuck on a slow
// disk may hold, and neither a start nor a stop may wait on that for long.
void AudioRecorder::recordHeldBackAudio(const std::shared_ptr<CaptureStream>& stream,
                                        HeldBack upTo) {
    auto take = [upTo](CaptureStream& s) {
        if (upTo == HeldBack::wallTime) {
            s.catchUpWithWallTime();
        } else {
            s.flushBlocks();
        }
    };
    std::shared_ptr<SerialQueue> queue;
    {
        std::lock_guard lock(controlMutex_);
        queue = audioQueue_.lock();
    }
    if (queue && queue->isCurrent()) {
        take(*stream);  // the queue's own work waits behind this call
        return;
    }
    auto passed = std::make_shared<Semaphore>(0);
    services_.tasks.spawn([stream, queue, passed, take] {
        take(*stream);
        if (queue) {
            queue->async([passed] { passed->signal(); });
        } else {
            passed->signal();
        }
    });
    passed->waitFor(services_.flushWait);
}

void AudioRecorder::requestStop(bool synchronous) {
    const SessionTransition t = take(SessionEvent::stop);
    if (t.action != SessionAction::stopNow) return;  // later, or not at all
    runStop(synchronous ? StopKind::synchronous : StopKind::asynchronous);
    finishSession();
}

void AudioRecorder::runStop(StopKind kind) {
    if (kind == StopKind::synchronous) {
        stopRecording();
        return;
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    MainQueue& mainQueue = services_.mainQueue;
    stop([finished, &mainQueue] {
        finished->store(true, std::memory_order_release);
        mainQueue.wake();
    });
    mainQueue.runUntil([&] { return finished->load(std::memory_order_acquire); });
}

void AudioRecorder::finishSession() {
    const SessionTransition t = take(SessionEvent::stopFinished);
    if (t.action != SessionAction::finish) return;
    if (services_.onFinished) services_.onFinished(finishStatus());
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

void AudioRecorder::reportLost(double seconds, std::string_view source) const {
    if (!services_.events) return;
    // The microphone has a channel of its own only beside the output.
    const uint32_t channel = source == "microphone" && microphone_ == MicrophoneUse::ownChannel;
    services_.events->lost(samplePath_.gapStart(seconds, channel), seconds, source);
}

void AudioRecorder::captureDidStop(CaptureStream&, const Error& error) {
    if (take(SessionEvent::captureError).action == SessionAction::reportError) {
        transcript_.streamStoppedWithError(error.description);
    }
}

}  // namespace marrowfen
