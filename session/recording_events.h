#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "session/level_meter.h"
#include "transcript/event_log.h"

namespace marrowfen {

// The events of a recording as its frames are handed to the sink: "started"
// at the first frame, with the wall-clock time that frame was captured, then
// "level" every tenth of a second of output. Without an event log it does
// nothing. Used under the sample path's lock, one block at a time.
class RecordingEvents {
  public:
    explicit RecordingEvents(EventLog* log) : log_(log) {}

    bool enabled() const { return log_ != nullptr; }
    // A recording begins in an output of this rate and these channels; path
    // is the file, none for the stream.
    void begin(double rate, uint32_t channels, std::optional<std::string> path);
    // A block of the recorded output arrived; its first frame was captured
    // at `captured` (seconds on the steady clock).
    void outputBlock(double captured);
    // Frames handed to the sink; outputOpen: the sink has somewhere to put
    // them (a file that could not be created takes none).
    void written(std::span<const float> frames, bool outputOpen);
    // Output frames of this recording so far.
    int64_t frames() const { return meter_ ? meter_->frames() : 0; }
    // Where the silence of a loss of `seconds` on `channel` begins. The
    // capture says how long a loss was only after the audio that followed
    // it, so the gap is the end of the latest run of digital silence that
    // long; without one (the audio around it was silent too), the frames
    // now less its length.
    int64_t gapStart(double seconds, uint32_t channel) const;
    double rate() const { return rate_; }
    const std::optional<std::string>& path() const { return path_; }

  private:
    EventLog* const log_;
    std::optional<LevelMeter> meter_;
    double rate_ = 0;
    uint32_t channels_ = 1;
    std::optional<std::string> path_;
    std::optional<double> firstCaptured_;
    bool started_ = false;

    // Runs of exact zeros on the first two channels: the one under way and
    // the last few long enough to be a loss's silence.
    struct Run {
        int64_t start = -1;  // -1: none under way
        int64_t end = 0;
    };
    static constexpr size_t kRunsKept = 8;
    // The last kRunsKept runs that ended, oldest first, in a ring that
    // allocates nothing.
    struct Runs {
        std::array<Run, kRunsKept> ring{};
        size_t count = 0;  // runs ever added
        void add(Run run) { ring[count++ % kRunsKept] = run; }
        size_t size() const { return std::min(count, kRunsKept); }
        // i = 0 the newest.
        const Run& newest(size_t i) const { return ring[(count - 1 - i) % kRunsKept]; }
    };
    void trackSilence(std::span<const float> frames);
    std::array<Run, 2> silence_{};
    std::array<Runs, 2> runs_{};
};

}  // namespace marrowfen
