/*
 * Builds the recorder, applies its state transitions and answers queries about it. The constructor
 * gives the sample path a factory that picks the sink: PCM on standard output in stream mode,
 * otherwise a file in the format outURL_ calls for. Each query takes the lock that guards its
 * field or asks the sample path.
 */
#include "session/audio_recorder.h"

#include "sink/encoded_file_sink.h"
#include "sink/output_format.h"
#include "sink/pcm_stream_sink.h"
#include "sink/wav_file_sink.h"

namespace marrowfen {

AudioRecorder::AudioRecorder(RecorderServices services, std::string outURL, int64_t timeoutSeconds,
                             ResamplerChoice resampling)
    : services_(std::move(services)),
      transcript_(services_.log),
      samplePath_(
          resampling,
          [this, channels = resampling.outputChannels()]() -> std::unique_ptr<Sink> {
              // Evaluated when the factory is called, so the mode may be set after construction.
              // The flag and outURL_ are declared after samplePath_, so the factory must not be
              // called before they are initialised.
              if (streamPCMMode()) {
                  return std::make_unique<PcmStreamSink>(services_.stdoutHandle, transcript_,
                                                         channels);
              }
              switch (outputFormatFor(outURL_)) {
                  case OutputFormat::flac:
                      return std::make_unique<EncodedFileSink>(outURL_, transcript_, Codec::flac,
                                                               channels);
                  case OutputFormat::opus:
                      return std::make_unique<EncodedFileSink>(outURL_, transcript_, Codec::opus,
                                                               channels);
                  case OutputFormat::wav:
                      break;
              }
              return std::make_unique<WavFileSink>(outURL_, transcript_, channels);
          },
          services_.events),
      outURL_(std::move(outURL)),
      timeoutSeconds_(timeoutSeconds),
      microphone_(resampling.microphone),
      resampling_(resampling) {
    transcript_.attachEvents(services_.events);
}

// Releases what it holds and nothing more: no stop, no finalisation, no line.
AudioRecorder::~AudioRecorder() = default;

SessionTransition AudioRecorder::take(SessionEvent event) {
    std::lock_guard lock(stateMutex_);
    // Reading and replacing the state under one lock keeps two events from both acting on the same
    // old state. The caller carries out the returned action after the lock is released.
    const SessionTransition t = transition(state_, event);
    state_ = t.next;
    if (t.action == SessionAction::stopAfterSetup) stopAfterSetup_ = true;
    return t;
}

bool AudioRecorder::stopRequested() const {
    std::lock_guard lock(stateMutex_);
    return stopAfterSetup_;
}

SessionState AudioRecorder::state() const {
    std::lock_guard lock(stateMutex_);
    return state_;
}

int64_t AudioRecorder::totalFrames() const {
    return samplePath_.totalFrames();
}

bool AudioRecorder::hasStream() const {
    std::lock_guard lock(controlMutex_);
    return stream_ != nullptr;
}

bool AudioRecorder::hasAudioFile() const {
    return samplePath_.holdsOutput();
}

bool AudioRecorder::hasPendingTimeout() const {
    std::lock_guard lock(controlMutex_);
    // A cancelled item may still be held here, so the pointer alone does not show that a time
    // limit is pending.
    return timeoutWorkItem_ != nullptr && !timeoutWorkItem_->isCancelled();
}

int AudioRecorder::finishStatus() const {
    // A failed sample path turns the ordinary status 0 into 2, even when the stop itself went
    // normally.
    return samplePath_.failed() ? kStatusRecordingLost : kStatusStopped;
}

}  // namespace marrowfen
