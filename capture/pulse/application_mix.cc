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
    handOverIfDue();
    mixTick_.arm(kMixTickUsec);
}

void ApplicationCapture::mixUpTo(std::chrono::steady_clock::time_point now) {
    const BlockAssembler::Emit emit = emitter();
    const double elapsed = std::chrono::duration<double>(now - began_).count();
    const auto target = static_cast<uint64_t>(std::max(0.0, elapsed) * format_.rate);
    const size_t frameBytes = pa_frame_size(&format_);
    while (framesMixed_ < target) {
        // A second at most at a time: a late tick never makes one large buffer.
        const auto frames =
            static_cast<size_t>(std::min<uint64_t>(target - framesMixed_, format_.rate));
        mixer_.mix(frames, mixed_);
        if (delivery_ == AudioDelivery::immediate && assembler_.pendingFrames() == 0) {
            assembler_.setNextBlockFrames(
                static_cast<uint32_t>(std::min<size_t>(frames, kMaxImmediateFrames)));
        }
        assembler_.append(mixed_.data(), frames * frameBytes, emit);
        if (delivery_ == AudioDelivery::immediate) assembler_.flushPartial(emit);
        framesMixed_ += frames;
    }
}

void ApplicationCapture::catchUp() {
    if (phase_ == Phase::running) mixUpTo(std::chrono::steady_clock::now());
}

}  // namespace marrowfen
