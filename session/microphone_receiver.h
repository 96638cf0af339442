#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "capture/capture_stream.h"
#include "session/sample_path.h"

namespace marrowfen {

class AudioRecorder;

// The microphone's capture, as the recorder hears it: its blocks go straight
// to the microphone's side of the sample path, and what happens to the input
// is the microphone's own news, never the recording's end. A stream holds its
// receiver and its events weakly, and this holds the recorder weakly, so none
// keeps another alive.
class MicrophoneReceiver final : public BlockReceiver, public CaptureEvents {
  public:
    // path and gate belong to the recorder: they are touched only while the
    // recorder is locked alive.
    MicrophoneReceiver(std::weak_ptr<AudioRecorder> recorder, SamplePath& path,
                       const std::atomic<bool>& gate)
        : recorder_(std::move(recorder)), path_(path), gate_(gate) {}

    void captureDidDeliver(CaptureStream& stream, const AudioBlock& block) override;
    void captureDidEndBatch(CaptureStream& stream) override;
    // The input went and none is left: its channel is silence until the
    // capture finds one again.
    void captureDidStop(CaptureStream& stream, const Error& error) override;
    // The capture records another input now (the default changed, or one
    // came back after a loss).
    void captureDidMove(CaptureStream& stream, const std::string& description) override;
    void captureDidLoseAudio(CaptureStream& stream, double seconds) override;

  private:
    const std::weak_ptr<AudioRecorder> recorder_;
    SamplePath& path_;
    const std::atomic<bool>& gate_;
};

}  // namespace marrowfen
