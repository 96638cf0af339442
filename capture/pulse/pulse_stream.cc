#include "capture/pulse/pulse_stream.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

#include "capture/sample_buffer.h"

namespace marrowfen {

namespace {

pa_sample_spec formatFor(const StreamConfiguration& configuration) {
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

CaptureError stateError(const char* text) {
    return CaptureError{kPulseErrorDomain, PA_ERR_BADSTATE, text};
}

// The server resolves this name to its default sink.
constexpr const char* kDefaultSink = "@DEFAULT_SINK@";

std::string text(const char* s) {
    return s != nullptr ? s : "";
}

}  // namespace

PulseCaptureStream::PulseCaptureStream(PulseStreamHost host, uint32_t sinkIndex,
                                       const StreamConfiguration& configuration,
                                       std::weak_ptr<StreamDelegate> delegate)
    : host_(std::move(host)),
      sinkIndex_(sinkIndex),
      format_(formatFor(configuration)),
      delivery_(configuration.audioDelivery),
      delegate_(std::move(delegate)),
      assembler_(format_.channels,
                 delivery_ == AudioDelivery::batched ? kFramesPerBlock : kMaxImmediateFrames) {
    host_.liveStreams.fetch_add(1, std::memory_order_relaxed);
}

PulseCaptureStream::~PulseCaptureStream() {
    {
        LoopLock lock(host_.connection.loop());
        cancelPendingStart();
        stopFollowing();
        if (startDone_) {
            answer([done = std::move(startDone_)] {
                done(stateError("The capture stream was released before it started."));
            });
        }
        // Blocks still queued find this stream gone and are skipped, so the
        // answers need not wait for them.
        for (auto& done : stopDone_) answer([done = std::move(done)] { done(std::nullopt); });
        stopDone_.clear();
        // Released on the answers thread: this may be the output queue's own.
        if (outputQueue_) answer([queue = std::move(outputQueue_)] {});
    }
    // Our share of the answers queue goes while the service still holds its
    // own: dropped last on the answers thread, it would join itself.
    host_.answers.reset();
    // Last: from here on the service may be gone.
    host_.liveStreams.fetch_sub(1, std::memory_order_release);
}

std::optional<CaptureError> PulseCaptureStream::addStreamOutput(
    std::weak_ptr<StreamOutput> output, StreamOutputType type, std::shared_ptr<SerialQueue> queue) {
    if (type != StreamOutputType::audio) {
        return CaptureError{kPulseErrorDomain, PA_ERR_NOTSUPPORTED,
                            "The sound server captures audio only; a screen output is not "
                            "supported."};
    }
    if (!queue) {
        return CaptureError{kPulseErrorDomain, PA_ERR_INVALID,
                            "An audio output needs a queue to receive its blocks on."};
    }
    LoopLock lock(host_.connection.loop());
    handOver();  // what was captured for the output before goes to it
    output_ = std::move(output);
    if (outputQueue_) answer([old = std::move(outputQueue_)] {});
    outputQueue_ = std::move(queue);
    return std::nullopt;
}

void PulseCaptureStream::startCapture(CompletionHandler done) {
    LoopLock lock(host_.connection.loop());
    if (phase_ == Phase::starting || phase_ == Phase::running || phase_ == Phase::recovering ||
        phase_ == Phase::stopping) {
        answer([done = std::move(done)] { done(stateError("The capture is already running.")); });
        return;
    }
    phase_ = Phase::starting;
    startDone_ = std::move(done);
    assembler_.reset();
    pending_.clear();
    recovery_ = Recovery::none;
    retries_ = 0;
    if (!pa_sample_spec_valid(&format_)) {
        failStart(CaptureError{kPulseErrorDomain, PA_ERR_INVALID,
                               "Cannot capture " + std::to_string(format_.channels) +
                                   " channels at " + std::to_string(format_.rate) + " Hz."});
        return;
    }
    connectionTicket_ =
        host_.connection.whenReady([this](pa_context* context, std::optional<CaptureError> error) {
            connectionTicket_ = 0;
            onConnection(context, std::move(error));
        });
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
            stopDone_.push_back(std::move(done));
            phase_ = Phase::stopping;
            if (pa_stream_disconnect(stream_) < 0) {
                releaseStream();
                finishStop();
            }
            return;
        case Phase::starting:
            if (startDone_) {
                answer([start = std::move(startDone_)] {
                    start(stateError("The capture was stopped before it started."));
                });
                startDone_ = nullptr;
            }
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

void PulseCaptureStream::onConnection(pa_context* context, std::optional<CaptureError> error) {
    if (error) {
        if (phase_ == Phase::recovering) {
            scheduleRetry();
        } else {
            failStart(*error);
        }
        return;
    }
    if (changeTicket_ == 0) {
        changeTicket_ =
            host_.connection.listen([this](pa_context* c, pa_subscription_event_type_t type,
                                           uint32_t index) { onServerChange(c, type, index); });
    }
    monitorSource_.clear();
    movingToDescription_.clear();
    if (phase_ == Phase::recovering) {
        // Whatever the server plays to now.
        lookup_ = pa_context_get_sink_info_by_name(context, kDefaultSink, &onSinkInfo, this);
    } else {
        // Answered first, so the default is known before the stream exists.
        checkDefault(context);
        // The chosen sink is looked up afresh: its monitor is what gets recorded.
        lookup_ = pa_context_get_sink_info_by_index(context, sinkIndex_, &onSinkInfo, this);
    }
    if (lookup_ == nullptr) {
        const CaptureError failed =
            pulseError(pa_context_errno(context), "Could not look up the output device");
        if (phase_ == Phase::recovering) {
            recoveryFailed(failed);
        } else {
            failStart(failed);
        }
        return;
    }
    pa_operation_set_state_callback(lookup_, &onLookupState, this);
}

void PulseCaptureStream::onSinkInfo(pa_context* context, const pa_sink_info* info, int eol,
                                    void* self) {
    auto* me = static_cast<PulseCaptureStream*>(self);
    if (eol == 0) {
        if (info != nullptr && info->monitor_source_name != nullptr) {
            me->monitorSource_ = info->monitor_source_name;
            me->sinkName_ = text(info->name);
            me->sinkIndexNow_ = info->index;
            me->movingToDescription_ = text(info->description);
        }
        return;
    }
    pa_operation_set_state_callback(me->lookup_, nullptr, nullptr);
    pa_operation_unref(me->lookup_);
    me->lookup_ = nullptr;
    if (me->phase_ == Phase::recovering && me->monitorSource_.empty()) {
        me->recoveryFailed(*me->lostError_);
        return;
    }
    if (eol < 0 || me->monitorSource_.empty()) {
        me->failStart(pulseError(eol < 0 ? pa_context_errno(context) : PA_ERR_NOENTITY,
                                 "Could not find output device " + std::to_string(me->sinkIndex_)));
        return;
    }
    // Asked for the default of the listing, which is no longer the default:
    // the change came between the listing and now, before any event could
    // tell us. Record the sink asked for, then follow once running.
    if (me->phase_ == Phase::starting && me->sinkIndex_ == me->host_.listedDefault &&
        me->sinkName_ != me->knownDefault_) {
        me->knownDefault_ = me->sinkName_;
        me->followOnStart_ = true;
    }
    me->connectRecord(context);
}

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

void PulseCaptureStream::connectRecord(pa_context* context) {
    stream_ = pa_stream_new(context, "Output capture", &format_, nullptr);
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
    pa_stream_set_state_callback(stream_, &onStreamState, this);
    pa_stream_set_read_callback(stream_, &onRead, this);
    pa_stream_set_moved_callback(stream_, &onMoved, this);

    // The default fragment is two seconds. A client that lags (paused,
    // swapped out) finds a minute kept for it; the memory is used only while
    // it lags.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(static_cast<double>(pa_bytes_per_second(&format_)) *
                                           host_.bufferSeconds);
    attr.tlength = std::numeric_limits<uint32_t>::max();
    attr.prebuf = std::numeric_limits<uint32_t>::max();
    attr.minreq = std::numeric_limits<uint32_t>::max();
    const uint32_t fragmentMs =
        delivery_ == AudioDelivery::batched ? kBatchedFragmentMs : kImmediateFragmentMs;
    attr.fragsize = static_cast<uint32_t>(pa_frame_size(&format_)) *
                    std::max<uint32_t>(1, format_.rate * fragmentMs / 1000);
    // Movable: when the recorded sink goes away the server may move the
    // stream on itself; onMoved makes sure it lands on the default sink.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, monitorSource_.c_str(), &attr, flags) < 0) {
        const int code = pa_context_errno(context);
        releaseStream();
        const CaptureError error = pulseError(code, "Could not start capturing the output device");
        if (phase_ == Phase::recovering) {
            recoveryFailed(error);
        } else {
            failStart(error);
        }
    }
}

void PulseCaptureStream::onStreamState(pa_stream* stream, void* self) {
    auto* me = static_cast<PulseCaptureStream*>(self);
    switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            if (me->phase_ == Phase::starting) {
                me->phase_ = Phase::running;
                me->reportedSink_ = me->sinkName_;
                me->startTimeline();
                me->answer([done = std::move(me->startDone_)] { done(std::nullopt); });
                me->startDone_ = nullptr;
                if (me->followOnStart_) {
                    me->followOnStart_ = false;
                    me->checkDefault(pa_stream_get_context(stream));
                }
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
            me->releaseStream();
            switch (me->phase_) {
                case Phase::starting:
                    me->failStart(pulseError(code, "Could not start capturing the output device"));
                    return;
                case Phase::stopping:
                    me->finishStop();
                    return;
                case Phase::running: {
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

void PulseCaptureStream::onRead(pa_stream* stream, size_t, void* self) {
    auto* me = static_cast<PulseCaptureStream*>(self);
    const BlockAssembler::Emit emit = [me](BlockAssembler::Block&& block) {
        me->deliver(std::move(block));
    };
    const size_t frameBytes = pa_frame_size(&me->format_);
    for (;;) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
        // Once a stop is asked for, what is still in flight is not wanted.
        if (me->phase_ == Phase::running) {
            // One block per chunk, of the chunk's length: no whole-block
            // buffer to fill and zero for a chunk a fraction of its size.
            if (me->delivery_ == AudioDelivery::immediate && me->assembler_.pendingFrames() == 0) {
                me->assembler_.setNextBlockFrames(static_cast<uint32_t>(
                    std::min<size_t>(bytes / frameBytes, kMaxImmediateFrames)));
            }
            // A hole is a stretch the server has no data for: it becomes
            // silence, so the timeline keeps its length.
            if (data != nullptr) {
                me->assembler_.append(data, bytes, emit);
            } else {
                me->assembler_.appendSilence(bytes, emit);
            }
            me->framesDelivered_ += bytes / frameBytes;
        }
        pa_stream_drop(stream);
    }
    if (me->delivery_ == AudioDelivery::immediate) me->assembler_.flushPartial(emit);
    // Caught up with the server: anything still missing was dropped.
    if (me->phase_ == Phase::running) me->checkForLoss();
    me->handOverIfDue();
}

void PulseCaptureStream::deliver(BlockAssembler::Block&& block) {
    if (!outputQueue_ || block.empty()) return;
    const auto frames = static_cast<int64_t>(block.front().size() / sizeof(float));
    // The block's arrays become the buffer's: no copy.
    pending_.push_back(std::make_shared<OwnedSampleBuffer>(
        StreamBasicDescription::float32NonInterleaved(static_cast<double>(format_.rate),
                                                      format_.channels),
        frames, std::move(block)));
}

void PulseCaptureStream::handOverIfDue() {
    const size_t due = delivery_ == AudioDelivery::batched ? kBlocksPerBatch : 1;
    if (pending_.size() >= due) handOver();
}

// One task on the output queue per batch, run here on the loop thread when
// the queue is idle (as it is unless the output lags): no other thread wakes
// for it. Run here, it borrows this stream, alive under the loop lock, rather
// than taking a reference whose release could destroy the stream inside the
// server's callback; an output whose last owner let go meanwhile is released
// on the queue's thread.
void PulseCaptureStream::handOver() {
    if (pending_.empty()) return;
    auto blocks = std::move(pending_);
    pending_.clear();
    if (!outputQueue_) return;
    std::weak_ptr<SerialQueue> queue = outputQueue_;
    const auto began = std::chrono::steady_clock::now();
    // A slow output (a stalled disk) must not hold the loop, and the lock
    // every stop needs, for long: it gets the queue's own thread for a while.
    const bool mayRunHere = began >= handOverInPlaceFrom_;
    auto run = mayRunHere ? &SerialQueue::runOrAsync : &SerialQueue::async;
    ((*outputQueue_).*run)([this, here = std::this_thread::get_id(), weak = weak_from_this(),
                            output = output_, queue, blocks = std::move(blocks)] {
        const bool inPlace = std::this_thread::get_id() == here;
        std::shared_ptr<PulseCaptureStream> self = inPlace ? nullptr : weak.lock();
        CaptureStream* stream = inPlace ? this : self.get();
        auto receiver = output.lock();
        if (stream != nullptr && receiver) {
            for (const auto& buffer : blocks) {
                receiver->streamDidOutputSampleBuffer(*stream, *buffer, StreamOutputType::audio);
            }
            receiver->streamDidEndBatch(*stream);
        }
        if (inPlace && receiver.use_count() == 1) {
            if (auto q = queue.lock()) q->async([receiver = std::move(receiver)] {});
        }
    });
    const auto now = std::chrono::steady_clock::now();
    if (mayRunHere && now - began > kInPlaceBudget) handOverInPlaceFrom_ = now + kQueuedSpell;
}

void PulseCaptureStream::flushBlocks() {
    LoopLock lock(host_.connection.loop());
    assembler_.flushPartial([this](BlockAssembler::Block&& block) { deliver(std::move(block)); });
    handOver();
}

void PulseCaptureStream::failStart(const CaptureError& error) {
    phase_ = Phase::failed;
    stopFollowing();
    if (!startDone_) return;
    answer([done = std::move(startDone_), error] { done(error); });
    startDone_ = nullptr;
}

void PulseCaptureStream::finishStop() {
    phase_ = Phase::idle;
    stopFollowing();
    answerAfterBlocks([waiting = std::move(stopDone_)] {
        for (const auto& done : waiting) done(std::nullopt);
    });
    stopDone_.clear();
}

void PulseCaptureStream::cancelPendingStart() {
    if (connectionTicket_ != 0) {
        host_.connection.cancel(connectionTicket_);
        connectionTicket_ = 0;
    }
    if (lookup_ != nullptr) {
        pa_operation_set_state_callback(lookup_, nullptr, nullptr);
        pa_operation_cancel(lookup_);
        pa_operation_unref(lookup_);
        lookup_ = nullptr;
    }
    releaseStream();
}

void PulseCaptureStream::releaseStream() {
    if (stream_ == nullptr) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
}

void PulseCaptureStream::answerAfterBlocks(std::function<void()> fn) {
    handOver();
    if (!outputQueue_) {
        answer(std::move(fn));
        return;
    }
    // Through the output queue first, so no block is handed over after the answer.
    outputQueue_->async(
        [answers = host_.answers, fn = std::move(fn)]() mutable { answers->async(std::move(fn)); });
}

void PulseCaptureStream::answer(std::function<void()> fn) {
    host_.answers->async(std::move(fn));
}

// ---- Following the default sink --------------------------------------------

void PulseCaptureStream::onServerChange(pa_context* context, pa_subscription_event_type_t type,
                                        uint32_t index) {
    // A change while the stream is being made is looked at once it runs.
    if (phase_ == Phase::starting) followOnStart_ = true;
    if (phase_ != Phase::running) return;
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        checkDefault(context);
    } else if (facility == PA_SUBSCRIPTION_EVENT_SINK && kind == PA_SUBSCRIPTION_EVENT_REMOVE &&
               index == sinkIndexNow_) {
        // Some servers move the stream on, others leave it unlinked and
        // silent: either way it belongs on the default sink now.
        forceFollow_ = true;
        checkDefault(context);
    }
}

void PulseCaptureStream::checkDefault(pa_context* context) {
    track(pa_context_get_server_info(context, &onDefaultServerInfo, this));
}

void PulseCaptureStream::onDefaultServerInfo(pa_context* context, const pa_server_info* info,
                                             void* self) {
    auto* me = static_cast<PulseCaptureStream*>(self);
    if (info == nullptr) return;
    std::string name = text(info->default_sink_name);
    // PipeWire names the placeholder when it has no sink.
    if (name == kDefaultSink) name.clear();
    // Before the stream runs this only learns the default: the sink asked
    // for is recorded even when it is not the default.
    if (me->phase_ != Phase::running) {
        me->knownDefault_ = name;
        return;
    }
    // Other server changes (the default source, say) leave the stream be.
    if (name == me->knownDefault_ && !me->forceFollow_) return;
    me->knownDefault_ = name;
    if (name.empty()) {
        if (me->forceFollow_) {
            // Moved off a sink that went, with none left to follow.
            me->forceFollow_ = false;
            me->beginRecovery(Recovery::sinkGone,
                              pulseError(PA_ERR_NOENTITY, "The sound server ended the capture"));
        }
        return;
    }
    me->track(pa_context_get_sink_info_by_name(context, name.c_str(), &onDefaultSinkInfo, me));
}

void PulseCaptureStream::onDefaultSinkInfo(pa_context* context, const pa_sink_info* info, int eol,
                                           void* self) {
    auto* me = static_cast<PulseCaptureStream*>(self);
    if (eol != 0 || info == nullptr || info->monitor_source_name == nullptr) return;
    if (me->phase_ != Phase::running || me->stream_ == nullptr) return;
    const std::string monitor = info->monitor_source_name;
    if (monitor == me->monitorSource_) {
        // Already there: the server moved the stream to the default itself.
        if (me->forceFollow_) {
            me->forceFollow_ = false;
            me->sinkName_ = text(info->name);
            me->sinkIndexNow_ = info->index;
            me->reportMove(text(info->description));
        }
        return;
    }
    me->forceFollow_ = false;
    me->movingTo_ = monitor;
    me->movingToSink_ = text(info->name);
    me->movingToIndex_ = info->index;
    me->movingToDescription_ = text(info->description);
    // The server moves the stream between sources without closing it, so
    // its timeline goes on: nothing buffered is dropped, nothing repeated.
    me->track(pa_context_move_source_output_by_name(context, pa_stream_get_index(me->stream_),
                                                    monitor.c_str(), &onMoveDone, me));
}

void PulseCaptureStream::onMoveDone(pa_context*, int success, void* self) {
    auto* me = static_cast<PulseCaptureStream*>(self);
    if (me->movingTo_.empty()) return;  // onMoved has told already
    if (success && me->phase_ == Phase::running) {
        me->monitorSource_ = me->movingTo_;
        me->sinkName_ = me->movingToSink_;
        me->sinkIndexNow_ = me->movingToIndex_;
        me->reportMove(me->movingToDescription_);
    }
    me->movingTo_.clear();
}

void PulseCaptureStream::onMoved(pa_stream* stream, void* self) {
    auto* me = static_cast<PulseCaptureStream*>(self);
    if (me->phase_ != Phase::running) return;
    const std::string source = text(pa_stream_get_device_name(stream));
    if (source == me->monitorSource_) return;
    me->monitorSource_ = source;
    if (!me->movingTo_.empty() && source == me->movingTo_) {
        me->sinkName_ = me->movingToSink_;
        me->sinkIndexNow_ = me->movingToIndex_;
        me->movingTo_.clear();
        me->reportMove(me->movingToDescription_);
        return;
    }
    // The server moved it (the sink went away): onto some source it chose,
    // which need not be the default sink's monitor.
    me->forceFollow_ = true;
    me->checkDefault(pa_stream_get_context(stream));
}

void PulseCaptureStream::reportMove(const std::string& description) {
    // One line per change of sink, however many steps the server took.
    if (sinkName_ == reportedSink_) return;
    reportedSink_ = sinkName_;
    notifyDelegate([description](StreamDelegate& delegate, CaptureStream& stream) {
        delegate.streamDidMove(stream, description);
    });
}

// ---- Recovering a lost stream ----------------------------------------------

void PulseCaptureStream::beginRecovery(Recovery kind, const CaptureError& error) {
    releaseStream();
    cancelOperations();
    movingTo_.clear();
    forceFollow_ = false;
    phase_ = Phase::recovering;
    recovery_ = kind;
    lostAt_ = std::chrono::steady_clock::now();
    lostError_ = error;
    retries_ = 0;
    if (kind == Recovery::serverGone) {
        // Said at once, as ever; capture may come back later.
        notifyDelegate([error](StreamDelegate& delegate, CaptureStream& stream) {
            delegate.streamDidStopWithError(stream, error);
        });
        scheduleRetry();
        return;
    }
    retry();
}

void PulseCaptureStream::scheduleRetry() {
    releaseStream();
    if (retryTimer_ != nullptr) return;
    // 100 ms, doubling up to a second: a restarted server is found soon
    // without a busy loop while none answers.
    const pa_usec_t delay =
        std::min<pa_usec_t>(pa_usec_t{100000} << std::min(retries_, 4), pa_usec_t{1000000});
    ++retries_;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(host_.connection.loop());
    struct timeval when {};
    pa_timeval_add(pa_gettimeofday(&when), delay);
    retryTimer_ = api->time_new(api, &when, &onRetryTimer, this);
}

void PulseCaptureStream::onRetryTimer(pa_mainloop_api* api, pa_time_event* event,
                                      const struct timeval*, void* self) {
    auto* me = static_cast<PulseCaptureStream*>(self);
    api->time_free(event);
    me->retryTimer_ = nullptr;
    if (me->phase_ == Phase::recovering) me->retry();
}

void PulseCaptureStream::retry() {
    connectionTicket_ =
        host_.connection.whenReady([this](pa_context* context, std::optional<CaptureError> error) {
            connectionTicket_ = 0;
            onConnection(context, std::move(error));
        });
}

void PulseCaptureStream::recoveryFailed(const CaptureError& error) {
    releaseStream();
    // A server may name its new default only a moment after the old one went
    // (PipeWire leaves it to the session manager): look again for a while.
    if (recovery_ == Recovery::serverGone || retries_ < kSinkGoneRetries) {
        scheduleRetry();
        return;
    }
    // No sink left to follow: the capture ends here.
    phase_ = Phase::failed;
    recovery_ = Recovery::none;
    stopFollowing();
    notifyDelegate([error](StreamDelegate& delegate, CaptureStream& stream) {
        delegate.streamDidStopWithError(stream, error);
    });
}

void PulseCaptureStream::finishRecovery() {
    // The outage becomes silence of its length, so what comes next keeps its
    // time; a partial block from before carries on.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - lostAt_).count();
    appendSilence(static_cast<size_t>(std::llround(seconds * format_.rate)));
    phase_ = Phase::running;
    const Recovery kind = recovery_;
    recovery_ = Recovery::none;
    retries_ = 0;
    if (kind == Recovery::serverGone) {
        reportedSink_ = sinkName_;
        notifyDelegate([](StreamDelegate& delegate, CaptureStream& stream) {
            delegate.streamDidResume(stream);
        });
    } else {
        reportMove(movingToDescription_);
    }
    // The default may have changed while the stream was being opened.
    if (pa_context* context = pa_stream_get_context(stream_)) checkDefault(context);
}

// ---- The timeline ------------------------------------------------------------

void PulseCaptureStream::startTimeline() {
    timelineStart_ = std::chrono::steady_clock::now();
    framesDelivered_ = 0;
    haveLag_ = false;
    shortfall_.reset();
}

void PulseCaptureStream::appendSilence(size_t frames) {
    const BlockAssembler::Emit emit = [this](BlockAssembler::Block&& block) {
        deliver(std::move(block));
    };
    assembler_.appendSilence(frames * pa_frame_size(&format_), emit);
    if (delivery_ == AudioDelivery::immediate) assembler_.flushPartial(emit);
    framesDelivered_ += frames;
}

void PulseCaptureStream::checkForLoss() {
    const auto now = std::chrono::steady_clock::now();
    const double passed = std::chrono::duration<double>(now - timelineStart_).count();
    const double lag = passed - static_cast<double>(framesDelivered_) / format_.rate;
    // The least lag seen is the steady delay of delivery (latency, the
    // fragment size); what stays on top of it was lost.
    if (!haveLag_ || lag < leastLag_) {
        leastLag_ = lag;
        haveLag_ = true;
        shortfall_.reset();
        return;
    }
    const double lost = lag - leastLag_;
    if (lost < kLossThresholdSeconds) {
        shortfall_.reset();
        return;
    }
    // After a stall the server may still be sending what it kept: while the
    // shortfall shrinks, the client is catching up, not missing audio.
    if (!shortfall_ || lag < shortfall_->second - 0.02) {
        shortfall_.emplace(now, lag);
        return;
    }
    if (now - shortfall_->first < std::chrono::milliseconds(200)) return;
    shortfall_.reset();
    appendSilence(static_cast<size_t>(std::llround(lost * format_.rate)));
    // The delegate is told after the silence, which goes with it.
    notifyDelegate([lost](StreamDelegate& delegate, CaptureStream& stream) {
        delegate.streamDidLoseAudio(stream, lost);
    });
}

void PulseCaptureStream::stopFollowing() {
    if (changeTicket_ != 0) {
        host_.connection.stopListening(changeTicket_);
        changeTicket_ = 0;
    }
    cancelOperations();
    if (retryTimer_ != nullptr) {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(host_.connection.loop());
        api->time_free(retryTimer_);
        retryTimer_ = nullptr;
    }
    movingTo_.clear();
    forceFollow_ = false;
}

void PulseCaptureStream::track(pa_operation* operation) {
    std::erase_if(operations_, [](pa_operation* op) {
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) return false;
        pa_operation_unref(op);
        return true;
    });
    if (operation != nullptr) operations_.push_back(operation);
}

void PulseCaptureStream::cancelOperations() {
    for (pa_operation* op : operations_) {
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
        pa_operation_unref(op);
    }
    operations_.clear();
}

void PulseCaptureStream::notifyDelegate(std::function<void(StreamDelegate&, CaptureStream&)> call) {
    answerAfterBlocks([weak = weak_from_this(), delegate = delegate_, call = std::move(call)] {
        auto owner = weak.lock();
        auto receiver = delegate.lock();
        if (owner && receiver) call(*receiver, *owner);
    });
}

}  // namespace marrowfen
