/*
 * Turns the separate input streams into one recording paced by the clock. onInputRead pushes
 * arriving audio into the mixer, while the timer's onMixTick takes out as many frames as time has
 * passed, cuts them into blocks through the assembler and hands those over. Delegate notices go
 * through the same hand-off, which keeps them behind earlier blocks.
 */
#include <algorithm>
#include <chrono>
#include <utility>

#include "capture/pulse/application_capture.h"

namespace marrowfen {

// The audio of an application capture, on the loop thread: what each
// stream sends goes to its buffer in the mixer; the clock takes the mix.

void ApplicationCapture::onInputRead(pa_stream* stream, size_t, void* userdata) {
    auto* input = static_cast<Input*>(userdata);
    ApplicationCapture* me = input->owner;
    const size_t frameBytes = pa_frame_size(&me->format_);
    for (;;) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
        // Before running, audio is read and thrown away, so the mix holds nothing older than
        // began_.
        if (me->phase_ == Phase::running) {
            // A hole is a stretch the server has no data for: silence.
            me->mixer_.push(input->index, static_cast<const float*>(data), bytes / frameBytes);
        }
        // Peek returns the same fragment until it is dropped, holes included, and the data pointer
        // is no longer valid afterwards.
        pa_stream_drop(stream);
    }
}

void ApplicationCapture::onMixTick() {
    if (phase_ != Phase::running) return;
    if (nothingPlayingToTell_) tellWhatIsNotPlaying();
    const auto now = std::chrono::steady_clock::now();
    watchServer(now);
    mixUpTo(now);
    const size_t due = delivery_ == AudioDelivery::batched ? kBlocksPerBatch : 1;
    if (handOff_.pending() >= due) handOver();
    mixTick_.arm(kMixTickUsec);
}

// The target is counted from began_, not from the last tick, so rounding does not add up. At 48000
// Hz, 2.5 seconds behind means 120000 frames, mixed as 48000, 48000 and 24000.
void ApplicationCapture::mixUpTo(std::chrono::steady_clock::time_point now) {
    const BlockAssembler::Emit emit = [this](BlockAssembler::Block&& block) {
        deliver(std::move(block));
    };
    const double elapsed = std::chrono::duration<double>(now - began_).count();
    const auto target = static_cast<uint64_t>(std::max(0.0, elapsed) * format_.rate);
    const size_t frameBytes = pa_frame_size(&format_);
    while (framesMixed_ < target) {
        // A second at most at a time: a late tick never makes one large buffer.
        const auto frames =
            static_cast<size_t>(std::min<uint64_t>(target - framesMixed_, format_.rate));
        mixer_.mix(frames, mixed_);
        // Sizes the block to the slice: 960 frames make one block of 960, while 12000 make one of
        // 8192 and a flushed one of 3808.
        if (delivery_ == AudioDelivery::immediate && assembler_.pendingFrames() == 0) {
            assembler_.setNextBlockFrames(
                static_cast<uint32_t>(std::min<size_t>(frames, kMaxImmediateFrames)));
        }
        assembler_.append(mixed_.data(), frames * frameBytes, emit);
        if (delivery_ == AudioDelivery::immediate) assembler_.flushPartial(emit);
        framesMixed_ += frames;
    }
}

void ApplicationCapture::flushBlocks() {
    LoopLock lock(host_.connection.loop());
    assembler_.flushPartial([this](BlockAssembler::Block&& block) { deliver(std::move(block)); });
    handOver();
}

void ApplicationCapture::catchUpWithWallTime() {
    LoopLock lock(host_.connection.loop());
    if (phase_ == Phase::running) mixUpTo(std::chrono::steady_clock::now());
    assembler_.flushPartial([this](BlockAssembler::Block&& block) { deliver(std::move(block)); });
    handOver(BlockHandOff::Mode::queued);
}

void ApplicationCapture::deliver(BlockAssembler::Block&& block) {
    handOff_.add(std::move(block));
}

void ApplicationCapture::handOver(BlockHandOff::Mode mode) {
    handOff_.handOver(*this, weak_from_this(), mode);
}

// Both weak pointers are locked only when the notice runs; if either object is gone, it is
// dropped.
void ApplicationCapture::notifyDelegate(std::function<void(CaptureEvents*, CaptureStream&)> call) {
    handOff_.answerAfterBlocks(
        *this, weak_from_this(),
        [weak = weak_from_this(), delegate = delegate_, call = std::move(call)] {
            auto owner = weak.lock();
            auto receiver = delegate.lock();
            if (owner && receiver) call(receiver.get(), *owner);
        });
}

}  // namespace marrowfen
