/*
 * Runs one recording stream through its phases: idle, starting, running, recovering, stopping and
 * failed. A start asks for the connection, looks up the device to learn which source to record,
 * then connects a stream, each step beginning in the callback that ends the one before. Once the
 * stream is ready the phase becomes running; losing it then leads to recovery, which goes through
 * the lookup and the connecting again. Callbacks and public calls both run under the loop lock and
 * decide by phase_, so it must be right before a step that may call back.
 */
#include "capture/pulse/pulse_capture_stream.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

namespace marrowfen {

namespace {

// The server resolves this name to its default sink.
constexpr const char* kDefaultSink = "@DEFAULT_SINK@";

}  // namespace

// Kinds other than microphone get the output's texts; startCapture refuses those that are neither.
const PulseCaptureStream::DeviceKind& PulseCaptureStream::kindOf(Source::Kind kind) {
    static const DeviceKind output{
        DefaultFollower::Device::output, "Output capture", "Could not look up the output device",
        "Could not find output device ", "Could not start capturing the output device"};
    static const DeviceKind input{
        DefaultFollower::Device::input, "Microphone capture", "Could not look up the input device",
        "Could not find input device ", "Could not start capturing the input device"};
    return kind == Source::Kind::microphone ? input : output;
}

PulseCaptureStream::PulseCaptureStream(PulseStreamHost host, const Source& source,
                                       const CaptureFormat& configuration,
                                       std::weak_ptr<CaptureEvents> delegate)
    : PulseCaptureCore(std::move(host), configuration, std::move(delegate)),
      kind_(source.kind),
      deviceKind_(kindOf(source.kind)),
      device_(source.device),
      exactTimes_(configuration.exactTimes),
      follower_(*this, deviceKind_.followed, source.namedDevice),
      timeline_(std::max(1.0, static_cast<double>(format_.rate))),
      serverPosition_(static_cast<double>(format_.rate)),
      retryTimer_(host_.connection.loop(),
                  [this] {
                      if (phase_ == Phase::recovering) retry();
                  }),
      wallTick_(host_.connection.loop(), [this] { onWallTick(); }),
      readWait_(host_.connection.loop(), [this] {
          readAwaited_ = false;
          pa_threaded_mainloop_signal(host_.connection.loop(), 0);
      }) {}

PulseCaptureStream::~PulseCaptureStream() {
    // The lookup and the stream hold a bare this in their callbacks, so they go while the derived
    // members still exist. The base destructor then answers a start or stop left pending.
    LoopLock lock(host_.connection.loop());
    cancelPendingStart();
    stopFollowing();
}

void PulseCaptureStream::startCapture(CompletionHandler done) {
    LoopLock lock(host_.connection.loop());
    const bool mayStart = phase_ == Phase::idle || phase_ == Phase::failed;
    if (!acceptStart(mayStart, done)) return;
    phase_ = Phase::starting;
    recovery_ = Recovery::none;
    retries_ = 0;
    changedWhileLooking_ = false;
    toldInputLost_ = false;
    // Checked after acceptStart, because failStart answers through the handler stored there.
    if (kind_ != Source::Kind::systemOutput && kind_ != Source::Kind::microphone) {
        failStart(Error{kPulseErrorDomain, PA_ERR_NOTSUPPORTED,
                        "This capture records the system output or the microphone only."});
        return;
    }
    // Comes last: a server that cannot be reached is reported through onConnection before this
    // returns, and failStart then sets the phase.
    askForConnection();
}

void PulseCaptureStream::stopCapture(CompletionHandler done) {
    LoopLock lock(host_.connection.loop());
    switch (phase_) {
        case Phase::idle:
        case Phase::failed:
            // Blocks of an earlier run may still be queued; the answer follows them.
            answerAfterBlocks([done = std::move(done)] { done(std::nullopt); });
            return;
        case Phase::stopping:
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
            // The handler is queued and the phase set first, because the stop ends in
            // onStreamState when the stream reports TERMINATED. If the disconnect is refused no
            // such report follows, so the stop is finished here.
            stopDone_.push_back(std::move(done));
            phase_ = Phase::stopping;
            if (pa_stream_disconnect(stream_) < 0) {
                releaseStream();
                finishStop();
            }
            return;
        case Phase::starting:
            answerStart(stateError("The capture was stopped before it started."));
            // A stream being created cannot be disconnected yet; READY does it.
            if (stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_CREATING) {
                phase_ = Phase::stopping;
                stopDone_.push_back(std::move(done));
                return;
            }
            cancelPendingStart();
            phase_ = Phase::idle;
            answerAfterBlocks([done = std::move(done)] { done(std::nullopt); });
            return;
    }
}

void PulseCaptureStream::onConnection(pa_context* context, std::optional<Error> error) {
    if (error) {
        // While recovering, a server that does not answer is looked for again.
        if (phase_ == Phase::recovering) {
            scheduleRetry();
        } else {
            failStart(*error);
        }
        return;
    }
    // A listener left from an earlier connection is kept; a second one would report each change
    // twice.
    if (changeTicket_ == 0) {
        changeTicket_ =
            host_.connection.listen([this](pa_context* c, pa_subscription_event_type_t type,
                                           uint32_t index) { onServerChange(c, type, index); });
    }
    // lookupEnded takes an empty recorded source to mean not found; a name left from the last
    // device would make a failed lookup pass for a success.
    follower_.forgetDevice();
    if (phase_ == Phase::recovering) changedWhileLooking_ = false;
    const std::string& named = follower_.named();
    if (!named.empty()) {
        // Whatever the default: the device of that name, wherever it is now.
        follower_.checkDefault(context);
        lookup_ = PulseOperation(
            recordsInput()
                ? pa_context_get_source_info_by_name(context, named.c_str(), &onSourceInfo, this)
                : pa_context_get_sink_info_by_name(context, named.c_str(), &onSinkInfo, this));
    } else if (phase_ == Phase::recovering) {
        // Whatever the server plays to, or hears, now.
        // An input: the default if it is one, else any (a server may name a
        // monitor, or answer for the default late, while one is there).
        lookup_ = PulseOperation(
            recordsInput()
                ? pa_context_get_server_info(context, &onRecoveryServerInfo, this)
                : pa_context_get_sink_info_by_name(context, kDefaultSink, &onSinkInfo, this));
    } else {
        // Answered first, so the default is known before the stream exists.
        follower_.checkDefault(context);
        // The chosen device is looked up afresh: for an output its monitor is
        // what gets recorded.
        lookup_ = PulseOperation(
            recordsInput()
                ? pa_context_get_source_info_by_index(context, device_, &onSourceInfo, this)
                : pa_context_get_sink_info_by_index(context, device_, &onSinkInfo, this));
    }
    // No operation means the request was not sent and no callback will come, so the failure is
    // reported here.
    if (!lookup_) {
        openFailed(pulseError(pa_context_errno(context), deviceKind_.lookupFailed));
        return;
    }
    lookup_.onStateChange(&onLookupState, this);
}

// Runs with eol 0 for a sink that was found, then once more with eol positive at the end or
// negative on an error. A sink without a monitor is not passed to the follower, so lookupEnded
// reports it as not found.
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

// First half of an input's recovery: the default's name is kept, then the sources are listed to
// match against it. With no default known the name is empty and the first input wins.
void PulseCaptureStream::onRecoveryServerInfo(pa_context* context, const pa_server_info* info,
                                              void* self) {
    auto* me = static_cast<PulseCaptureStream*>(self);
    me->wantedInput_ =
        info != nullptr && info->default_source_name != nullptr ? info->default_source_name : "";
    me->lookup_.release();
    me->lookup_ =
        PulseOperation(pa_context_get_source_info_list(context, &onRecoverySourceInfo, me));
    if (!me->lookup_) {
        me->recoveryFailed(*me->lostError_);
        return;
    }
    me->lookup_.onStateChange(&onLookupState, me);
}

void PulseCaptureStream::onRecoverySourceInfo(pa_context* context, const pa_source_info* info,
                                              int eol, void* self) {
    auto* me = static_cast<PulseCaptureStream*>(self);
    if (eol != 0) {
        me->lookupEnded(context, eol);
        return;
    }
    if (info == nullptr || info->name == nullptr) return;
    // The first input, unless the default comes after it.
    const std::string& found = me->follower_.recordedSource();
    // With inputs a, b, c and b the default, a is taken first, b replaces it and c is skipped. If
    // the default is not in the list, a stays.
    if (!found.empty() && found == me->wantedInput_) return;
    if (found.empty() || info->name == me->wantedInput_) me->follower_.found(*info);
}

void PulseCaptureStream::lookupEnded(pa_context* context, int eol) {
    lookup_.release();
    if (phase_ == Phase::recovering && follower_.recordedSource().empty()) {
        recoveryFailed(*lostError_);
        return;
    }
    // A negative eol is an error, read from the context. A list that ended well but found nothing
    // has no error code of its own, so PA_ERR_NOENTITY is given.
    if (eol < 0 || follower_.recordedSource().empty()) {
        failStart(pulseError(eol < 0 ? pa_context_errno(context) : PA_ERR_NOENTITY,
                             deviceKind_.notFound + std::to_string(device_)));
        return;
    }
    // The comparison is with the default as it was listed: if sink 1 was the default then and sink
    // 4 is now, a start on device 1 still counts as the listed default.
    if (phase_ == Phase::starting && !recordsInput() && device_ == host_.listedDefault) {
        follower_.foundListedDefault();
    }
    connectRecord(context);
}

void PulseCaptureStream::onServerChange(pa_context* context, pa_subscription_event_type_t type,
                                        uint32_t index) {
    // A device is awaited: a new one, or a new default, may be it, so look
    // now rather than at the next retry; a lookup under way may have missed
    // it, so it looks again when it ends.
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto devices = recordsInput() ? PA_SUBSCRIPTION_EVENT_SOURCE : PA_SUBSCRIPTION_EVENT_SINK;
    if (phase_ == Phase::recovering &&
        (facility == devices || facility == PA_SUBSCRIPTION_EVENT_SERVER)) {
        if (lookup_) {
            changedWhileLooking_ = true;
        } else if (!connecting() && stream_ == nullptr && retryTimer_.armed()) {
            // Only an idle wait is cut short. With a connection or a stream being opened, that
            // attempt is left to finish.
            retryTimer_.cancel();
            retry();
        }
        return;
    }
    follower_.onServerChange(context, type, index);
}

// libpulse cancels pending operations when the context goes down, and the eol that lookupEnded
// waits for does not come. This callback keeps the start or the recovery from hanging.
void PulseCaptureStream::onLookupState(pa_operation* operation, void* self) {
    // Only a cancel gets here: the end of the list is handled in onSinkInfo.
    if (pa_operation_get_state(operation) != PA_OPERATION_CANCELLED) return;
    auto* me = static_cast<PulseCaptureStream*>(self);
    me->lookup_.release();
    if (me->phase_ == Phase::recovering) {
        me->recoveryFailed(*me->lostError_);
        return;
    }
    me->failStart(pulseError(PA_ERR_CONNECTIONTERMINATED, "Could not look up the output device"));
}

void PulseCaptureStream::connectRecord(pa_context* context) {
    stream_ = pa_stream_new(context, deviceKind_.streamName, &format_, nullptr);
    if (stream_ == nullptr) {
        openFailed(pulseError(pa_context_errno(context), "Could not create the capture stream"));
        return;
    }
    // Set before the connect, so no state change is missed. The moved callback is given the
    // follower, not this capture.
    pa_stream_set_state_callback(stream_, &onStreamState, this);
    pa_stream_set_read_callback(stream_, &onRead, this);
    pa_stream_set_moved_callback(stream_, &DefaultFollower::onStreamMoved, &follower_);
    pa_stream_set_suspended_callback(stream_, &onSuspended, this);
    streamFrames_ = 0;
    serverPosition_.restart();

    // The default fragment is two seconds. A client that lags (paused,
    // swapped out) finds a minute kept for it; the memory is used only while
    // it lags.
    pa_buffer_attr attr{};
    // At 48000 Hz stereo, float32 takes 384000 bytes a second, so 60 seconds come to 23040000
    // bytes.
    attr.maxlength = static_cast<uint32_t>(static_cast<double>(pa_bytes_per_second(&format_)) *
                                           host_.bufferSeconds);
    // The maximum value leaves the choice to the server; these three concern playback.
    attr.tlength = std::numeric_limits<uint32_t>::max();
    attr.prebuf = std::numeric_limits<uint32_t>::max();
    attr.minreq = std::numeric_limits<uint32_t>::max();
    const uint32_t fragmentMs =
        delivery_ == AudioDelivery::batched ? kBatchedFragmentMs : kImmediateFragmentMs;
    // Counted in whole frames before the frame size is applied: 5 ms at 44100 Hz would be 220
    // frames, the half dropped. At least one frame is asked for, as a low rate could round to 0.
    attr.fragsize = static_cast<uint32_t>(pa_frame_size(&format_)) *
                    std::max<uint32_t>(1, format_.rate * fragmentMs / 1000);
    // Movable: when the recorded sink goes away the server may move the
    // stream on itself; the follower makes sure it lands on the default sink.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, follower_.recordedSource().c_str(), &attr, flags) < 0) {
        // Read before releaseStream, whose own libpulse calls may change the context's error.
        const int code = pa_context_errno(context);
        releaseStream();
        openFailed(pulseError(code, deviceKind_.startFailed));
    }
}

