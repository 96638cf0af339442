#include <algorithm>
#include <chrono>
#include <new>

#include "dispatch/semaphore.h"
#include "session/audio_recorder.h"

namespace marrowfen {

namespace {
// What a later stop allows the first one's finalisation besides its waits.
constexpr auto kFinaliseWait = std::chrono::seconds(30);
}  // namespace

// The stop, from the request to the session's end, in the order it runs.
// Every wait is named with its bound:
//  1. requestStop: the first request takes the session to stopping; later
//     ones do nothing.
//  2. runStop: synchronous, on the caller's thread; asynchronous, on a pool
//     worker, while the main thread serves its queue until the worker is done.
//  3. beginStop: a stop called during another waits for that one to end, at
//     most the first one's waits and kFinaliseWait (30 s) besides;
//  4. finishStop: the time limit is cancelled, then
//  5. recordHeldBackAudio: the audio each capture holds back, up to wall
//     time; at most flushWait (250 ms) per capture;
//  6. the gate closes; stopCapturesBounded: every capture is asked to stop at
//     once, and the answers are awaited at most stopWait (2 s) in all;
//  7. finishOutput: the sink is finished: disk work on a regular file, or
//     the stream's settle, at most 250 ms; the totals are written;
//  8. finishSession: the driver is told how the run ends.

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
// the process. The first stop's own waits are bounded, but its finalisation is
// disk work: past the bound a later caller goes on as if the stop had ended,
// so that a disk that stopped answering cannot keep the process from ending.
bool AudioRecorder::beginStop() {
    std::unique_lock lock(stopMutex_);
    if (stopPhase_ == StopPhase::none) {
        stopPhase_ = StopPhase::inProgress;
        return true;
    }
    const auto bound = 2 * services_.flushWait + services_.stopWait + kFinaliseWait;
    stopDone_.wait_for(lock, bound, [this] { return stopPhase_ == StopPhase::done; });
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

// Out of memory part-way (an address-space limit), the float file stays as
// far as it was written and the run ends with the failure status, its last
// line said: never an exception that ends the process. finish waits on
// nothing outside the process: a file sink writes and rewrites a regular
// file it made itself, and the stream sink gives its reader at most
// PcmStreamSink::kSettleLimit, so the wait here is left unbounded.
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

void AudioRecorder::finishSession() {
    const SessionTransition t = take(SessionEvent::stopFinished);
    if (t.action != SessionAction::finish) return;
    if (services_.onFinished) services_.onFinished(finishStatus());
}

}  // namespace marrowfen
