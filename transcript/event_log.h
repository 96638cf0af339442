#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "descriptors/json_lines_writer.h"

namespace marrowfen {

// Every event a controller reads on --events-fd: one JSON object a line, each
// with "event" (its name) and "t" (seconds since the process started, on the
// monotonic clock), one method an event. The stderr lines stay as they are;
// these say the same, and what they do not (levels, the wall-clock start,
// where a gap sits), as data. Levels may be dropped for a lagging reader;
// everything else is kept (JsonLinesWriter).
//
// Any thread: each call writes one whole object.
class EventLog {
  public:
    using Clock = std::function<double()>;

    EventLog(JsonLineSink& out, Clock secondsSinceStart)
        : out_(out), now_(std::move(secondsSinceStart)) {}

    // The options as understood, once capture runs.
    struct Settings {
        std::string mode;                 // "direct", "warm" or "stream"
        std::optional<std::string> path;  // the file; none for the stream
        double rate = 0;
        uint32_t channels = 1;
        float gain = 0;
        bool hq = false;
        std::string microphone;  // "off", "channel" or "mixed"
        std::string microphoneDevice;
        std::vector<std::string> applications;
        std::vector<std::string> excludedApplications;
        int64_t timeoutSeconds = 0;
    };
    void ready(const Settings& settings);
    // The first output frame: wallClock is when it was captured (RFC 3339).
    void started(std::string_view wallClock, double rate, uint32_t channels,
                 const std::optional<std::string>& path);
    // frame: output frames so far; one figure per channel.
    void level(int64_t frame, std::span<const float> peakDbfs, std::span<const float> rmsDbfs);
    // The silence in place of what was lost begins at output frame `frame`.
    void lost(int64_t frame, double seconds, std::string_view source);
    // The reader lagged: `frames` left out of the stream after the first
    // `frame` it received.
    void streamDropped(int64_t frame, int64_t frames);
    void stopped(int64_t frames, const std::optional<std::string>& path);

    // What the transcript's lines tell.
    void error(std::string_view message);
    void fileOpened(std::string_view path);
    void writeError(std::string_view message, int64_t repeated = 0);
    void readerGone();
    void captureError(std::string_view message);
    void moved(std::string_view device);
    void resumed();
    void applicationAdded(std::string_view name, std::string_view binary, int64_t pid);
    void applicationRemoved(std::string_view name, int64_t pid);
    void applicationMissing(std::string_view name);
    void microphoneMoved(std::string_view device);
    void microphoneLost();
    // An input again after microphoneLost.
    void microphoneBack(std::string_view device);
    void stopping();
    // The recording ended up under another name; stopped tells it as its path.
    void keptAs(std::string_view path);

    // UTC with milliseconds and "Z": 2027-01-04T21:05:37.123Z.
    static std::string wallClockText(int64_t millisecondsSinceEpoch);

  private:
    class Object;
    void write(Object&& object, JsonLineSink::Kind kind = JsonLineSink::Kind::kept);

    JsonLineSink& out_;
    const Clock now_;
    std::mutex mutex_;
    std::optional<std::string> keptAs_;  // mutex_
};

// A JSON string literal of text: quotes, backslashes and control characters
// escaped, bytes that are not UTF-8 as U+FFFD.
std::string jsonString(std::string_view text);

}  // namespace marrowfen
