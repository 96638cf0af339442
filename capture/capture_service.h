#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capture/sample_buffer.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/error.h"

namespace marrowfen {

// The capture seam: a source of the computer's audio output. Every answer
// (content, start, stop) arrives exactly once, on a thread of the service,
// never on the thread that asked.

struct Display {
    uint32_t displayID = 0;
};

struct ShareableContent {
    std::vector<Display> displays;  // in the service's order
};

// The content to capture: one display and the windows left out of it.
struct ContentFilter {
    Display display;
    std::vector<uint32_t> excludedWindows;
};

struct FrameInterval {
    int64_t value = 0;
    int32_t timescale = 0;
    bool operator==(const FrameInterval&) const = default;
};

// How captured audio reaches the output.
enum class AudioDelivery {
    // Whole blocks of a fixed length, handed over a few at a time: a
    // recording to a file wakes the process seldom. Blocks wait for their
    // batch until more audio comes, flushBlocks is called or the capture stops.
    batched,
    // What the source hands over, as soon as it does, whatever its length:
    // a live stream waits for nothing.
    immediate,
};

// What a stream captures. Fields not set keep these defaults.
struct StreamConfiguration {
    uint32_t width = 1920;
    uint32_t height = 1080;
    FrameInterval minimumFrameInterval{};
    bool capturesAudio = false;
    bool excludesCurrentProcessAudio = false;
    int32_t sampleRate = 48000;
    int32_t channelCount = 2;
    bool showsCursor = true;
    AudioDelivery audioDelivery = AudioDelivery::batched;
    bool operator==(const StreamConfiguration&) const = default;
};

enum class StreamOutputType : int { screen = 0, audio = 1 };

class CaptureStream;

// Receives the captured blocks, on the queue it was registered with, one at a
// time in capture order.
class StreamOutput {
  public:
    virtual ~StreamOutput() = default;
    virtual void streamDidOutputSampleBuffer(CaptureStream& stream, const SampleBuffer& buffer,
                                             StreamOutputType type) = 0;
    // Ends a run of blocks handed over together: none follows at once, so
    // whatever waits for a quiet moment may run now.
    virtual void streamDidEndBatch(CaptureStream& /*stream*/) {}
};

// Told when a stream stops because of an error, and of what happens to its
// source meanwhile. Calls come after every block captured before the event.
class StreamDelegate {
  public:
    virtual ~StreamDelegate() = default;
    virtual void streamDidStopWithError(CaptureStream& stream, const CaptureError& error) = 0;
    // Capture now records another output (the default changed, or the one
    // recorded went away); outputDescription names it for people.
    virtual void streamDidMove(CaptureStream&, const std::string& /*outputDescription*/) {}
    // Capture runs again after it stopped with an error; the blocks go on
    // the same timeline, the outage filled with silence.
    virtual void streamDidResume(CaptureStream&) {}
    // The source dropped this much audio; the blocks carry silence in its
    // place so later audio keeps its time.
    virtual void streamDidLoseAudio(CaptureStream&, double /*seconds*/) {}
};

using CompletionHandler = std::function<void(std::optional<CaptureError>)>;

class CaptureStream {
  public:
    virtual ~CaptureStream() = default;
    // The stream keeps the queue; it holds the output weakly, so an output
    // that is gone simply receives nothing.
    virtual std::optional<CaptureError> addStreamOutput(std::weak_ptr<StreamOutput> output,
                                                        StreamOutputType type,
                                                        std::shared_ptr<SerialQueue> queue) = 0;
    virtual void startCapture(CompletionHandler done) = 0;
    virtual void stopCapture(CompletionHandler done) = 0;
    // Hands over at once what was captured and is still held back for a
    // batch, a partial block included; returns without waiting for it to be
    // handled. Anything posted to the output's queue afterwards runs after it.
    virtual void flushBlocks() {}
    // Before a stop: a source that is gone (a suspended output, a server
    // outage), or silent since it changed, leaves silence up to now, so the
    // recording keeps wall time; then hands over as flushBlocks does.
    virtual void catchUpWithWallTime() { flushBlocks(); }
};

using ContentHandler = std::function<void(std::variant<ShareableContent, CaptureError>)>;

class CaptureService {
  public:
    virtual ~CaptureService() = default;
    virtual bool preflightAccess() = 0;
    virtual bool requestAccess() = 0;
    virtual void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                                     ContentHandler done) = 0;
    virtual uint32_t mainDisplayID() = 0;
    virtual std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                                      const StreamConfiguration& configuration,
                                                      std::weak_ptr<StreamDelegate> delegate) = 0;
};

}  // namespace marrowfen
