#pragma once

#include <deque>
#include <utility>

#include <cstdint>

namespace marrowfen {

// A source's position against the monotonic clock, learnt from when its
// blocks arrive: a straight line of frames delivered against time. Its
// slope is fitted by least squares to the arrivals of the last minute or so
// (older ones fade out), so that the jitter of each arrival averages away
// and the slope is the source's true rate to a few ppm; until there is
// enough to go on, it leans towards the rate the source states. Where the
// line lies is set by the earliest arrivals of the last few seconds: a
// block is late by however long the server and the scheduler took, never
// early, and a server that falls behind for seconds and then catches up
// (a sink's monitor can) would drag a fitted mean along with it.
//
// One owner calls it; it is not for sharing between threads.
class SourceClock {
  public:
    struct Settings {
        double nominalRate = 48000;  // frames per second, as the source says
        double memorySeconds = 60;   // arrivals fade with this time constant
        // How strongly the slope leans towards the nominal rate, in the
        // units of the arrivals' spread in time (seconds squared, weighted).
        double nominalWeight = 500;
        // The arrivals that place the line: the last this many seconds'.
        double envelopeSeconds = 2;
    };
    explicit SourceClock(Settings settings);

    // The source had delivered frames frames in all by seconds on the clock.
    void observe(double seconds, double frames);
    // The next block starts afresh (a new device, after an outage).
    void restart();

    bool started() const { return count_ > 0; }
    // The arrivals so far span this long.
    double spanSeconds() const { return lastSeconds_ - firstSeconds_; }
    // Frames the source had delivered at seconds, on the fitted line.
    double positionAt(double seconds) const;
    // When the fitted line reaches frames.
    double timeOf(double frames) const;
    // Frames per second, as measured.
    double rate() const { return rate_; }

  private:
    void fit();
    void placeOnEarliest();

    Settings settings_;
    int64_t count_ = 0;
    double firstSeconds_ = 0;
    double lastSeconds_ = 0;  // the origin of the sums' time
    double lastFrames_ = 0;   // the origin of the sums' frames
    // Weighted sums of 1, x, y, x², xy, with x and y measured from the
    // origin, which moves to every new arrival: the sums stay small however
    // long the recording.
    double w_ = 0, x_ = 0, y_ = 0, xx_ = 0, xy_ = 0;
    // The fitted slope.
    double rate_ = 0;
    // The arrivals of the last envelopeSeconds, and the line they place: it
    // reaches lastFrames_ at reachedLast_.
    std::deque<std::pair<double, double>> recent_;
    double reachedLast_ = 0;
};

}  // namespace marrowfen
