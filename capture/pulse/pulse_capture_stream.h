#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_stream.h"
#include "capture/capture_timeline.h"
#include "capture/pulse/default_follower.h"
#include "capture/pulse/loop_timer.h"
#include "capture/pulse/pulse_capture_core.h"
#include "capture/pulse/pulse_operation.h"
#include "capture/pulse/server_position.h"
#include "capture/source.h"

namespace marrowfen {

// Records one sink's monitor source and goes on recording what the user
// hears. Blocks come as the format's delivery asks: batched, whole
// blocks of kFramesPerBlock frames, kBlocksPerBatch or more at a time, from
// large server fragments; immediate, each chunk the server sends as soon as
// it comes (split at kMaxImmediateFrames), from fragments of a live size.
// Either way the stream:
//  - when the server's default sink changes, the stream moves to the new
//    default's monitor (the server keeps its timeline: nothing is lost or
//    repeated);
//  - when the recorded sink goes away, it moves to the default sink, or, with
//    no sink left, stops with an error;
//  - when the server goes away, it reports the error, then tries to connect
//    again (backing off to once a second) and records the new server's
//    default sink; the outage becomes silence of its length.
// Each of these tells the delegate. A stop ends any of them.
//
// Threads: libpulse calls in on the loop thread with the loop lock held; the
// public calls take the same lock. Every mutable field below is guarded by the
// loop lock. Blocks go to the output's queue, run in place on the loop thread
// (under the lock) when that queue is idle; answers and the delegate go to
// the host's answers queue and never run under the lock. A stop's answer and
// the delegate's call pass through the output's queue first, so they come
// after every block already handed over.
//
// The recording keeps wall time (CaptureTimeline): audio the server drops for
// a client that lagged longer than its buffer, the gap at a move or a
// restart, and the time a sink is suspended or the server gone become
// silence of their length, handed over a second at a time as time passes.
//
// A microphone capture records the server's default source the same way,
// never a monitor: it follows the default source, and when the input goes
// with none left it tells the delegate at once that it stopped, fills the
// time with silence and records the next input the server tells of (the same
// one included), telling of it as a move.
//
// A partial block left at a stop is dropped (flushBlocks hands it over
// before). A second receiver replaces the first. Only the system output and
// the microphone are captured here: a start of another kind of source fails.
class PulseCaptureStream final : public PulseCaptureCore, private DefaultFollower::Owner {
  public:
    // What the server is asked to send at a time. The server sends sooner
    // when a player on the sink asks for a shorter latency, so immediate
    // delivery keeps up with any live source; otherwise this sets the pace.
    // pipewire-pulse sends record data a fragment at a time, so the
    // immediate fragment is the stream's delay there: 20 ms, as a live
    // client (parec --latency-msec=20) asks.
    static constexpr uint32_t kBatchedFragmentMs = 100;
    static constexpr uint32_t kImmediateFragmentMs = 20;

    PulseCaptureStream(PulseStreamHost host, const Source& source,
                       const CaptureFormat& configuration, std::weak_ptr<CaptureEvents> delegate);
    // Tears down in any state; a start or stop still pending is answered.
    ~PulseCaptureStream() override;

    void startCapture(CompletionHandler done) override;
    void stopCapture(CompletionHandler done) override;

  private:
    // Silence goes out in pieces of at most this many frames' time.
    static constexpr double kSilencePieceSeconds = 1.0;
    // How often silence is owed while the source is gone.
    static constexpr pa_usec_t kWallTickUsec = 250000;
    // Looks for a default sink after the recorded one went, 100, 200 and
    // 400 ms apart (sooner when the server tells of a change), before it
    // ends the capture.
    static constexpr int kSinkGoneRetries = 3;
    // At a stop, the next read is waited for a fragment and this long.
    static constexpr uint32_t kReadWaitSlackMs = 20;

    enum class Phase {
        idle,      // never started, or stopped
        starting,  // waiting for the connection, the device lookup or the stream
        running,
        recovering,  // the stream was lost; opening one on the default device
        stopping,    // disconnect sent, waiting for the server to confirm
        failed,      // the stream or the server went away for good
    };
    enum class Recovery { none, deviceGone, serverGone };

