/*
 * Builds each protocol line as text and passes it to the sink through line() or, where a
 * controller waits, flushedLine(). Where an event log is attached, the methods that send an event
 * do so before they write the line and give it the raw text, since JSON has escaping of its own;
 * the line takes outside text through escapeOutsideText. A changed word here has to change in the
 * tests and in the README's table too.
 */
#include "transcript/transcript.h"

#include <cstdio>

#include "transcript/number_format.h"
#include "transcript/outside_text.h"

namespace marrowfen {

namespace {
std::string flag(bool on) {
    // std::to_string would give 1 or 0 for a bool; the protocol says true or false.
    return on ? "true" : "false";
}
}  // namespace

void Transcript::line(std::string text) {
    // The newline goes out in the same writeLine call as the text, so the two reach the sink as
    // one piece.
    text += '\n';
    out_.writeLine(text);
}

void Transcript::flushedLine(std::string text) {
    line(std::move(text));
    out_.flush();
}

void Transcript::startup(const std::string& outputPath, int64_t timeoutSeconds, bool warm,
                         bool stream) {
    flushedLine("Audio Recorder starting. Output: " + escapeOutsideText(outputPath) +
                ", Timeout: " + std::to_string(timeoutSeconds) + "s, Warm: " + flag(warm) +
                ", Stream: " + flag(stream));
}

void Transcript::warmInitializing() {
    flushedLine("[WARM] Initializing ScreenCaptureKit...");
}

void Transcript::permissionRequested() {
    flushedLine("Requesting Screen Recording permission...");
}

void Transcript::warmReady(double seconds) {
    // Two lines under one flush: the one after WARM_READY covers both. The second is a bare token
    // that a controller can match as a whole line.
    line("[WARM] Ready in " + formatSeconds(seconds) + "s. Waiting for 'start' command...");
    flushedLine("WARM_READY");
}

void Transcript::warmRecordingStarted() {
    flushedLine("[WARM] Recording started");
}

void Transcript::captureStarted() {
    flushedLine("AudioRecorder capture started.");
}

void Transcript::startError(std::string_view description) {
    if (events_) events_->error(description);
    line("Error: " + escapeOutsideText(description));
}

void Transcript::timingBegin() {
    flushedLine("[TIMING] start() begin");
}

void Transcript::timingPermission(double seconds) {
    flushedLine("[TIMING] Permission check: " + formatSeconds(seconds) + "s");
}

void Transcript::timingListing(double seconds, size_t outputs) {
    flushedLine("[TIMING] Get shareable content: " + formatSeconds(seconds) + "s (" +
                std::to_string(outputs) + " displays)");
}

void Transcript::timingStreamSetup(double seconds) {
    flushedLine("[TIMING] Stream setup: " + formatSeconds(seconds) + "s");
}

void Transcript::timingStartCapture(double seconds) {
    flushedLine("[TIMING] startCapture(): " + formatSeconds(seconds) + "s");
}

void Transcript::timingTotal(double seconds) {
    line("[TIMING] Total startup: " + formatSeconds(seconds) + "s");
}

void Transcript::commandEcho(bool streamMode, std::string_view text) {
    // The parentheses are needed: + binds tighter than ?:, so without them the echoed text would
    // be joined to the second choice alone and be lost in stream mode.
    flushedLine((streamMode ? "Stream received command: " : "Received command: ") +
                escapeOutsideText(text));
}

void Transcript::signalReceived(std::string_view signalName) {
    // Not escaped, so signalName has to be a plain name such as SIGTERM.
    flushedLine("Received " + std::string(signalName));
}

void Transcript::timeoutReached() {
    line("Timeout reached. Stopping recording.");
}

void Transcript::outputFileOpened(std::string_view path) {
    if (events_) events_->fileOpened(path);
    line("Output file opened: " + escapeOutsideText(path));
}

void Transcript::outputFileFailed(std::string_view description) {
    // A file that cannot be created is told through the same event method as a failed write. The
    // description has to tell the two apart, because the line's opening words are not part of the
    // event.
    if (events_) events_->writeError(description);
    line("Failed to create output file: " + escapeOutsideText(description));
}

void Transcript::firstBufferWritten(int64_t frames, uint32_t inputFrames, double inputRate) {
    line("First buffer written: " + std::to_string(frames) + " frames (from " +
         std::to_string(inputFrames) + " @ " + formatRate(inputRate) + "Hz)");
}

void Transcript::firstPcmChunk(int64_t frames, uint32_t inputFrames, double inputRate) {
    // 16kHz is fixed text, not taken from an argument. 1024 frames at 48000 Hz make about 341 at
    // that rate, the pair the tests use.
    flushedLine("Stream: first PCM chunk " + std::to_string(frames) + " frames (from " +
                std::to_string(inputFrames) + " @ " + formatRate(inputRate) + "Hz -> 16kHz)");
}

void Transcript::writeError(std::string_view description) {
    if (events_) events_->writeError(description);
    line("Write error: " + escapeOutsideText(description));
}

void Transcript::failuresRepeated(std::string_view what, int64_t times) {
    if (events_) events_->writeError(what, times);
    // The opening words go out unescaped, so they have to be text without line breaks, such as
    // "Write error"; with 46 the line ends in "repeated 46 more times".
    line(std::string(what) + ": repeated " + std::to_string(times) + " more times");
}

void Transcript::streamFramesDropped(int64_t frames) {
    // No event from here: EventLog::streamDropped also needs the frame where the gap sits, which
    // this method does not get.
    line("Stream: dropped " + std::to_string(frames) +
         " frames: standard output was not read in time");
}

void Transcript::streamReaderGone() {
    if (events_) events_->readerGone();
    line("Stream: standard output was closed by its reader");
}

void Transcript::streamStoppedWithError(std::string_view description) {
    if (events_) events_->captureError(description);
    line("Stream stopped with error: " + escapeOutsideText(description));
}

void Transcript::captureMoved(std::string_view outputDescription) {
    if (events_) events_->moved(outputDescription);
    line("Capture moved to " + escapeOutsideText(outputDescription));
}

void Transcript::applicationAdded(std::string_view name, std::string_view binary, int64_t pid) {
    if (events_) events_->applicationAdded(name, binary, pid);
    line("Application added: " + escapeOutsideText(name) + " (" + escapeOutsideText(binary) +
         ", pid " + std::to_string(pid) + ")");
}

void Transcript::applicationRemoved(std::string_view name, int64_t pid) {
    if (events_) events_->applicationRemoved(name, pid);
    line("Application removed: " + escapeOutsideText(name) + " (pid " + std::to_string(pid) + ")");
}

void Transcript::noApplicationPlaying(std::string_view name) {
    if (events_) events_->applicationMissing(name);
    line("No stream of " + escapeOutsideText(name) +
         " is playing yet; recording silence until one starts");
}

void Transcript::microphoneFound(std::string_view inputDescription) {
    line("Microphone: " + escapeOutsideText(inputDescription));
}

void Transcript::microphoneMoved(std::string_view inputDescription) {
    line("Microphone moved to " + escapeOutsideText(inputDescription));
}

void Transcript::microphoneLost() {
    if (events_) events_->microphoneLost();
    flushedLine("Microphone lost; its channel is silent until an input returns");
}

void Transcript::captureResumed() {
    if (events_) events_->resumed();
    line("Capture resumed");
}

void Transcript::audioLost(double seconds) {
    // EventLog::lost needs a frame and a source that are not arguments here, so this writes the
    // line alone.
    line("Capture lost " + formatSeconds(seconds) + "s of audio; filled with silence");
}

void Transcript::stopping(bool synchronous) {
    if (events_) events_->stopping();
    line(synchronous ? "Stopping recording..." : "Stopping...");
}

void Transcript::streamReleased() {
    line("SCStream stopped and released");
}

void Transcript::convertedToInt16(int64_t frames) {
    line("Converted to Int16: " + std::to_string(frames) + " frames");
}

void Transcript::int16ConversionError(std::string_view description) {
    line("Int16 conversion error: " + escapeOutsideText(description));
}

void Transcript::recordingKeptAs(std::string_view path) {
    // Has to run before EventLog::stopped, which then names this path in place of the one it is
    // given.
    if (events_) events_->keptAs(path);
    line("Output path now names another file; recording kept as " + escapeOutsideText(path));
}

void Transcript::echoReduction(bool measured, double decibels) {
    if (!measured) {
        line("Echo reduction: none measured (the output never played)");
        // decibels is not read in this case, so a caller may pass 0.
        return;
    }
    char text[64];
    // One decimal: 27.349 becomes 27.3. snprintf cuts a text longer than the buffer and does not
    // overrun it.
    std::snprintf(text, sizeof text, "Echo reduction: %.1f dB", decibels);
    line(text);
}

void Transcript::recordingStopped(int64_t frames) {
    line("Recording stopped. Total frames: " + std::to_string(frames));
}

}  // namespace marrowfen
