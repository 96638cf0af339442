#include "capture/capture_timeline.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace marrowfen {

namespace {

// A shrinking shortfall is a client catching up, not audio missing.
constexpr double kCatchingUp = 0.02;
// How fast the typical lateness of a read follows the latest reads.
constexpr double kExcessWeight = 0.05;

}  // namespace

CaptureTimeline::CaptureTimeline(double rate) : CaptureTimeline(rate, Settings{}) {}

CaptureTimeline::CaptureTimeline(double rate, Settings settings)
    : rate_(rate), settings_(settings) {}

void CaptureTimeline::start(Time now) {
    origin_ = now;
    accounted_ = 0;
    owed_ = 0;
    lossToReport_ = 0;
    credit_ = 0;
    readExcess_ = 0;
    settled_ = false;
    gone_ = false;
    firstRead_.reset();
    carried_.reset();
    gap_ = 0;
    gapReport_ = GapReport::report;
    shortfall_.reset();
    resetEstimate();
}

void CaptureTimeline::arrived(Time now, uint64_t frames) {
    if (!gone_ && !settled_ && !firstRead_ && carried_ && std::isfinite(lagAtChange_)) {
        // A source back from nothing may begin later than it says it is
        // back (PipeWire starts the new stream a graph cycle or so later),
        // or send its first chunk late and the rest in a burst: the first
        // read places the gap, and settling corrects it.
        const double lag = seconds(now) - static_cast<double>(accounted_ + frames) / rate_;
        const double gap = lag - *carried_ - readExcess_;
        if (gap > 0) oweGap(gap);
    }
    accounted_ += frames;
}

void CaptureTimeline::caughtUp(Time now) {
    if (gone_) return;
    const double t = seconds(now);
    const double lag = lagAt(t);
    if (!settled_) {
        if (!firstRead_) {
            firstRead_ = t;
            segmentLeast_ = lag;
            // Back from nothing, the first read placed the gap before it:
            // the reads after it tell where the source stands.
            remeasure_ = carried_ && std::isfinite(lagAtChange_);
        } else if (remeasure_) {
            remeasure_ = false;
            segmentLeast_ = lag;
        }
        segmentLeast_ = std::min(segmentLeast_, lag);
        if (t - *firstRead_ >= settings_.settleSeconds) settle(t);
        return;
    }
    const double shortfall = lag - baseline(t);
    leastLag_ = std::min(leastLag_, lag);
    if (shortfall < settings_.jitterBound) {
        readExcess_ += kExcessWeight * (std::max(0.0, shortfall) - readExcess_);
        sample(t, lag);
        shortfall_.reset();
        return;
    }
    if (!shortfall_ || lag < shortfall_->lag - kCatchingUp) {
        shortfall_ = Point{t, lag};
        return;
    }
    if (t - shortfall_->t < settings_.confirmAfter) return;
    shortfall_.reset();
    owe(shortfall);
    lossToReport_ += shortfall;
}

void CaptureTimeline::sourceChanged(Time now) {
    const double t = seconds(now);
    // Coming back from nothing, the gap is filled before the first frames, and
    // is at most the time up to now. After a move the first reads come late
    // and then catch up (a server re-times the stream): the gap is judged
    // once the source settles, and only one beyond the jitter bound is loss.
    // Back from nothing and nothing came yet (a stream unsuspended as it
    // starts): the return still stands, its gap still to be placed.
    if (!gone_ && !settled_ && !firstRead_ && carried_ && std::isfinite(lagAtChange_)) return;
    const double lagAtChange = gone_ ? lagAt(t) : std::numeric_limits<double>::infinity();
    if (gone_) {
        gone_ = false;  // the line and the gap carry on from when it went
    } else {
        // The source before this change settles as what it was.
        if (!settled_ && firstRead_) settle(t);
        if (settled_) {
            carried_ = baseline(t);
            gap_ = 0;
            gapReport_ = GapReport::report;
        }
    }
    lagAtChange_ = lagAtChange;
    settled_ = false;
    firstRead_.reset();
    shortfall_.reset();
    resetEstimate();
}

void CaptureTimeline::sourceGone(Time now, GapReport report) {
    if (gone_) return;
    const double t = seconds(now);
    if (!settled_ && firstRead_) settle(t);
    if (settled_) {
        carried_ = baseline(t);
        gap_ = 0;
        gapReport_ = GapReport::report;
    } else if (!carried_) {
        carried_ = lagAt(t);  // gone before anything came: from now on
    }
    if (report == GapReport::silent) gapReport_ = GapReport::silent;
    gone_ = true;
    settled_ = false;
    firstRead_.reset();
    shortfall_.reset();
    resetEstimate();
}

