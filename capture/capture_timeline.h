#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace marrowfen {

// Keeps a capture on wall time and decides what audio was lost. Pure: it is
// told the monotonic time and the frames that arrived, and answers with the
// silence owed and the losses to report; it has no clock and no server.
//
// A source's clock (a sound card's) runs off the monotonic clock by tens of
// ppm, so frames against time passed drift apart steadily. The lag of
// delivery (time passed minus the frames' duration at the nominal rate) is
// therefore fitted as a line over a window of per-second minima: its slope is
// the drift, its level the steady delay. Only a shortfall beyond that line and
// beyond the jitter bound, held for a moment, is audio the server dropped.
// A fit of our own, not the server's timing information: it works the same on
// every server that speaks the protocol, and it follows the clock the frames
// actually come by.
//
// Each change of source (a move, a resume) starts the estimate over but keeps
// wall time: the line at the change is carried over, and what the new
// source's first frames lag behind it is a gap, filled with silence of its
// length before them and reported, once the source has delivered for a
// moment, when above the jitter bound. Back from nothing, the reads after the
// first correct the gap the first one placed, at the next gap or the stop. While
// the source is gone (an outage, a suspended sink) silence is owed as time
// passes, and at a stop the recording is brought up to wall time.
class CaptureTimeline {
  public:
    using Time = std::chrono::steady_clock::time_point;

    struct Settings {
        // Late reads of up to this much are ordinary delivery jitter.
        double jitterBound = 0.25;
        // A shortfall must hold this long: after a stall the server may still
        // be sending what it kept.
        double confirmAfter = 0.2;
        double bucketSeconds = 1.0;
        size_t windowBuckets = 30;
        // With fewer minima than this, the level alone is used (no slope).
        size_t fitBuckets = 4;
        // A new source is measured against the carried line after this long.
        double settleSeconds = 0.3;
        // During an outage silence stays this far behind wall time, so that a
        // source coming back with a shorter delay finds nothing to undo.
        double outageHoldBack = 0.2;
    };

    // Whether a gap of a gone source is reported as a loss, or is announced
    // otherwise (a server outage has its own lines).
    enum class GapReport { report, silent };

    explicit CaptureTimeline(double rate);
    CaptureTimeline(double rate, Settings settings);

    // Position 0 at now; the first source's delay is not a gap.
    void start(Time now);
    // Frames the source delivered (a hole the server has no data for
    // counts). The first after a change may owe silence for the gap before
    // them: take it before appending them.
    void arrived(Time now, uint64_t frames);
    // The source has nothing more to hand over for now: judge the lag.
    void caughtUp(Time now);
    // The source changed (moved, resumed): a new estimate, the same wall time.
    void sourceChanged(Time now);
    // Nothing will come until sourceChanged.
    void sourceGone(Time now, GapReport report);
    // While the source is gone: owes silence as wall time passes.
    void tick(Time now);
    // At a stop: a source that is gone, or that has sent nothing since it
    // changed, leaves silence up to wall time.
    void finish(Time now);

    // Silence owed, at most maxFrames of it; 0 when none is.
    uint64_t takeSilence(uint64_t maxFrames);
    // Seconds lost since the last call, to be reported; none when nothing was.
    std::optional<double> takeLoss();

    // The source's rate against the monotonic clock, as estimated now.
    double sourceRate() const;
    bool sourceGone() const { return gone_; }

  private:
    struct Point {
        double t;
        double lag;
    };

    double seconds(Time now) const;
    double lagAt(double t) const;
    double baseline(double t) const;
    void owe(double seconds);
    // Silence for a gap of the source, less what an earlier gap over-filled
    // or more what it left short; returns the seconds owed.
    double oweGap(double seconds);
    void settle(double t);
    void sample(double t, double lag);
    void refit();
    void closeGap();
    void resetEstimate();

    const double rate_;
    const Settings settings_;

    Time origin_{};
    uint64_t accounted_ = 0;  // frames delivered and silence owed, since start
    uint64_t owed_ = 0;       // silence not yet taken
    double lossToReport_ = 0;

    // The current source.
    bool settled_ = false;
    bool gone_ = false;
    std::optional<double> firstRead_;  // since it changed
    double segmentLeast_ = 0;          // its least lag before it settled
    bool remeasure_ = false;           // ... taken afresh at the next read
    std::optional<double> carried_;    // the line at the last change
    double lagAtChange_ = 0;           // when it came back; infinite after a move
    // How much later than the line a read typically comes: the first read of
    // a new source is measured against the line plus this, not the line.
    double readExcess_ = 0;
    double gap_ = 0;     // silence owed since the change
    double credit_ = 0;  // silence given beyond a gap (or, below 0, owed), for the next
    GapReport gapReport_ = GapReport::report;

    // The line: least lag, then a fit over per-bucket minima.
    double leastLag_ = 0;
    std::deque<Point> minima_;
    std::optional<Point> bucketLeast_;
    double bucketStart_ = 0;
    bool fitted_ = false;
    double slope_ = 0;
    double intercept_ = 0;  // at t = 0

    // A shortfall seen while perhaps still catching up.
    std::optional<Point> shortfall_;  // when first seen, and its lag
};

}  // namespace marrowfen
