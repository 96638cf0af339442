#include "capture/pulse/pulse_capture_stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <utility>

namespace marrowfen {

namespace {

double seconds(std::chrono::steady_clock::time_point at) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

}  // namespace

// The audio, on the loop thread: what the server sends, kept on wall time by
// the timeline, handed over to the output.

void PulseCaptureStream::onRead(pa_stream* stream, size_t, void* self) {
    auto* me = static_cast<PulseCaptureStream*>(self);
    const BlockAssembler::Emit emit = me->emitter();
    const size_t frameBytes = pa_frame_size(&me->format_);
    // Everything readable now has reached us by now: its last frame is the
    // one just captured (or earlier, by the server's last report), the
    // others the more before it the sooner they come.
    const size_t readable = pa_stream_readable_size(stream);
    me->readAt_ = std::chrono::steady_clock::now();
    me->framesAfter_ = readable != static_cast<size_t>(-1) ? readable / frameBytes : 0;
    me->readEnd_ = me->serverPosition_.readEnd(
        seconds(me->readAt_), me->streamFrames_ + static_cast<int64_t>(me->framesAfter_));
    if (me->exactTimes_ && me->host_.connection.holdsCapturedFrames()) me->askTiming(stream);
    // Read to the readable size, not to an empty peek: nothing arrives during
    // the callback, and each call into the library costs a system call.
    size_t left = readable != static_cast<size_t>(-1) ? readable : SIZE_MAX;
    while (left > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
        left -= std::min(left, bytes);
        const size_t chunkFrames = bytes / frameBytes;
        // What the server captured after a stop's catch-up is not wanted.
        const size_t kept =
            me->keptUpTo_
                ? static_cast<size_t>(std::clamp<int64_t>(*me->keptUpTo_ - me->streamFrames_, 0,
                                                          static_cast<int64_t>(chunkFrames)))
                : chunkFrames;
        me->streamFrames_ += static_cast<int64_t>(chunkFrames);
        // Once a stop is asked for, what is still in flight is not wanted.
        if (me->phase_ == Phase::running && kept > 0) {
            bytes = kept < chunkFrames ? kept * frameBytes : bytes;
            // A gap before the first audio of a new source goes before it.
            me->timeline_.arrived(std::chrono::steady_clock::now(), kept);
            me->takeSilenceAndLoss();
            me->framesAfter_ -= std::min(me->framesAfter_, chunkFrames);
            // One block per chunk, of the chunk's length: no whole-block
            // buffer to fill and zero for a chunk a fraction of its size.
            if (me->delivery_ == AudioDelivery::immediate && me->assembler_.pendingFrames() == 0) {
                me->assembler_.setNextBlockFrames(static_cast<uint32_t>(
                    std::min<size_t>(bytes / frameBytes, kMaxImmediateFrames)));
            }
            // A hole is a stretch the server has no data for: it becomes
            // silence, so the timeline keeps its length. So does what a
            // source the server moved us onto sends until we are back.
            if (data != nullptr && me->follower_.onFollowedSource()) {
                me->assembler_.append(data, bytes, emit);
            } else {
                me->assembler_.appendSilence(bytes, emit);
            }
        }
        pa_stream_drop(stream);
    }
    me->framesAfter_ = 0;
    if (me->delivery_ == AudioDelivery::immediate) me->assembler_.flushPartial(emit);
    // Caught up with the server: anything still missing was dropped.
    if (me->phase_ == Phase::running && !me->timeline_.sourceGone()) {
        me->timeline_.caughtUp(std::chrono::steady_clock::now());
        me->takeSilenceAndLoss();
    }
    me->handOverIfDue();
    me->readAt_ = {};
    if (me->readAwaited_) {
        me->readAwaited_ = false;
        pa_threaded_mainloop_signal(me->host_.connection.loop(), 0);
    }
}

void PulseCaptureStream::askTiming(pa_stream* stream) {
    if (timing_ || !serverPosition_.wantsReport(seconds(readAt_))) return;
    timing_ = PulseOperation(pa_stream_update_timing_info(stream, &onTiming, this));
}

void PulseCaptureStream::onTiming(pa_stream* stream, int success, void* self) {
    auto* me = static_cast<PulseCaptureStream*>(self);
    me->timing_.release();
    const pa_timing_info* info = success != 0 ? pa_stream_get_timing_info(stream) : nullptr;
    if (info == nullptr || info->write_index_corrupt != 0 || info->read_index_corrupt != 0) return;
    // The report's instant is on the wall clock: moved onto the steady one.
    const double wallNow =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double reported = static_cast<double>(info->timestamp.tv_sec) +
                            static_cast<double>(info->timestamp.tv_usec) * 1e-6;
    const auto frameBytes = static_cast<int64_t>(pa_frame_size(&me->format_));
    me->serverPosition_.report(seconds(std::chrono::steady_clock::now()) - (wallNow - reported),
                               info->write_index / frameBytes, info->read_index / frameBytes,
                               me->streamFrames_);
}

void PulseCaptureStream::catchUp() {
    if (phase_ != Phase::running && phase_ != Phase::recovering) return;
    awaitHeldBackFrames();
    timeline_.finish(std::chrono::steady_clock::now());
    takeSilenceAndLoss();
}

// pipewire-pulse sends a record stream whole fragments: what it captured
// since the last one is still on its side, up to a fragment of it, and a stop
// now would lose it. The next read brings it, within a fragment's time.
void PulseCaptureStream::awaitHeldBackFrames() {
    pa_threaded_mainloop* loop = host_.connection.loop();
    // The loop thread cannot wait for itself.
    if (phase_ != Phase::running || stream_ == nullptr || timeline_.sourceGone() ||
        !host_.connection.holdsCapturedFrames() || pa_threaded_mainloop_in_thread(loop) != 0) {
        return;
    }
    const uint32_t fragmentMs =
        delivery_ == AudioDelivery::batched ? kBatchedFragmentMs : kImmediateFragmentMs;
    // Up to now: what the last read ended with was captured at readEnd_.
    const double held = std::clamp(seconds(std::chrono::steady_clock::now()) - readEnd_, 0.0,
                                   static_cast<double>(fragmentMs) / 1000.0);
    keptUpTo_ = streamFrames_ + std::llround(held * format_.rate);
    readAwaited_ = true;
    readWait_.arm(pa_usec_t{fragmentMs + kReadWaitSlackMs} * PA_USEC_PER_MSEC);
    while (readAwaited_) pa_threaded_mainloop_wait(loop);
    readWait_.cancel();
    keptUpTo_.reset();
}

// ---- Keeping wall time -------------------------------------------------------

void PulseCaptureStream::sourceGone(CaptureTimeline::GapReport report) {
    timeline_.sourceGone(std::chrono::steady_clock::now(), report);
    wallTick_.arm(kWallTickUsec);
}

void PulseCaptureStream::sourceChanged() {
    timeline_.sourceChanged(std::chrono::steady_clock::now());
    if (!timeline_.sourceGone()) wallTick_.cancel();
}

void PulseCaptureStream::onSuspended(pa_stream* stream, void* self) {
    auto* me = static_cast<PulseCaptureStream*>(self);
    if (me->phase_ != Phase::running) return;
    // A suspended source sends nothing, not even holes: its time is silence.
    if (pa_stream_is_suspended(stream) == 1) {
        me->sourceGone(CaptureTimeline::GapReport::report);
    } else {
        me->sourceChanged();
    }
}

void PulseCaptureStream::onWallTick() {
    if (phase_ != Phase::running && phase_ != Phase::recovering) return;
    if (!timeline_.sourceGone()) return;
    timeline_.tick(std::chrono::steady_clock::now());
    takeSilenceAndLoss();
    wallTick_.arm(kWallTickUsec);
}

// Silence goes through the output queue's own thread a piece at a time: never
// one large allocation, and never written under the loop lock a stop needs.
void PulseCaptureStream::takeSilenceAndLoss() {
    const BlockAssembler::Emit emit = emitter();
    const auto piece = static_cast<uint64_t>(kSilencePieceSeconds * format_.rate);
    while (const uint64_t frames = timeline_.takeSilence(piece)) {
        assembler_.appendSilence(frames * pa_frame_size(&format_), emit);
        if (delivery_ == AudioDelivery::immediate) assembler_.flushPartial(emit);
        handOver(BlockHandOff::Mode::queued);
    }
    // The delegate is told after the silence, which goes with it.
    if (const auto lost = timeline_.takeLoss()) {
        notifyDelegate([lost = *lost](CaptureEvents& delegate, CaptureStream& stream) {
            delegate.captureDidLoseAudio(stream, lost);
        });
    }
}

// ---- Following the default, handing over -------------------------------------

pa_stream* PulseCaptureStream::runningStream() {
    return phase_ == Phase::running ? stream_ : nullptr;
}

void PulseCaptureStream::movedTo(const std::string& description) {
    notifyDelegate([description](CaptureEvents& delegate, CaptureStream& stream) {
        delegate.captureDidMove(stream, description);
    });
}

void PulseCaptureStream::noDeviceLeft() {
    beginRecovery(Recovery::deviceGone,
                  pulseError(PA_ERR_NOENTITY, "The sound server ended the capture"));
}

void PulseCaptureStream::sourceTaken() {
    beginRecovery(Recovery::deviceGone,
                  pulseError(PA_ERR_NOENTITY, "The sound server moved the capture away"));
}

void PulseCaptureStream::deliver(BlockAssembler::Block&& block) {
    // While reading, the frames that follow this block arrived with it; at
    // any other time (silence up to now, a flush) it ends now.
    const double end = readAt_ != std::chrono::steady_clock::time_point{}
                           ? readEnd_
                           : seconds(std::chrono::steady_clock::now());
    const double after =
        static_cast<double>(framesAfter_ + assembler_.framesAfterEmitted()) / format_.rate;
    handOff_.add(std::move(block), end - after);
}

}  // namespace marrowfen
