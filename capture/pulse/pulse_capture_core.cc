/*
 * Takes a capture from a caller's request to the answer that ends it. A start passes acceptStart,
 * which keeps its handler, then askForConnection, which leads to onConnection in the subclass.
 * Blocks the assembler completes collect in the hand-off until enough are pending or a flush asks
 * for them. Answers to stops and calls to the delegate pass through the same hand-off, which is
 * what keeps them in order with the audio. The destructor takes back a pending connection and
 * answers the handlers still held before it lets go of the service.
 */
#include "capture/pulse/pulse_capture_core.h"

#include <algorithm>
#include <string>
#include <utility>

namespace marrowfen {

pa_sample_spec formatFor(const CaptureFormat& configuration) {
    pa_sample_spec format{};
    format.format = PA_SAMPLE_FLOAT32NE;
    format.rate =
        configuration.sampleRate > 0 ? static_cast<uint32_t>(configuration.sampleRate) : 0;
    // The range is checked before the cast: 258 channels would wrap to 2 in a uint8_t and be
    // recorded as stereo instead of refused.
    format.channels = configuration.channelCount > 0 &&
                              configuration.channelCount <= static_cast<int32_t>(PA_CHANNELS_MAX)
                          ? static_cast<uint8_t>(configuration.channelCount)
                          : 0;
    return format;
}

// The assembler gets at least one channel even for a format that will be refused, since the
// refusal comes only at start. assembler_ must be declared before handOff_, which takes its
// address.
PulseCaptureCore::PulseCaptureCore(PulseStreamHost host, const CaptureFormat& format,
                                   std::weak_ptr<CaptureEvents> delegate)
    : host_(std::move(host)),
      format_(formatFor(format)),
      delivery_(format.delivery),
      delegate_(std::move(delegate)),
      assembler_(std::max<uint32_t>(1, format_.channels),
                 delivery_ == AudioDelivery::batched ? kFramesPerBlock : kMaxImmediateFrames),
      handOff_(host_.answers, static_cast<double>(format_.rate), &assembler_) {
    host_.liveStreams.fetch_add(1, std::memory_order_relaxed);
}

PulseCaptureCore::~PulseCaptureCore() {
    {
        // The lock must end with this block: it needs the service's loop, which may be gone once
        // the count below drops.
        LoopLock lock(host_.connection.loop());
        cancelConnection();
        if (startDone_) {
            handOff_.answer([done = std::move(startDone_)] {
                done(stateError("The capture stream was released before it started."));
            });
        }
        // Blocks still queued find this capture gone and are skipped, so the
        // answers need not wait for them.
        for (auto& done : stopDone_) {
            handOff_.answer([done = std::move(done)] { done(std::nullopt); });
        }
        stopDone_.clear();
        // The output queue is released on the answers thread: this may be its own.
        handOff_.release();
    }
    // Our share of the answers queue goes while the service still holds its
    // own: dropped last on the answers thread, it would join itself.
    host_.answers.reset();
    // Last: from here on the service may be gone.
    host_.liveStreams.fetch_sub(1, std::memory_order_release);
}

Error PulseCaptureCore::stateError(const char* text) {
    return Error{kPulseErrorDomain, PA_ERR_BADSTATE, text};
}

std::optional<Error> PulseCaptureCore::deliverTo(std::weak_ptr<BlockReceiver> output,
                                                 std::shared_ptr<SerialQueue> queue) {
    if (!queue) {
        return Error{kPulseErrorDomain, PA_ERR_INVALID,
                     "An audio output needs a queue to receive its blocks on."};
    }
    LoopLock lock(host_.connection.loop());
    handOff_.setOutput(*this, weak_from_this(), std::move(output), std::move(queue));
    return std::nullopt;
}

// The handler is stored before the format is checked, so a refusal can go through answerStart. A
// start refused because one is running leaves the assembler and the pending blocks alone.
bool PulseCaptureCore::acceptStart(bool mayStart, CompletionHandler& done) {
    if (!mayStart) {
        handOff_.answer(
            [done = std::move(done)] { done(stateError("The capture is already running.")); });
        return false;
    }
    startDone_ = std::move(done);
    assembler_.reset();
    handOff_.clear();
    if (pa_sample_spec_valid(&format_)) return true;
    answerStart(Error{kPulseErrorDomain, PA_ERR_INVALID,
                      "Cannot capture " + std::to_string(format_.channels) + " channels at " +
                          std::to_string(format_.rate) + " Hz."});
    return false;
}

// Moving the handler out means a start is answered once; a later call finds it empty and returns.
void PulseCaptureCore::answerStart(const std::optional<Error>& error) {
    if (!startDone_) return;
    handOff_.answer([done = std::move(startDone_), error] { done(error); });
    startDone_ = nullptr;
}

void PulseCaptureCore::answerStops() {
    answerAfterBlocks([waiting = std::move(stopDone_)] {
        for (const auto& done : waiting) done(std::nullopt);
    });
    stopDone_.clear();
}

void PulseCaptureCore::askForConnection() {
    // A server that cannot be reached answers at once, before the ticket is
    // returned: that ticket is then spent, not waited for.
    auto answered = std::make_shared<bool>(false);
    const uint64_t ticket = host_.connection.whenReady(
        [this, answered](pa_context* context, std::optional<Error> error) {
            *answered = true;
            connectionTicket_ = 0;
            onConnection(context, std::move(error));
        });
    if (!*answered) connectionTicket_ = ticket;
}

void PulseCaptureCore::cancelConnection() {
    if (connectionTicket_ == 0) return;
    host_.connection.cancel(connectionTicket_);
    connectionTicket_ = 0;
}

void PulseCaptureCore::flushBlocks() {
    LoopLock lock(host_.connection.loop());
    assembler_.flushPartial(emitter());
    handOver();
}

// Silence is added before the partial block is flushed, so it is part of what gets handed over
// here.
void PulseCaptureCore::catchUpWithWallTime() {
    LoopLock lock(host_.connection.loop());
    catchUp();
    assembler_.flushPartial(emitter());
    handOver(BlockHandOff::Mode::queued);
}

void PulseCaptureCore::handOverIfDue() {
    // Batched delivery waits for 4 blocks of 1024 frames, 4096 in all; with 3 pending nothing is
    // sent until another block or a flush comes. Immediate delivery sends from the first.
    const size_t due = delivery_ == AudioDelivery::batched ? kBlocksPerBatch : 1;
    if (handOff_.pending() >= due) handOver();
}

void PulseCaptureCore::handOver(BlockHandOff::Mode mode) {
    handOff_.handOver(*this, weak_from_this(), mode);
}

void PulseCaptureCore::answerAfterBlocks(std::function<void()> answer) {
    handOff_.answerAfterBlocks(*this, weak_from_this(), std::move(answer));
}

// Both ends are held weakly, so a queued call keeps neither alive and is dropped if the capture or
// the delegate has gone by the time it runs.
void PulseCaptureCore::notifyDelegate(std::function<void(CaptureEvents&, CaptureStream&)> call) {
    answerAfterBlocks([weak = weak_from_this(), delegate = delegate_, call = std::move(call)] {
        auto owner = weak.lock();
        auto receiver = delegate.lock();
        if (owner && receiver) call(*receiver, *owner);
    });
}

}  // namespace marrowfen
