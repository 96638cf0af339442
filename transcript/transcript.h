#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "descriptors/console.h"
#include "transcript/event_log.h"

namespace marrowfen {

// Every line the recorder writes on standard error, one method a line. The
// lines are a protocol that controlling processes parse: the wording lives
// here and nowhere else. A method flushes when a controller waits for its
// line; the others leave the flush to the next line that needs one. Text from
// outside (paths, echoed commands, error and device descriptions) is escaped
// (see escapeOutsideText), so that every call writes exactly one line.
class Transcript {
  public:
    explicit Transcript(LineSink& out) : out_(out) {}
    LineSink& sink() { return out_; }
    // With --events-fd: the lines that tell a change of state (an error, a
    // move, a loss of the reader...) also go out as events. Set before any
    // other thread uses the transcript; null for none.
    void attachEvents(EventLog* events) { events_ = events; }
    EventLog* events() const { return events_; }

    // Start-up.
    void startup(const std::string& outputPath, int64_t timeoutSeconds, bool warm, bool stream);
    void warmInitializing();
    void permissionRequested();
    void warmReady(double seconds);  // the ready line and WARM_READY
    void warmRecordingStarted();
    void captureStarted();
    void startError(std::string_view description);

    // Direct mode's start-up phases.
    void timingBegin();
    void timingPermission(double seconds);
    void timingListing(double seconds, size_t outputs);
    void timingStreamSetup(double seconds);
    void timingStartCapture(double seconds);
    void timingTotal(double seconds);

    // Commands and signals.
    void commandEcho(bool streamMode, std::string_view text);
    void signalReceived(std::string_view signalName);
    void timeoutReached();

    // The recording.
    void outputFileOpened(std::string_view path);
    void outputFileFailed(std::string_view description);
    void firstBufferWritten(int64_t frames, uint32_t inputFrames, double inputRate);
    void firstPcmChunk(int64_t frames, uint32_t inputFrames, double inputRate);
    void writeError(std::string_view description);
    void failuresRepeated(std::string_view what, int64_t times);
    void streamFramesDropped(int64_t frames);
    void streamReaderGone();

    // Capture events.
    void streamStoppedWithError(std::string_view description);
    void captureMoved(std::string_view outputDescription);
    void captureResumed();
    void audioLost(double seconds);
    void applicationAdded(std::string_view name, std::string_view binary, int64_t pid);
    void applicationRemoved(std::string_view name, int64_t pid);
    void noApplicationPlaying(std::string_view name);
    // The microphone (--mic): found at set-up, moved with the default input,
    // lost (flushed: the user's voice is no longer recorded).
    void microphoneFound(std::string_view inputDescription);
    void microphoneMoved(std::string_view inputDescription);
    void microphoneLost();

    // Stopping.
    void stopping(bool synchronous);
    void streamReleased();
    void convertedToInt16(int64_t frames);
    void int16ConversionError(std::string_view description);
    void recordingKeptAs(std::string_view path);
    // With --echo-cancel: by how much the microphone's echo fell.
    void echoReduction(bool measured, double decibels);
    void recordingStopped(int64_t frames);

  private:
    void line(std::string text);
    void flushedLine(std::string text);

    LineSink& out_;
    EventLog* events_ = nullptr;  // set once, before the threads that write lines
};

}  // namespace marrowfen
