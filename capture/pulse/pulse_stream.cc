#include "capture/pulse/pulse_stream.h"

#include <algorithm>
#include <limits>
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

}  // namespace

PulseCaptureStream::PulseCaptureStream(PulseStreamHost host, uint32_t sinkIndex,
                                       const StreamConfiguration& configuration,
                                       std::weak_ptr<StreamDelegate> delegate)
    : host_(std::move(host)),
      sinkIndex_(sinkIndex),
      format_(formatFor(configuration)),
      delegate_(std::move(delegate)),
      assembler_(format_.channels, kFramesPerBlock) {
    host_.liveStreams.fetch_add(1, std::memory_order_relaxed);
}

PulseCaptureStream::~PulseCaptureStream() {
    {
        LoopLock lock(host_.connection.loop());
        cancelPendingStart();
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
    output_ = std::move(output);
    if (outputQueue_) answer([old = std::move(outputQueue_)] {});
    outputQueue_ = std::move(queue);
    return std::nullopt;
}

void PulseCaptureStream::startCapture(CompletionHandler done) {
    LoopLock lock(host_.connection.loop());
    if (phase_ == Phase::starting || phase_ == Phase::running || phase_ == Phase::stopping) {
        answer([done = std::move(done)] { done(stateError("The capture is already running.")); });
        return;
    }
    phase_ = Phase::starting;
    startDone_ = std::move(done);
    assembler_.reset();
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
        failStart(*error);
        return;
    }
    // The chosen sink is looked up afresh: its monitor is what gets recorded.
    monitorSource_.clear();
    lookup_ = pa_context_get_sink_info_by_index(context, sinkIndex_, &onSinkInfo, this);
    if (lookup_ == nullptr) {
        failStart(pulseError(pa_context_errno(context), "Could not look up the output device"));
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
        }
        return;
    }
    pa_operation_set_state_callback(me->lookup_, nullptr, nullptr);
    pa_operation_unref(me->lookup_);
    me->lookup_ = nullptr;
    if (eol < 0 || me->monitorSource_.empty()) {
        me->failStart(pulseError(eol < 0 ? pa_context_errno(context) : PA_ERR_NOENTITY,
                                 "Could not find output device " + std::to_string(me->sinkIndex_)));
        return;
    }
    me->connectRecord(context);
}

void PulseCaptureStream::onLookupState(pa_operation* operation, void* self) {
    // Only a cancel gets here: the end of the list is handled in onSinkInfo.
    if (pa_operation_get_state(operation) != PA_OPERATION_CANCELLED) return;
    auto* me = static_cast<PulseCaptureStream*>(self);
    pa_operation_unref(me->lookup_);
    me->lookup_ = nullptr;
    me->failStart(pulseError(PA_ERR_CONNECTIONTERMINATED, "Could not look up the output device"));
}

void PulseCaptureStream::connectRecord(pa_context* context) {
    stream_ = pa_stream_new(context, "Output capture", &format_, nullptr);
    if (stream_ == nullptr) {
        failStart(pulseError(pa_context_errno(context), "Could not create the capture stream"));
        return;
    }
    pa_stream_set_state_callback(stream_, &onStreamState, this);
    pa_stream_set_read_callback(stream_, &onRead, this);

    // The default fragment is two seconds; ask for about one block at a time.
    pa_buffer_attr attr{};
    attr.maxlength = std::numeric_limits<uint32_t>::max();
    attr.tlength = std::numeric_limits<uint32_t>::max();
    attr.prebuf = std::numeric_limits<uint32_t>::max();
    attr.minreq = std::numeric_limits<uint32_t>::max();
    attr.fragsize = static_cast<uint32_t>(pa_frame_size(&format_)) * kFramesPerBlock;
    // DONT_MOVE: if the sink goes away, fail rather than record another device.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, monitorSource_.c_str(), &attr, flags) < 0) {
        const int code = pa_context_errno(context);
        releaseStream();
        failStart(pulseError(code, "Could not start capturing the output device"));
    }
}

void PulseCaptureStream::onStreamState(pa_stream* stream, void* self) {
    auto* me = static_cast<PulseCaptureStream*>(self);
    switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            if (me->phase_ == Phase::starting) {
                me->phase_ = Phase::running;
                me->answer([done = std::move(me->startDone_)] { done(std::nullopt); });
                me->startDone_ = nullptr;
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
                    me->phase_ = Phase::failed;
                    const CaptureError error =
                        code == PA_ERR_CONNECTIONTERMINATED
                            ? pulseError(code, "Lost the connection to the sound server")
                            : pulseError(code, "The sound server ended the capture");
                    me->answerAfterBlocks(
                        [weak = me->weak_from_this(), delegate = me->delegate_, error] {
                            auto owner = weak.lock();
                            auto receiver = delegate.lock();
                            if (owner && receiver) receiver->streamDidStopWithError(*owner, error);
                        });
                    return;
                }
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
    for (;;) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
        // Once a stop is asked for, what is still in flight is not wanted.
        if (me->phase_ == Phase::running) {
            // A hole is a stretch the server has no data for: it becomes
            // silence, so the timeline keeps its length.
            if (data != nullptr) {
                me->assembler_.append(data, bytes, emit);
            } else {
                me->assembler_.appendSilence(bytes, emit);
            }
        }
        pa_stream_drop(stream);
    }
}

void PulseCaptureStream::deliver(BlockAssembler::Block&& block) {
    if (!outputQueue_) return;
    auto buffer = std::make_shared<OwnedSampleBuffer>(
        OwnedSampleBuffer::fromChannels(static_cast<double>(format_.rate), block));
    outputQueue_->async([weak = weak_from_this(), output = output_, buffer] {
        auto self = weak.lock();
        auto receiver = output.lock();
        if (self && receiver) {
            receiver->streamDidOutputSampleBuffer(*self, *buffer, StreamOutputType::audio);
        }
    });
}

void PulseCaptureStream::failStart(const CaptureError& error) {
    phase_ = Phase::failed;
    if (!startDone_) return;
    answer([done = std::move(startDone_), error] { done(error); });
    startDone_ = nullptr;
}

void PulseCaptureStream::finishStop() {
    phase_ = Phase::idle;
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
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
}

void PulseCaptureStream::answerAfterBlocks(std::function<void()> fn) {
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

}  // namespace marrowfen
