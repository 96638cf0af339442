#include "capture/pulse/pulse_capture_stream.h"

#include <algorithm>
#include <utility>

namespace marrowfen {

// Reconnecting: a stream lost with its sink or its server is opened again on
// the default sink, retrying with a back-off, on the loop thread.

void PulseCaptureStream::beginRecovery(Recovery kind, const Error& error) {
    releaseStream();
    follower_.cancel();
    phase_ = Phase::recovering;
    recovery_ = kind;
    // Its own lines (stopped and resumed, moved) tell of the gap; a named
    // output's absence is told as lost audio as well.
    const bool namedOutputGone =
        kind == Recovery::deviceGone && !recordsInput() && !follower_.named().empty();
    sourceGone(namedOutputGone ? CaptureTimeline::GapReport::report
                               : CaptureTimeline::GapReport::silent);
    lostError_ = error;
    retries_ = 0;
    if (kind == Recovery::serverGone) {
        // Said at once, as ever; capture may come back later.
        if (recordsInput()) toldInputLost_ = true;
        notifyDelegate([error](CaptureEvents& delegate, CaptureStream& stream) {
            delegate.captureDidStop(stream, error);
        });
        scheduleRetry();
        return;
    }
    retry();
}

void PulseCaptureStream::scheduleRetry() {
    releaseStream();
    if (retryTimer_.armed()) return;
    // 100 ms, doubling up to a second: a restarted server is found soon
    // without a busy loop while none answers.
    const pa_usec_t delay =
        std::min<pa_usec_t>(pa_usec_t{100000} << std::min(retries_, 4), pa_usec_t{1000000});
    ++retries_;
    retryTimer_.arm(delay);
}

void PulseCaptureStream::retry() {
    askForConnection();
}

void PulseCaptureStream::recoveryFailed(const Error& error) {
    releaseStream();
    if (changedWhileLooking_) {
        // What was looked at may be out of date already.
        changedWhileLooking_ = false;
        retryTimer_.cancel();
        retry();
        return;
    }
    if (recovery_ == Recovery::serverGone) {
        scheduleRetry();
        return;
    }
    const std::string& named = follower_.named();
    if (recordsInput() || !named.empty()) {
        // Every input was looked at and none is there, or the named device
        // is gone, not late (no default is waited for): the channel is
        // silence meanwhile, and the next input the server tells of, or the
        // named device once it is back, is recorded.
        if (named.empty()) {
            tellInputLost(error);
        } else {
            const char* device = recordsInput() ? "The input device " : "The output device ";
            tellInputLost(Error{kPulseErrorDomain, PA_ERR_NOENTITY,
                                device + named + " is gone; recording silence until it returns"});
        }
        scheduleRetry();
        return;
    }
    // A server may name its new default only a moment after the old one went
    // (PipeWire leaves it to the session manager): look again for a while.
    if (retries_ < kSinkGoneRetries) {
        scheduleRetry();
        return;
    }
    // No sink left to follow: the capture ends here.
    phase_ = Phase::failed;
    recovery_ = Recovery::none;
    stopFollowing();
    notifyDelegate([error](CaptureEvents& delegate, CaptureStream& stream) {
        delegate.captureDidStop(stream, error);
    });
}

void PulseCaptureStream::tellInputLost(const Error& error) {
    if (toldInputLost_) return;
    toldInputLost_ = true;
    notifyDelegate([error](CaptureEvents& delegate, CaptureStream& stream) {
        delegate.captureDidStop(stream, error);
    });
}

void PulseCaptureStream::finishRecovery() {
    // What the outage left unfilled is measured once the new stream has
    // delivered for a moment; a partial block from before carries on.
    phase_ = Phase::running;
    sourceChanged();
    const Recovery kind = recovery_;
    recovery_ = Recovery::none;
    retries_ = 0;
    if (recordsInput() && (kind == Recovery::serverGone || toldInputLost_)) {
        // The delegate was told the input went: the one found now is news.
        toldInputLost_ = false;
        follower_.tellArrival();
    } else if (kind == Recovery::serverGone || toldInputLost_) {
        toldInputLost_ = false;
        follower_.markTold();
        notifyDelegate([](CaptureEvents& delegate, CaptureStream& stream) {
            delegate.captureDidResume(stream);
        });
    } else {
        follower_.tellIfMoved();
    }
    // The default may have changed while the stream was being opened.
    if (pa_context* context = pa_stream_get_context(stream_)) follower_.checkDefault(context);
}

void PulseCaptureStream::stopFollowing() {
    if (changeTicket_ != 0) {
        host_.connection.stopListening(changeTicket_);
        changeTicket_ = 0;
    }
    follower_.cancel();
    retryTimer_.cancel();
    wallTick_.cancel();
}

}  // namespace marrowfen
