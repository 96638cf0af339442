#pragma once

#include <cstdint>
#include <optional>

namespace marrowfen {

// When the frames a read ends with were captured, from the server's own
// account as well as from when they reached us. A server may sit on frames
// it has captured: pipewire-pulse sends a record stream whole fragments, and
// now and then keeps a graph cycle's worth back for seconds, so a read's
// arrival can be 10 ms later than the capture for a long stretch. Its timing
// report says how far its writing had got (write index) at an instant; the
// frames between our read and that index had been captured by then. Both
// are bounds from above (the server writes a frame after capturing it, we
// read it after that), so the earlier of the two is the nearer.
//
// Frames are counted in the stream's own index: our count plus whatever the
// server dropped before sending (its read index runs ahead of ours then).
// Any error left (frames in flight when the report was made) only makes the
// report's bound later, never earlier than the capture.
//
// Times in seconds on the steady clock. One owner calls it (the loop thread,
// like the stream it belongs to); not for sharing between threads.
class ServerPosition {
  public:
    // A report older than this says too little about the read at hand.
    static constexpr double kMaxAgeSeconds = 0.5;
    // Frames past the report are carried on from it at the rate only this
    // far, a file mode read and a slow answer: a stretch the source did not
    // capture (a stall, the graph reconfigured as a stream joins) puts what
    // follows it too early. Reports asked for every 0.25 s instead of at
    // every read, carried on over 0.1 s, put the microphone 10 to 48 ms off
    // in 9 of 20 PipeWire runs: each stream's line must rest on reports as
    // often as the other's.
    static constexpr double kMaxAheadSeconds = 0.25;
    // Frames held back beyond this are a report gone wrong, not buffering.
    static constexpr double kMaxHeldSeconds = 0.5;

    explicit ServerPosition(double rate) : rate_(rate) {}

    // The server's report, current at seconds: it had written writeIndex
    // frames, and we had consumed up to readIndex by its count, when our own
    // count was ourFrames.
    void report(double seconds, int64_t writeIndex, int64_t readIndex, int64_t ourFrames);
    // A new stream: its indices start again.
    void restart() { report_.reset(); }

    // The read at arrivedAt ends with our frame ourFrames: when that frame
    // was captured at the latest.
    double readEnd(double arrivedAt, int64_t ourFrames) const;

  private:
    struct Report {
        double seconds;
        int64_t writeIndex;
        int64_t offset;  // the stream's index less ours
    };
    double rate_;
    std::optional<Report> report_;
};

}  // namespace marrowfen