    // What is recorded, in the words its errors use.
    struct DeviceKind {
        DefaultFollower::Device followed;
        const char* streamName;
        const char* lookupFailed;
        const char* notFound;
        const char* startFailed;
    };
    static const DeviceKind& kindOf(Source::Kind kind);

    // Steps of a start, each on the loop thread.
    void onConnection(pa_context* context, std::optional<Error> error) override;
    static void onSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* self);
    static void onSourceInfo(pa_context* context, const pa_source_info* info, int eol, void* self);
    static void onRecoveryServerInfo(pa_context* context, const pa_server_info* info, void* self);
    static void onRecoverySourceInfo(pa_context* context, const pa_source_info* info, int eol,
                                     void* self);
    void lookupEnded(pa_context* context, int eol);
    bool recordsInput() const { return kind_ == Source::Kind::microphone; }
    // A change on the server while a device is awaited: it may be one.
    void onServerChange(pa_context* context, pa_subscription_event_type_t type, uint32_t index);
    static void onLookupState(pa_operation* operation, void* self);
    void connectRecord(pa_context* context);
    static void onStreamState(pa_stream* stream, void* self);
    static void onRead(pa_stream* stream, size_t bytes, void* self);
    // The server's timing report, asked for at reads as ServerPosition wants.
    void askTiming(pa_stream* stream);
    static void onTiming(pa_stream* stream, int success, void* self);

    // DefaultFollower::Owner, on the loop thread.
    pa_stream* runningStream() override;
    void sourceChanged() override;
    void movedTo(const std::string& description) override;
    void noDeviceLeft() override;
    void sourceTaken() override;

    // Recovering a lost stream, on the loop thread.
    void beginRecovery(Recovery kind, const Error& error);
    void scheduleRetry();
    void retry();
    void recoveryFailed(const Error& error);
    void finishRecovery();
    void tellInputLost(const Error& error);

    // Keeping wall time, on the loop thread.
    void sourceGone(CaptureTimeline::GapReport report);
    static void onSuspended(pa_stream* stream, void* self);
    void onWallTick();
    void takeSilenceAndLoss();
    void catchUp() override;
    void awaitHeldBackFrames();

    // A step of opening the device failed: the start fails, or the
    // recovery tries again.
    void openFailed(const Error& error);
    void failStart(const Error& error);
    void stopFollowing();
    void finishStop();
    void cancelPendingStart();
    void releaseStream();
    void deliver(BlockAssembler::Block&& block) override;

    const Source::Kind kind_;
    const DeviceKind& deviceKind_;
    const uint32_t device_;  // the device asked for at the start
    const bool exactTimes_;  // stamps by the server's reports too, where it holds frames

    // Guarded by the loop lock.
    Phase phase_ = Phase::idle;
    PulseOperation lookup_;
    std::optional<Error> lostError_;
    uint64_t changeTicket_ = 0;
    Recovery recovery_ = Recovery::none;
    int retries_ = 0;
    // The server told of a change while a recovery's lookup was under way:
    // what it found may be out of date, so it looks again at once.
    bool changedWhileLooking_ = false;
    bool toldInputLost_ = false;  // the delegate knows the input (or named output) is gone
    std::string wantedInput_;     // the server's default source, while recovering
    pa_stream* stream_ = nullptr;
    DefaultFollower follower_;
    CaptureTimeline timeline_;
    // While the server's audio is read: when it was read, when its last
    // frame was captured at the latest (seconds on the steady clock), and
    // the frames still to be handed to the assembler after what it is given
    // now.
    std::chrono::steady_clock::time_point readAt_{};
    double readEnd_ = 0;
    size_t framesAfter_ = 0;
    // The frames read from stream_ so far, holes included: the stream's
    // index as we count it.
    int64_t streamFrames_ = 0;
    ServerPosition serverPosition_;
    PulseOperation timing_;  // the report asked for, until it comes
    LoopTimer retryTimer_;
    LoopTimer wallTick_;  // armed while the source is gone
    // A thread waits, lock released, for the next read (or the timer).
    bool readAwaited_ = false;
    LoopTimer readWait_;
    // ... keeping of what it brings the frames up to this stream index.
    std::optional<int64_t> keptUpTo_;
};

}  // namespace marrowfen
