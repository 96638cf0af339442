#include <chrono>
#include <new>

#include "dispatch/semaphore.h"
#include "session/audio_recorder.h"

namespace marrowfen {

void AudioRecorder::stopRecording() {
    take(SessionEvent::stop);
    if (!beginStop()) return;
    finishStop(StopKind::synchronous);
}

void AudioRecorder::stop(std::function<void()> done) {
    take(SessionEvent::stop);
    auto self = shared_from_this();
    services_.tasks.spawn([self, done = std::move(done)] {
        if (self->beginStop()) self->finishStop(StopKind::asynchronous);
        done();
    });
}

// The first caller goes on to stop; any later one waits here until that stop
// has finished, so the output is finalised once and every caller may then end
// the process.
bool AudioRecorder::beginStop() {
    std::unique_lock lock(stopMutex_);
    if (stopPhase_ == StopPhase::none) {
        stopPhase_ = StopPhase::inProgress;
        return true;
    }
    stopDone_.wait(lock, [this] { return stopPhase_ == StopPhase::done; });
    return false;
}

void AudioRecorder::finishStop(StopKind kind) {
    transcript_.stopping(kind == StopKind::synchronous);

    {
        std::lock_guard lock(controlMutex_);
        if (timeoutWorkItem_) timeoutWorkItem_->cancel();
        timeoutWorkItem_.reset();
    }
    std::vector<std::shared_ptr<CaptureStream>> streams = runningCaptures();
    if (isRecording_.load(std::memory_order_acquire)) {
        for (const auto& stream : streams) recordHeldBackAudio(stream, HeldBack::wallTime);
    }
    isRecording_.store(false, std::memory_order_release);

    if (!streams.empty()) {
        stopCapturesBounded(streams);
        {
            std::lock_guard lock(controlMutex_);
            stream_.reset();
            microphoneStream_.reset();
        }
        streams.clear();
        if (kind == StopKind::synchronous) transcript_.streamReleased();
    }

    // Under the sink lock no block is half-way through a write, and any block
    // still to come sees the gate closed and no sink.
    std::unique_ptr<Sink> sink = samplePath_.take();
    int64_t frames = 0;
    bool failed = false;
    if (sink) {
        failed = finishOutput(*sink);
        frames = sink->totalFrames();
    }
    samplePath_.settle(frames, failed);

    if (const auto reduction = samplePath_.echoReduction()) {
        transcript_.echoReduction(reduction->measured, reduction->decibels);
    }
    transcript_.recordingStopped(frames);
    if (services_.events) {
        services_.events->stopped(
            frames, streamPCMMode() ? std::nullopt : std::optional<std::string>(outURL_));
    }

    {
        std::lock_guard lock(stopMutex_);
        stopPhase_ = StopPhase::done;
    }
    stopDone_.notify_all();
}

// Out of memory part-way (an address-space limit), the float file stays as
// far as it was written and the run ends with the failure status, its last
// line said: never an exception that ends the process.
bool AudioRecorder::finishOutput(Sink& sink) {
    try {
        sink.finish();
        return sink.failed();
    } catch (const std::bad_alloc&) {
        try {
            transcript_.int16ConversionError("out of memory; the file is left as 32-bit float");
        } catch (const std::bad_alloc&) {
        }
        return true;
    }
}

// Asks the service to stop and waits for its answer, but never longer than
// stopWait: a service that never answers must not keep the recording from
// being finalised. The request goes out from a pool worker of its own, even
// when the stop already runs on one: asking may wait on the capture's own
// lock (a batch stuck on a slow disk holds it), and so the wait here is the
// only one. A late answer only signals a semaphore the request keeps alive.
void AudioRecorder::stopCapturesBounded(
    const std::vector<std::shared_ptr<CaptureStream>>& streams) {
    // One request per stream, all under way at once, so that the bound holds
    // for all of them together.
    std::vector<std::shared_ptr<Semaphore>> stopped;
    for (const auto& stream : streams) {
        auto done = stopped.emplace_back(std::make_shared<Semaphore>(0));
        services_.tasks.spawn([stream, done] {
            stream->stopCapture([done](std::optional<Error>) { done->signal(); });
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + services_.stopWait;
    for (const auto& done : stopped) {
        const auto left = deadline - std::chrono::steady_clock::now();
        done->waitFor(std::max(left, std::chrono::steady_clock::duration::zero()));
    }
}

}  // namespace marrowfen
