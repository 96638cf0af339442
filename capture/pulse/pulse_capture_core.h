#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "capture/capture_stream.h"
#include "capture/pulse/block_assembler.h"
#include "capture/pulse/block_hand_off.h"
#include "capture/pulse/pulse_connection.h"
#include "capture/source.h"
#include "dispatch/serial_queue.h"

namespace marrowfen {

// The float32 sample spec a capture asks the server for; out-of-range
// values become 0, which pa_sample_spec_valid refuses at start.
pa_sample_spec formatFor(const CaptureFormat& configuration);

// What a capture borrows from the service that made it. The service must
// outlive its captures: it waits a moment for one still handing over a
// block, and aborts if one stays.
struct PulseStreamHost {
    PulseConnection& connection;
    // Where answers and delegate calls run. Shared, because an answer that
    // waits behind the blocks on an output queue may run after both service
    // and capture are gone.
    std::shared_ptr<SerialQueue> answers;
    std::atomic<int>& liveStreams;
    // What the server is asked to keep for a stream that lags.
    double bufferSeconds = 60;
    // The default sink's index when the sinks were listed (UINT32_MAX: none).
    uint32_t listedDefault = UINT32_MAX;
};

// What every capture from the server shares, whatever it records: the host
// it borrows, the connection it waits for, the blocks' way to the receiver
// (assembled, batched as the delivery asks, handed over), the answers to a
// start and a stop, and the delegate's calls, which come after every block
// handed over before them.
//
// Threads: libpulse calls in on the loop thread with the loop lock held; the
// public calls take the same lock. Every mutable field is guarded by it.
// Blocks go to the output's queue, run in place on the loop thread when that
// queue is idle; answers and the delegate go to the host's answers queue and
// never run under the lock.
class PulseCaptureCore : public CaptureStream,
                         public std::enable_shared_from_this<PulseCaptureCore> {
  public:
    static constexpr uint32_t kFramesPerBlock = 1024;
    // About 85 ms at 48 kHz: ten hand-offs a second instead of forty-seven.
    static constexpr size_t kBlocksPerBatch = 4;
    static constexpr uint32_t kMaxImmediateFrames = 8192;

    // A start or stop still pending is answered.
    ~PulseCaptureCore() override;

    std::optional<Error> deliverTo(std::weak_ptr<BlockReceiver> output,
                                   std::shared_ptr<SerialQueue> queue) final;
    void flushBlocks() final;
    void catchUpWithWallTime() final;

  protected:
    PulseCaptureCore(PulseStreamHost host, const CaptureFormat& format,
                     std::weak_ptr<CaptureEvents> delegate);

    static Error stateError(const char* text);

    // The first steps of a start, under the loop lock: false when the start
    // was answered already (it is running, or its format is refused).
    bool acceptStart(bool mayStart, CompletionHandler& done);
    void answerStart(const std::optional<Error>& error);
    // Every stop waiting, after the blocks handed over so far.
    void answerStops();

    // Asks for the server; onConnection gets the answer, unless
    // cancelConnection comes first.
    void askForConnection();
    void cancelConnection();
    bool connecting() const { return connectionTicket_ != 0; }
    virtual void onConnection(pa_context* context, std::optional<Error> error) = 0;

    // Before the blocks held are handed over at a stop: the silence that
    // brings the recording up to now.
    virtual void catchUp() {}
    // A block the assembler completed, for the next hand-over.
    virtual void deliver(BlockAssembler::Block&& block) { handOff_.add(std::move(block)); }
    BlockAssembler::Emit emitter() {
        return [this](BlockAssembler::Block&& block) { deliver(std::move(block)); };
    }
    // Whatever the format says a block is: a batch of them, or one.
    void handOverIfDue();
    void handOver(BlockHandOff::Mode mode = BlockHandOff::Mode::inPlaceAllowed);
    void answerAfterBlocks(std::function<void()> answer);
    void notifyDelegate(std::function<void(CaptureEvents&, CaptureStream&)> call);

    PulseStreamHost host_;
    const pa_sample_spec format_;
    const AudioDelivery delivery_;
    const std::weak_ptr<CaptureEvents> delegate_;

    // Guarded by the loop lock.
    CompletionHandler startDone_;
    std::vector<CompletionHandler> stopDone_;
    BlockAssembler assembler_;
    BlockHandOff handOff_;

  private:
    uint64_t connectionTicket_ = 0;
};

}  // namespace marrowfen
