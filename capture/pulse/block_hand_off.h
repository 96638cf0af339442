#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "capture/capture_stream.h"
#include "capture/pulse/block_assembler.h"
#include "dispatch/serial_queue.h"

namespace marrowfen {

// Hands a stream's blocks to its output, and its answers to whoever waits,
// in that order: an answer given after blocks comes after them.
//
// One task on the output queue per batch, run in place on the loop thread
// when the queue is idle (as it is unless the output lags): no other thread
// wakes for it. Run in place, it borrows the stream, alive under the loop
// lock, rather than taking a reference whose release could destroy the
// stream inside the server's callback; an output whose last owner let go
// meanwhile is released on the queue's thread.
//
// Threads: every call needs the loop lock, which guards every field.
class BlockHandOff {
  public:
    enum class Mode {
        inPlaceAllowed,
        // Through the queue's own thread: for silence, which must never be
        // written under the loop lock a stop needs.
        queued,
    };

    // A batch handled in place that takes longer than this sends the next
    // ones through the output queue's thread for a while.
    static constexpr std::chrono::milliseconds kInPlaceBudget{10};
    static constexpr std::chrono::milliseconds kQueuedSpell{1000};

    // spares, when given, takes back the blocks of a batch handed over in
    // place once the output is done with them; it lives under the same lock.
    BlockHandOff(std::shared_ptr<SerialQueue> answers, double rate,
                 BlockAssembler* spares = nullptr);

    // What was captured for the old output goes to it first.
    void setOutput(CaptureStream& stream, std::weak_ptr<CaptureStream> weak,
                   std::weak_ptr<BlockReceiver> output, std::shared_ptr<SerialQueue> queue);
    // Keeps a block for the next hand-over; without an output it is dropped.
    // capturedAt: when its last frame reached us (AudioBlock::capturedAt).
    void add(BlockAssembler::Block&& block, double capturedAt = 0);
    size_t pending() const { return pending_.size(); }
    void clear() { pending_.clear(); }
    void handOver(CaptureStream& stream, std::weak_ptr<CaptureStream> weak,
                  Mode mode = Mode::inPlaceAllowed);
    // After every block handed over so far, on the answers queue.
    void answerAfterBlocks(CaptureStream& stream, std::weak_ptr<CaptureStream> weak,
                           std::function<void()> answer);
    // On the answers queue, now.
    void answer(std::function<void()> answer);
    // For teardown: the output queue goes on the answers thread (this may be
    // its own thread), then our share of the answers queue goes.
    void release();

  private:
    std::shared_ptr<SerialQueue> answers_;
    const double rate_;
    BlockAssembler* const spares_;
    std::weak_ptr<BlockReceiver> output_;
    std::shared_ptr<SerialQueue> outputQueue_;
    std::vector<AudioBlock> pending_;
    std::chrono::steady_clock::time_point inPlaceFrom_{};
};

}  // namespace marrowfen
