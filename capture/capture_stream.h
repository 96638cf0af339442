#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "capture/audio_block.h"
#include "dispatch/serial_queue.h"

namespace marrowfen {

class CaptureStream;

// A playback stream of an application, as its player describes it.
struct PlayingApplication {
    std::string name;    // empty when the player gives none
    std::string binary;  // empty when the player gives none
    int64_t pid = 0;     // 0 when the player gives none
};

// Receives the captured blocks, on the queue it was registered with, one at a
// time in capture order.
class BlockReceiver {
  public:
    virtual ~BlockReceiver() = default;
    virtual void captureDidDeliver(CaptureStream& stream, const AudioBlock& block) = 0;
    // Ends a run of blocks handed over together: none follows at once, so
    // whatever waits for a quiet moment may run now.
    virtual void captureDidEndBatch(CaptureStream& /*stream*/) {}
};

// Told what happens to a capture's source. Calls come after every block
// captured before the event.
class CaptureEvents {
  public:
    virtual ~CaptureEvents() = default;
    // The capture stopped because of an error.
    virtual void captureDidStop(CaptureStream& stream, const Error& error) = 0;
    // Capture now records another device (the default changed, or the one
    // recorded went away); description names it for people.
    virtual void captureDidMove(CaptureStream&, const std::string& /*description*/) {}
    // Capture runs again after it stopped with an error; the blocks go on
    // the same timeline, the outage filled with silence.
    virtual void captureDidResume(CaptureStream&) {}
    // The source dropped this much audio; the blocks carry silence in its
    // place so later audio keeps its time.
    virtual void captureDidLoseAudio(CaptureStream&, double /*seconds*/) {}
    // An application capture: a matching application's stream joined the
    // mix, or left it.
    virtual void captureDidAddApplication(CaptureStream&, const PlayingApplication&) {}
    virtual void captureDidRemoveApplication(CaptureStream&, const PlayingApplication&) {}
    // An application capture found no stream of name playing at its start.
    virtual void captureFoundNoApplication(CaptureStream&, const std::string& /*name*/) {}
};

using CompletionHandler = std::function<void(std::optional<Error>)>;

// One running capture of one source. Every answer (start, stop) arrives
// exactly once, on a thread of the capture, never on the thread that asked.
class CaptureStream {
  public:
    virtual ~CaptureStream() = default;
    // The stream keeps the queue; it holds the receiver weakly, so a
    // receiver that is gone simply receives nothing. A second receiver
    // replaces the first.
    virtual std::optional<Error> deliverTo(std::weak_ptr<BlockReceiver> receiver,
                                           std::shared_ptr<SerialQueue> queue) = 0;
    virtual void startCapture(CompletionHandler done) = 0;
    virtual void stopCapture(CompletionHandler done) = 0;
    // Hands over at once what was captured and is still held back for a
    // batch, a partial block included; returns without waiting for it to be
    // handled. Anything posted to the receiver's queue afterwards runs after it.
    virtual void flushBlocks() {}
    // Before a stop: a source that is gone (a suspended output, a server
    // outage), or silent since it changed, leaves silence up to now, so the
    // recording keeps wall time; then hands over as flushBlocks does.
    virtual void catchUpWithWallTime() { flushBlocks(); }
};

}  // namespace marrowfen
