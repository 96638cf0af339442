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
// A report costs a round trip to the server, as many messages as the read
// itself. Each is asked for at every read while a new stream's line is
// placed (its first kEveryReadSeconds: the aligned sources settle where the
// first reads put them, and bend out of a bad start only slowly), then one
// every kSparseSeconds. The line rests on the earliest reads of the last
// two seconds, so late ones in between cost nothing; early ones would move
// it. So a report serves only the read that follows it: carried on over
// several reads, a stretch the source did not capture meanwhile would put
// them too early.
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
    // follows it too early.
    static constexpr double kMaxAheadSeconds = 0.25;
    // Reports at every read for this long after a stream starts...
    static constexpr double kEveryReadSeconds = 2.0;
    // ...and one at most this often after that.
    static constexpr double kSparseSeconds = 0.5;
    // Frames held back beyond this are a report gone wrong, not buffering.
    static constexpr double kMaxHeldSeconds = 0.5;

    explicit ServerPosition(double rate) : rate_(rate) {}

    // The server's report, current at seconds: it had written writeIndex
    // frames, and we had consumed up to readIndex by its count, when our own
    // count was ourFrames.
    void report(double seconds, int64_t writeIndex, int64_t readIndex, int64_t ourFrames);
    // A new stream: its indices start again, and its line is placed anew.
    void restart();

    // Whether a report is to be asked for at the read at seconds; if so, it
    // is taken as asked for.
    bool wantsReport(double seconds);

    // The read at arrivedAt ends with our frame ourFrames: when that frame
    // was captured at the latest. Uses up the report it rests on.
    double readEnd(double arrivedAt, int64_t ourFrames);

  private:
    struct Report {
        double seconds;
        int64_t writeIndex;
        int64_t offset;  // the stream's index less ours
    };
    double rate_;
    std::optional<Report> report_;
    std::optional<double> firstAsked_;
    double lastAsked_ = 0;
};

}  // namespace marrowfen
