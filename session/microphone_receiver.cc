/*
 * Passes a capture callback on only if the recorder can still be locked, and drops it otherwise:
 * audio goes to the sample path, changes of the input to the recorder.
 */
#include "session/microphone_receiver.h"

#include "session/audio_recorder.h"

namespace marrowfen {

void MicrophoneReceiver::captureDidDeliver(CaptureStream&, const AudioBlock& block) {
    // The local is never read, but holding it keeps path_ and gate_ valid until the write returns.
    if (auto recorder = recorder_.lock()) path_.writeMicrophone(block, gate_);
}

void MicrophoneReceiver::captureDidEndBatch(CaptureStream&) {
    if (auto recorder = recorder_.lock()) path_.endOfBatch();
}

void MicrophoneReceiver::captureDidStop(CaptureStream&, const Error&) {
    if (auto recorder = recorder_.lock()) recorder->microphoneLost();
}

void MicrophoneReceiver::captureDidMove(CaptureStream&, const std::string& description) {
    if (auto recorder = recorder_.lock()) recorder->microphoneMoved(description);
}

void MicrophoneReceiver::captureDidLoseAudio(CaptureStream&, double seconds) {
    if (auto recorder = recorder_.lock()) recorder->microphoneLostAudio(seconds);
}

}  // namespace marrowfen
