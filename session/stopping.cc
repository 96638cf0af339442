#include "platform/dispatch/semaphore.h"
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

    std::shared_ptr<CaptureStream> stream;
    {
        std::lock_guard lock(controlMutex_);
        if (timeoutWorkItem_) timeoutWorkItem_->cancel();
        timeoutWorkItem_.reset();
        stream = stream_;
    }
    if (stream && isRecording_.load(std::memory_order_acquire))
        recordHeldBackAudio(stream, HeldBack::wallTime);
    isRecording_.store(false, std::memory_order_release);

    if (stream) {
        stopCaptureBounded(stream);
        {
            std::lock_guard lock(controlMutex_);
            stream_.reset();
        }
        stream.reset();
        if (kind == StopKind::synchronous) transcript_.streamReleased();
    }

    // Under the sink lock no block is half-way through a write, and any block
    // still to come sees the gate closed and no sink.
    std::unique_ptr<Sink> sink = samplePath_.take();
    int64_t frames = 0;
    bool failed = false;
    if (sink) {
        sink->finish();
        frames = sink->totalFrames();
        failed = sink->failed();
    }
    samplePath_.settle(frames, failed);

    transcript_.recordingStopped(frames);

    {
        std::lock_guard lock(stopMutex_);
        stopPhase_ = StopPhase::done;
    }
    stopDone_.notify_all();
}

// Asks the service to stop and waits for its answer, but never longer than
// stopWait: a service that never answers must not keep the recording from
// being finalised. The request goes out from a pool worker of its own, even
// when the stop already runs on one: asking may wait on the capture's own
// lock (a batch stuck on a slow disk holds it), and so the wait here is the
// only one. A late answer only signals a semaphore the request keeps alive.
void AudioRecorder::stopCaptureBounded(const std::shared_ptr<CaptureStream>& stream) {
    auto stopped = std::make_shared<Semaphore>(0);
    services_.tasks.spawn([stream, stopped] {
        stream->stopCapture([stopped](std::optional<CaptureError>) { stopped->signal(); });
    });
    stopped->waitFor(services_.stopWait);
}

}  // namespace marrowfen