void CaptureTimeline::tick(Time now) {
    if (!gone_ || !carried_) return;
    const double due = lagAt(seconds(now)) - *carried_ - settings_.outageHoldBack;
    if (due > 0) oweGap(due);
}

void CaptureTimeline::finish(Time now) {
    const double t = seconds(now);
    if (credit_ < 0) {
        owe(-credit_);
        credit_ = 0;
    }
    if (!settled_ && firstRead_) {
        settle(t);
        return;
    }
    if (settled_ || !carried_) return;
    const double due = lagAt(t) - *carried_;
    if (due > 0) oweGap(due);
    closeGap();
}

uint64_t CaptureTimeline::takeSilence(uint64_t maxFrames) {
    const uint64_t frames = std::min(owed_, maxFrames);
    owed_ -= frames;
    return frames;
}

std::optional<double> CaptureTimeline::takeLoss() {
    if (lossToReport_ <= 0) return std::nullopt;
    const double lost = lossToReport_;
    lossToReport_ = 0;
    return lost;
}

double CaptureTimeline::sourceRate() const {
    return rate_ * (1.0 - (fitted_ ? slope_ : 0.0));
}

double CaptureTimeline::seconds(Time now) const {
    return std::chrono::duration<double>(now - origin_).count();
}

double CaptureTimeline::lagAt(double t) const {
    return t - static_cast<double>(accounted_) / rate_;
}

double CaptureTimeline::baseline(double t) const {
    return fitted_ ? intercept_ + slope_ * t : leastLag_;
}

double CaptureTimeline::oweGap(double seconds) {
    // Silence given beyond an earlier gap is taken off this one, silence
    // owed to an earlier one is added.
    const double repaid = std::min(credit_, seconds);
    credit_ -= repaid;
    // The lag carried over was measured with that silence in: it is higher
    // by as much without it.
    if (carried_) *carried_ += repaid;
    owe(seconds - repaid);
    gap_ += seconds - repaid;
    return seconds - repaid;
}

void CaptureTimeline::owe(double seconds) {
    const auto frames = static_cast<uint64_t>(std::llround(seconds * rate_));
    accounted_ += frames;
    owed_ += frames;
}

// The new source has delivered for a moment: a move's gap is judged, the
// gap is told, and the source's own line begins.
void CaptureTimeline::settle(double t) {
    settled_ = true;
    if (carried_) {
        // Back from nothing, the gap was placed by the first read alone. The
        // reads since tell it better: the difference is made good at the next
        // gap (or the stop) rather than here, in the middle of the audio.
        // After a move, only a gap beyond the jitter bound is one. The least
        // lag against the line: both are a least-late read's, so the typical
        // lateness of a read does not come off, as it does for a first read.
        const bool back = std::isfinite(lagAtChange_);
        const double gap = segmentLeast_ - *carried_ - (back ? 0 : readExcess_);
        if (back) {
            credit_ -= gap;
        } else if (gap >= settings_.jitterBound) {
            segmentLeast_ -= oweGap(gap);
        }
    }
    if (carried_) closeGap();
    resetEstimate();
    leastLag_ = segmentLeast_;
    bucketStart_ = t;
}

void CaptureTimeline::closeGap() {
    if (gapReport_ == GapReport::report && gap_ >= settings_.jitterBound) lossToReport_ += gap_;
    gap_ = 0;
    gapReport_ = GapReport::report;
}

void CaptureTimeline::sample(double t, double lag) {
    if (!bucketLeast_ || lag < bucketLeast_->lag) bucketLeast_ = Point{t, lag};
    if (t - bucketStart_ < settings_.bucketSeconds) return;
    minima_.push_back(*bucketLeast_);
    if (minima_.size() > settings_.windowBuckets) minima_.pop_front();
    bucketLeast_.reset();
    bucketStart_ = t;
    refit();
}

// Least squares over the window's minima.
void CaptureTimeline::refit() {
    if (minima_.size() < settings_.fitBuckets) return;
    const auto n = static_cast<double>(minima_.size());
    double meanT = 0;
    double meanLag = 0;
    for (const Point& p : minima_) {
        meanT += p.t;
        meanLag += p.lag;
    }
    meanT /= n;
    meanLag /= n;
    double covariance = 0;
    double variance = 0;
    for (const Point& p : minima_) {
        covariance += (p.t - meanT) * (p.lag - meanLag);
        variance += (p.t - meanT) * (p.t - meanT);
    }
    if (variance <= 0) return;
    slope_ = covariance / variance;
    intercept_ = meanLag - slope_ * meanT;
    fitted_ = true;
}

void CaptureTimeline::resetEstimate() {
    leastLag_ = 0;
    minima_.clear();
    bucketLeast_.reset();
    bucketStart_ = 0;
    fitted_ = false;
    slope_ = 0;
    intercept_ = 0;
}

}  // namespace marrowfen