void PulseCaptureStream::onStreamState(pa_stream* stream, void* self) {
    auto* me = static_cast<PulseCaptureStream*>(self);
    switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            if (me->phase_ == Phase::starting) {
                me->phase_ = Phase::running;
                me->follower_.markTold();
                // Recording time counts from READY, not from the call to startCapture, so the time
                // spent on connecting and looking up is not part of it.
                me->timeline_.start(std::chrono::steady_clock::now());
                me->answerStart(std::nullopt);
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
            const int code = context != nullptr ? pa_context_errno(context) : PA_ERR_UNKNOWN;
            // Comes after the error is read and before the phase is handled, since a recovery
            // needs stream_ to be empty to open a new stream.
            me->releaseStream();
            switch (me->phase_) {
                case Phase::starting:
                    me->failStart(pulseError(code, me->deviceKind_.startFailed));
                    return;
                case Phase::stopping:
                    me->finishStop();
                    return;
                case Phase::running: {
                    // The error code alone may not show a lost server, so the context's state is
                    // asked too. The choice matters later: when a new stream fails, serverGone
                    // schedules another retry, while deviceGone goes to recoveryFailed.
                    const bool serverGone = code == PA_ERR_CONNECTIONTERMINATED ||
                                            context == nullptr ||
                                            pa_context_get_state(context) != PA_CONTEXT_READY;
                    if (serverGone) {
                        me->beginRecovery(Recovery::serverGone,
                                          pulseError(PA_ERR_CONNECTIONTERMINATED,
                                                     "Lost the connection to the sound server"));
                    } else {
                        me->beginRecovery(Recovery::deviceGone,
                                          pulseError(code, "The sound server ended the capture"));
                    }
                    return;
                }
                case Phase::recovering:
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

void PulseCaptureStream::openFailed(const Error& error) {
    if (phase_ == Phase::recovering) {
        recoveryFailed(error);
    } else {
        failStart(error);
    }
}

void PulseCaptureStream::failStart(const Error& error) {
    // The phase changes before the answer, so a handler that starts the capture again is let
    // through by acceptStart.
    phase_ = Phase::failed;
    stopFollowing();
    answerStart(error);
}

void PulseCaptureStream::finishStop() {
    phase_ = Phase::idle;
    stopFollowing();
    answerStops();
}

// A start can be waiting for the connection, the lookup or the stream, so all three are taken
// back; this serves a stop, a recovery cut short and the destructor alike.
void PulseCaptureStream::cancelPendingStart() {
    cancelConnection();
    lookup_.cancel();
    releaseStream();
}

void PulseCaptureStream::releaseStream() {
    timing_.cancel();
    if (stream_ == nullptr) return;
    // The callbacks come off before the disconnect, so the end of a stream we drop ourselves does
    // not reach onStreamState and look like a loss.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
}

}  // namespace marrowfen
