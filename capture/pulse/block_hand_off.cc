#include "capture/pulse/block_hand_off.h"

#include <utility>

namespace marrowfen {

BlockHandOff::BlockHandOff(std::shared_ptr<SerialQueue> answers, double rate,
                           BlockAssembler* spares)
    : answers_(std::move(answers)), rate_(rate), spares_(spares) {}

void BlockHandOff::setOutput(CaptureStream& stream, std::weak_ptr<CaptureStream> weak,
                             std::weak_ptr<BlockReceiver> output,
                             std::shared_ptr<SerialQueue> queue) {
    handOver(stream, std::move(weak));
    output_ = std::move(output);
    // The empty task carries the old queue away, so if this was its last reference it is destroyed
    // on the answers queue and not here under the loop lock.
    if (outputQueue_) answer([old = std::move(outputQueue_)] {});
    outputQueue_ = std::move(queue);
}

void BlockHandOff::add(BlockAssembler::Block&& block, double capturedAt) {
    // Empty means a block without channels, not one without frames.
    if (!outputQueue_ || block.empty()) return;
    // The assembler's arrays become the block's: no copy.
    pending_.push_back(AudioBlock::fromChannels(rate_, std::move(block)));
    pending_.back().capturedAt = capturedAt;
}

void BlockHandOff::handOver(CaptureStream& stream, std::weak_ptr<CaptureStream> weak, Mode mode) {
    if (pending_.empty()) return;
    auto blocks = std::move(pending_);
    pending_.clear();
    if (!outputQueue_) return;
    std::weak_ptr<SerialQueue> queue = outputQueue_;
    const auto began = std::chrono::steady_clock::now();
    // A slow output (a stalled disk) must not hold the loop, and the lock
    // every stop needs, for long: it gets the queue's own thread for a while.
    const bool mayRunHere = mode == Mode::inPlaceAllowed && began >= inPlaceFrom_;
    // The queue outlives whatever it runs, and in place its owner holds it.
    auto task = [borrowed = &stream, runner = outputQueue_.get(), weak = std::move(weak),
                 output = output_, queue, spares = spares_, blocks = std::move(blocks)]() mutable {
        // In place is wherever the queue's own thread is not: a hand-over
        // from that thread itself (a flush while it works) waits its turn.
        const bool inPlace = !runner->onOwnThread();
        std::shared_ptr<CaptureStream> self = inPlace ? nullptr : weak.lock();
        CaptureStream* owner = inPlace ? borrowed : self.get();
        auto receiver = output.lock();
        if (owner != nullptr && receiver) {
            for (const auto& block : blocks) receiver->captureDidDeliver(*owner, block);
            receiver->captureDidEndBatch(*owner);
        }
        if (inPlace && receiver.use_count() == 1) {
            if (auto q = queue.lock()) q->async([receiver = std::move(receiver)] {});
        }
        // Only here is the loop lock, which guards the assembler, held.
        if (inPlace && spares != nullptr) {
            for (auto& block : blocks) spares->recycle(std::move(block.channels));
        }
    };
    if (mayRunHere) {
        outputQueue_->runOrAsync(std::move(task));
    } else {
        outputQueue_->async(std::move(task));
    }
    const auto now = std::chrono::steady_clock::now();
    if (mayRunHere && now - began > kInPlaceBudget) inPlaceFrom_ = now + kQueuedSpell;
}

void BlockHandOff::answerAfterBlocks(CaptureStream& stream, std::weak_ptr<CaptureStream> weak,
                                     std::function<void()> fn) {
    handOver(stream, std::move(weak));
    if (!outputQueue_) {
        answer(std::move(fn));
        return;
    }
    // Through the output queue first, so no block is handed over after the answer.
    outputQueue_->async(
        [answers = answers_, fn = std::move(fn)]() mutable { answers->async(std::move(fn)); });
}

void BlockHandOff::answer(std::function<void()> fn) {
    answers_->async(std::move(fn));
}

void BlockHandOff::release() {
    // Must precede the reset, since answer() needs answers_; nothing may be answered afterwards.
    if (outputQueue_) answer([queue = std::move(outputQueue_)] {});
    answers_.reset();
}

}  // namespace marrowfen
