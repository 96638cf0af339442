/*
 * Takes one capture of a sink's monitor or an input source from start to stop, with phase_
 * deciding what each libpulse callback means. A start waits for the connection, looks up the
 * device, opens a record stream on it and is answered once that stream is READY. A stream lost
 * while running leads into recovery, which goes through the same connection, lookup and stream
 * steps again. A stop disconnects the stream and is answered after the blocks already queued.
 * Public calls take the loop lock and callbacks already run under it, so the state they share
 * needs no other guard. Completion handlers run through handOff_, not directly from here.
 */
#include "capture/pulse/pulse_stream.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

namespace marrowfen {

// The channel count is checked against PA_CHANNELS_MAX before it is narrowed to uint8_t: a bare
// cast would turn 258 channels into 2, a count that passes as valid. A negative rate becomes 0
// instead of a huge unsigned number for the same reason.
pa_sample_spec formatFor(const CaptureFormat& configuration) {
    // Out-of-range values become 0, which pa_sample_spec_valid refuses at start.
    pa_sample_spec format{};
    format.format = PA_SAMPLE_FLOAT32NE;
    format.rate =
        configuration.sampleRate > 0 ? static_cast<uint32_t>(configuration.sampleRate) : 0;
    format.channels = configuration.channelCount > 0 &&
                              configuration.channelCount <= static_cast<int32_t>(PA_CHANNELS_MAX)
                          ? static_cast<uint8_t>(configuration.channelCount)
                          : 0;
    return format;
}

namespace {

CaptureError stateError(const char* text) {
    return CaptureError{kPulseErrorDomain, PA_ERR_BADSTATE, text};
}

// The server resolves this name to its default sink.
constexpr const char* kDefaultSink = "@DEFAULT_SINK@";

}  // namespace

// timeline_, serverPosition_, assembler_ and handOff_ are built from format_, host_ or delivery_,
// so the class has to declare those three ahead of them: members are initialised in declaration
// order. A refused sample rate arrives here as 0, and the floor of 1.0 keeps timeline_ from being
// given a zero rate until startCapture turns the format down.
PulseCaptureStream::PulseCaptureStream(PulseStreamHost host, const Source& source,
                                       const CaptureFormat& configuration,
                                       std::weak_ptr<CaptureEvents> delegate)
    : host_(std::move(host)),
      kind_(source.kind),
      sinkIndex_(source.device),
      format_(formatFor(configuration)),
      delivery_(configuration.delivery),
      exactTimes_(configuration.exactTimes),
      delegate_(std::move(delegate)),
      follower_(*this,
                source.kind == Source::Kind::microphone ? DefaultFollower::Device::input
                                                        : DefaultFollower::Device::output,
                source.namedDevice),
      timeline_(std::max(1.0, static_cast<double>(format_.rate))),
      serverPosition_(static_cast<double>(format_.rate)),
      assembler_(format_.channels,
                 delivery_ == AudioDelivery::batched ? kFramesPerBlock : kMaxImmediateFrames),
      handOff_(host_.answers, static_cast<double>(format_.rate), &assembler_),
      retryTimer_(host_.connection.loop(),
                  [this] {
                      // The phase is checked again when the timer fires, so a retry does nothing
                      // once the capture has left recovery.
                      if (phase_ == Phase::recovering) retry();
                  }),
      wallTick_(host_.connection.loop(), [this] { onWallTick(); }) {
    host_.liveStreams.fetch_add(1, std::memory_order_relaxed);
}

// Tears down in a fixed order: pending work and the stream go first, so no callback reaches a
// half-destroyed object, then the handlers still owed an answer get one, then the queues go. The
// inner scope gives the loop lock back before the answers queue and the live count are let go.
PulseCaptureStream::~PulseCaptureStream() {
    {
        LoopLock lock(host_.connection.loop());
        cancelPendingStart();
        stopFollowing();
        // A non-null startDone_ means a start that has not been answered. It is moved into the
        // answer, so the handler outlives this object.
        if (startDone_) {
            handOff_.answer([done = std::move(startDone_)] {
                done(stateError("The capture stream was released before it started."));
            });
        }
        // Blocks still queued find this stream gone and are skipped, so the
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

// The output is held weakly, so the stream does not keep its receiver alive, while the queue is
// shared. weak_from_this() yields a usable pointer only when a shared_ptr owns the stream, so it
// must be created that way.
std::optional<CaptureError> PulseCaptureStream::deliverTo(std::weak_ptr<BlockReceiver> output,
                                                          std::shared_ptr<SerialQueue> queue) {
    if (!queue) {
        return CaptureError{kPulseErrorDomain, PA_ERR_INVALID,
                            "An audio output needs a queue to receive its blocks on."};
    }
    LoopLock lock(host_.connection.loop());
    handOff_.setOutput(*this, weak_from_this(), std::move(output), std::move(queue));
    return std::nullopt;
}

// Accepted from idle or failed only. In the other phases the new handler gets PA_ERR_BADSTATE and
// the capture under way is left as it was. Reasons to refuse the source or the format are reported
// through done too, not by a return value.
void PulseCaptureStream::startCapture(CompletionHandler done) {
    LoopLock lock(host_.connection.loop());
    if (phase_ == Phase::starting || phase_ == Phase::running || phase_ == Phase::recovering ||
        phase_ == Phase::stopping) {
        handOff_.answer(
            [done = std::move(done)] { done(stateError("The capture is already running.")); });
        return;
    }
    // The phase and the handler are stored before anything that can fail, because failStart
    // answers through startDone_, and because whenReady may run its handler before it returns.
    phase_ = Phase::starting;
    startDone_ = std::move(done);
    assembler_.reset();
    handOff_.clear();
    recovery_ = Recovery::none;
    retries_ = 0;
    toldInputLost_ = false;
    if (kind_ != Source::Kind::systemOutput && kind_ != Source::Kind::microphone) {
        failStart(CaptureError{kPulseErrorDomain, PA_ERR_NOTSUPPORTED,
                               "This capture records the system output or the microphone only."});
        return;
    }
    if (!pa_sample_spec_valid(&format_)) {
        failStart(CaptureError{kPulseErrorDomain, PA_ERR_INVALID,
                               "Cannot capture " + std::to_string(format_.channels) +
                                   " channels at " + std::to_string(format_.rate) + " Hz."});
        return;
    }
    // When already connected, whenReady runs the handler inside this call and returns 0, so the
    // assignment leaves connectionTicket_ at 0. Otherwise it holds the ticket until the handler
    // clears it. Non-zero therefore means a connection is still awaited, which cancelPendingStart
    // and onServerChange rely on.
    connectionTicket_ =
        host_.connection.whenReady([this](pa_context* context, std::optional<CaptureError> error) {
            connectionTicket_ = 0;
            onConnection(context, std::move(error));
        });
}

// Stopping is not an error in any phase: each path ends in an answer without one, at once queued
// behind the blocks or later from finishStop.
void PulseCaptureStream::stopCapture(CompletionHandler done) {
    LoopLock lock(host_.connection.loop());
    switch (phase_) {
        case Phase::idle:
        case Phase::failed:
            // Blocks of an earlier run may still be queued; the answer follows them.
            answerAfterBlocks([done = std::move(done)] { done(std::nullopt); });
            return;
        case Phase::stopping:
            // Further stops join the one in progress, and finishStop answers them together.
            stopDone_.push_back(std::move(done));
            return;
        case Phase::recovering:
            // What was recorded up to the loss stays; the outage is not filled.
            cancelPendingStart();
            stopFollowing();
            recovery_ = Recovery::none;
            phase_ = Phase::idle;
            answerAfterBlocks([done = std::move(done)] { done(std::nullopt); });
            return;
        case Phase::running:
            // The handler and the phase are set before the disconnect, so that the TERMINATED
            // state it leads to is read as the end of a stop. Under Phase::running the same state
            // would begin a recovery.
            stopDone_.push_back(std::move(done));
            phase_ = Phase::stopping;
            // A refused disconnect brings no TERMINATED callback to wait for, so the stop is
            // finished here.
            if (pa_stream_disconnect(stream_) < 0) {
                releaseStream();
                finishStop();
            }
            return;
        case Phase::starting:
            if (startDone_) {
                handOff_.answer([start = std::move(startDone_)] {
                    start(stateError("The capture was stopped before it started."));
                });
                // A moved-from std::function is left in an unspecified state. Setting it to null
                // keeps the later tests of startDone_ reliable, so the start is not answered
                // twice.
                startDone_ = nullptr;
            }
            // A stream being created cannot be disconnected yet; READY does it.
            if (stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_CREATING) {
                phase_ = Phase::stopping;
                stopDone_.push_back(std::move(done));
                return;
            }
            // Here the start is still waiting for the connection or the lookup, so it can be
            // undone on the spot with no server reply to wait for.
            cancelPendingStart();
            phase_ = Phase::idle;
            answerAfterBlocks([done = std::move(done)] { done(std::nullopt); });
            return;
    }
}

// Runs for a first start and for recovery alike, and picks the lookup: by name when the follower
// has one, by what is default now when recovering, else by the index chosen at construction. In
// recovery a failed connection leads to another retry, while in a start it ends the attempt.
void PulseCaptureStream::onConnection(pa_context* context, std::optional<CaptureError> error) {
    if (error) {
        if (phase_ == Phase::recovering) {
            scheduleRetry();
        } else {
            failStart(*error);
        }
        return;
    }
    // The listener survives reconnections, so it is registered once and kept. Registering on each
    // recovery would deliver every change several times.
    if (changeTicket_ == 0) {
        changeTicket_ =
            host_.connection.listen([this](pa_context* c, pa_subscription_event_type_t type,
                                           uint32_t index) { onServerChange(c, type, index); });
    }
    // lookupEnded takes a non-empty monitorSource() as success, so the device of an earlier lookup
    // must be forgotten before a new one begins.
    follower_.forgetSink();
    const std::string& named = follower_.named();
    if (!named.empty()) {
        // Whatever the default: the device of that name, wherever it is now.
        follower_.checkDefault(context);
        lookup_ =
            recordsInput()
                ? pa_context_get_source_info_by_name(context, named.c_str(), &onSourceInfo, this)
                : pa_context_get_sink_info_by_name(context, named.c_str(), &onSinkInfo, this);
    } else if (phase_ == Phase::recovering) {
        // Whatever the server plays to, or hears, now.
        // An input: the default if it is one, else any (a server may name a
        // monitor, or answer for the default late, while one is there).
        lookup_ = recordsInput()
                      ? pa_context_get_server_info(context, &onRecoveryServerInfo, this)
                      : pa_context_get_sink_info_by_name(context, kDefaultSink, &onSinkInfo, this);
    } else {
        // Answered first, so the default is known before the stream exists.
        follower_.checkDefault(context);
        // The chosen device is looked up afresh: for an output its monitor is
        // what gets recorded.
        lookup_ =
            recordsInput()
                ? pa_context_get_source_info_by_index(context, sinkIndex_, &onSourceInfo, this)
                : pa_context_get_sink_info_by_index(context, sinkIndex_, &onSinkInfo, this);
    }
    // With no operation there will be no callback, so the failure has to be handled here or the
    // start would stay unanswered.
    if (lookup_ == nullptr) {
        const CaptureError failed = pulseError(
            pa_context_errno(context), recordsInput() ? "Could not look up the input device"
                                                      : "Could not look up the output device");
        if (phase_ == Phase::recovering) {
            recoveryFailed(failed);
        } else {
            failStart(failed);
        }
        return;
    }
    pa_operation_set_state_callback(lookup_, &onLookupState, this);
}

// libpulse calls this with eol 0 for an entry, then once more with eol non-zero: positive at the
// end of the list, negative on an error. The entry is only noted; the stream is opened from the
// final call. A sink without a monitor source has nothing to record and so counts as not found.
void PulseCaptureStream::onSinkInfo(pa_context* context, const pa_sink_info* info, int eol,
                                    void* self) {
    auto* me = static_cast<PulseCaptureStream*>(self);
    if (eol == 0) {
        if (info != nullptr && info->monitor_source_name != nullptr) {
            me->follower_.found(*info);
        }
        return;
    }
    me->lookupEnded(context, eol);
}

void PulseCaptureStream::onSourceInfo(pa_context* context, const pa_source_info* info, int eol,
                                      void* self) {
    auto* me = static_cast<PulseCaptureStream*>(self);
    if (eol == 0) {
        // A monitor is not found: it hears the output, not the room.
        if (info != nullptr && info->name != nullptr) me->follower_.found(*info);
        return;
    }
    me->lookupEnded(context, eol);
}

// First of two steps in recovering an input: it notes the default source's name, then asks for the
// whole source list. lookup_ is passed from the finished operation to the new one, so a cancel
// still finds the one in flight. With no default name, wantedInput_ is empty and the first input
// found stays.
void PulseCaptureStream::onRecoveryServerInfo(pa_context* context, const pa_server_info* info,
                                              void* self) {
    auto* me = static_cast<PulseCaptureStream*>(self);
    me->wantedInput_ =
        info != nullptr && info->default_source_name != nullptr ? info->default_source_name : "";
    pa_operation_set_state_callback(me->lookup_, nullptr, nullptr);
    pa_operation_unref(me->lookup_);
    me->lookup_ = pa_context_get_source_info_list(context, &onRecoverySourceInfo, me);
    if (me->lookup_ == nullptr) {
        me->recoveryFailed(*me->lostError_);
        return;
    }
    pa_operation_set_state_callback(me->lookup_, &onLookupState, me);
}

// Called per source, then once with eol set. With inputs A, B and C listed and B the default, A is
// taken first, B replaces it, and C is skipped because the default is already held. If B were
// absent, A would remain.
void PulseCaptureStream::onRecoverySourceInfo(pa_context* context, const pa_source_info* info,
                                              int eol, void* self) {
    auto* me = static_cast<PulseCaptureStream*>(self);
    if (eol != 0) {
        me->lookupEnded(context, eol);
        return;
    }
    if (info == nullptr || info->name == nullptr) return;
    // The first input, unless the default comes after it.
    const std::string& found = me->follower_.monitorSource();
    if (!found.empty() && found == me->wantedInput_) return;
    if (found.empty() || info->name == me->wantedInput_) me->follower_.found(*info);
}

// Common end of the lookups. The operation is released first, since connectRecord or a recovery
// may follow and lookup_ must read as free by then. lostError_ is dereferenced without a test, so
// it must be set whenever the phase is recovering.
void PulseCaptureStream::lookupEnded(pa_context* context, int eol) {
    pa_operation_set_state_callback(lookup_, nullptr, nullptr);
    pa_operation_unref(lookup_);
    lookup_ = nullptr;
    if (phase_ == Phase::recovering && follower_.monitorSource().empty()) {
        recoveryFailed(*lostError_);
        return;
    }
    // A negative eol is a failed query, and the context holds its code. A list that ended normally
    // without a usable device sets no such code, so PA_ERR_NOENTITY is given instead.
    if (eol < 0 || follower_.monitorSource().empty()) {
        failStart(pulseError(
            eol < 0 ? pa_context_errno(context) : PA_ERR_NOENTITY,
            (recordsInput() ? "Could not find input device " : "Could not find output device ") +
                std::to_string(sinkIndex_)));
        return;
    }
    // Sinks and sources are numbered separately, so an input with index 3 must not be matched
    // against a default sink 3; hence the recordsInput() test.
    if (phase_ == Phase::starting && !recordsInput() && sinkIndex_ == host_.listedDefault) {
        follower_.foundListedDefault();
    }
    connectRecord(context);
}

void PulseCaptureStream::onServerChange(pa_context* context, pa_subscription_event_type_t type,
                                        uint32_t index) {
    // An input is awaited and none is being opened: a new source, or a new
    // default, may be one, so look now rather than at the next retry.
    if (phase_ == Phase::recovering && toldInputLost_ && connectionTicket_ == 0 &&
        lookup_ == nullptr && stream_ == nullptr && retryTimer_.armed()) {
        // type packs the facility and the kind of event together. A removed source is 0x21, and
        // the mask leaves 0x01, the source facility. Additions, changes and removals therefore all
        // prompt a look.
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto device =
            recordsInput() ? PA_SUBSCRIPTION_EVENT_SOURCE : PA_SUBSCRIPTION_EVENT_SINK;
        if (facility == device || facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            // The timer is disarmed first, so the early attempt replaces the scheduled one and
            // does not run beside it.
            retryTimer_.cancel();
            retry();
            return;
        }
    }
    follower_.onServerChange(context, type, index);
}

// libpulse cancels outstanding operations when the context goes down, and the info callbacks are
// then not called. Without this handler a start or a recovery caught in its lookup would wait
// forever.
void PulseCaptureStream::onLookupState(pa_operation* operation, void* self) {
    // Only a cancel gets here: the end of the list is handled in onSinkInfo.
    if (pa_operation_get_state(operation) != PA_OPERATION_CANCELLED) return;
    auto* me = static_cast<PulseCaptureStream*>(self);
    pa_operation_unref(me->lookup_);
    me->lookup_ = nullptr;
    if (me->phase_ == Phase::recovering) {
        me->recoveryFailed(*me->lostError_);
        return;
    }
    me->failStart(pulseError(PA_ERR_CONNECTIONTERMINATED, "Could not look up the output device"));
}

// Opens the stream on the source the lookup found. Success is not known on return: onStreamState
// reports it, and only failures seen at once are handled here.
void PulseCaptureStream::connectRecord(pa_context* context) {
    stream_ = pa_stream_new(context, recordsInput() ? "Microphone capture" : "Output capture",
                            &format_, nullptr);
    if (stream_ == nullptr) {
        const CaptureError error =
            pulseError(pa_context_errno(context), "Could not create the capture stream");
        if (phase_ == Phase::recovering) {
            recoveryFailed(error);
        } else {
            failStart(error);
        }
        return;
    }
    // Callbacks are in place before the connect, so no state change is missed. The moved callback
    // gets follower_ as its userdata, not this stream.
    pa_stream_set_state_callback(stream_, &onStreamState, this);
    pa_stream_set_read_callback(stream_, &onRead, this);
    pa_stream_set_moved_callback(stream_, &DefaultFollower::onStreamMoved, &follower_);
    pa_stream_set_suspended_callback(stream_, &onSuspended, this);
    // A new stream counts its frames from zero on the server too. Keeping our count or an old
    // report would make ServerPosition compare indices of two different streams.
    streamFrames_ = 0;
    serverPosition_.restart();

    // The default fragment is two seconds. A client that lags (paused,
    // swapped out) finds a minute kept for it; the memory is used only while
    // it lags.
    pa_buffer_attr attr{};
    // The product is computed in double and then narrowed. For 48000 Hz stereo floats, 384000
    // bytes a second over 60 seconds gives 23040000 bytes.
    attr.maxlength = static_cast<uint32_t>(static_cast<double>(pa_bytes_per_second(&format_)) *
                                           host_.bufferSeconds);
    // These three fields concern playback only; the all-ones value leaves them to the server.
    attr.tlength = std::numeric_limits<uint32_t>::max();
    attr.prebuf = std::numeric_limits<uint32_t>::max();
    attr.minreq = std::numeric_limits<uint32_t>::max();
    const uint32_t fragmentMs =
        delivery_ == AudioDelivery::batched ? kBatchedFragmentMs : kImmediateFragmentMs;
    // Counted in whole frames, at least one, so a fragment never splits a frame or comes out as
    // zero. At 48000 Hz stereo, a 20 ms fragment would be 960 frames of 8 bytes, 7680 bytes.
    attr.fragsize = static_cast<uint32_t>(pa_frame_size(&format_)) *
                    std::max<uint32_t>(1, format_.rate * fragmentMs / 1000);
    // Movable: when the recorded sink goes away the server may move the
    // stream on itself; the follower makes sure it lands on the default sink.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, follower_.monitorSource().c_str(), &attr, flags) < 0) {
        // The code is read before releaseStream, whose own libpulse calls may overwrite it.
        const int code = pa_context_errno(context);
        releaseStream();
        const CaptureError error =
            pulseError(code, recordsInput() ? "Could not start capturing the input device"
                                            : "Could not start capturing the output device");
        if (phase_ == Phase::recovering) {
            recoveryFailed(error);
        } else {
            failStart(error);
        }
    }
}

// Turns stream states into phase changes. READY completes a start or a recovery, or carries out a
// stop that came while the stream was being created. FAILED and TERMINATED are treated alike, and
// the phase tells whether the end was asked for.
void PulseCaptureStream::onStreamState(pa_stream* stream, void* self) {
    auto* me = static_cast<PulseCaptureStream*>(self);
    switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            if (me->phase_ == Phase::starting) {
                me->phase_ = Phase::running;
                me->follower_.markTold();
                me->timeline_.start(std::chrono::steady_clock::now());
                me->handOff_.answer([done = std::move(me->startDone_)] { done(std::nullopt); });
                me->startDone_ = nullptr;
                me->follower_.started(pa_stream_get_context(stream));
            } else if (me->phase_ == Phase::recovering) {
                me->finishRecovery();
            } else if (me->phase_ == Phase::stopping && pa_stream_disconnect(stream) < 0) {
                me->releaseStream();
                me->finishStop();
            }
            return;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED: {
            // The context is still linked while this callback runs.
            pa_context* context = pa_stream_get_context(stream);
            // Read before the stream is released, for the messages below and to tell a lost server
            // from a lost device.
            const int code = context != nullptr ? pa_context_errno(context) : PA_ERR_UNKNOWN;
            me->releaseStream();
            switch (me->phase_) {
                case Phase::starting:
                    me->failStart(pulseError(
                        code, me->recordsInput() ? "Could not start capturing the input device"
                                                 : "Could not start capturing the output device"));
                    return;
                case Phase::stopping:
                    me->finishStop();
                    return;
                case Phase::running: {
                    // One sign is enough to call the server gone. If the context is still READY,
                    // only this stream ended, for instance because its device was removed, and the
                    // connection can be used again.
                    const bool serverGone = code == PA_ERR_CONNECTIONTERMINATED ||
                                            context == nullptr ||
                                            pa_context_get_state(context) != PA_CONTEXT_READY;
                    if (serverGone) {
                        me->beginRecovery(Recovery::serverGone,
                                          pulseError(PA_ERR_CONNECTIONTERMINATED,
                                                     "Lost the connection to the sound server"));
                    } else {
                        me->beginRecovery(Recovery::sinkGone,
                                          pulseError(code, "The sound server ended the capture"));
                    }
                    return;
                }
                case Phase::recovering:
                    // With the server gone, a failed attempt just waits for the next retry.
                    // Otherwise recoveryFailed decides, given the error that began the outage and
                    // not the one from this attempt.
                    if (me->recovery_ == Recovery::serverGone) {
                        me->scheduleRetry();
                    } else {
                        me->recoveryFailed(*me->lostError_);
                    }
                    return;
                case Phase::idle:
                case Phase::failed:
                    return;
            }
            return;
        }
        default:
            return;
    }
}

// The phase changes and the following stops even when no handler is left to tell. The error is
// copied into the answer, since the reference may be gone by the time it runs.
void PulseCaptureStream::failStart(const CaptureError& error) {
    phase_ = Phase::failed;
    stopFollowing();
    if (!startDone_) return;
    handOff_.answer([done = std::move(startDone_), error] { done(error); });
    startDone_ = nullptr;
}

// Ends a stop whose stream is already released. The phase is idle before the answers run, so a
// handler may start the capture again.
void PulseCaptureStream::finishStop() {
    phase_ = Phase::idle;
    stopFollowing();
    answerAfterBlocks([waiting = std::move(stopDone_)] {
        for (const auto& done : waiting) done(std::nullopt);
    });
    stopDone_.clear();
}

// Undoes whichever step is pending: the wait for a connection, the lookup or the stream. It can be
// called when none is. It leaves phase_ and startDone_ to the caller.
void PulseCaptureStream::cancelPendingStart() {
    if (connectionTicket_ != 0) {
        host_.connection.cancel(connectionTicket_);
        connectionTicket_ = 0;
    }
    if (lookup_ != nullptr) {
        // The callback is cleared before the cancel. Otherwise the cancel would enter
        // onLookupState, which would drop the same reference and fail a start that is being
        // withdrawn.
        pa_operation_set_state_callback(lookup_, nullptr, nullptr);
        pa_operation_cancel(lookup_);
        pa_operation_unref(lookup_);
        lookup_ = nullptr;
    }
    releaseStream();
}

// Harmless when there is no stream. The timing request goes first, as its answer would call back
// for a stream being dropped.
void PulseCaptureStream::releaseStream() {
    if (timing_ != nullptr) {
        pa_operation_cancel(timing_);
        pa_operation_unref(timing_);
        timing_ = nullptr;
    }
    if (stream_ == nullptr) return;
    // Cleared before the disconnect, so the stream's end is not reported to onStreamState and
    // taken for a loss, and nothing calls into an object on its way out.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
    // PA_STREAM_IS_GOOD holds for CREATING and READY. A stream that has already failed or
    // terminated only has its reference dropped.
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
}

}  // namespace marrowfen
