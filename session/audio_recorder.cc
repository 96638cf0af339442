#include "session/audio_recorder.h"

namespace marrowfen {

AudioRecorder::AudioRecorder(RecorderServices services, std::string outURL, int64_t timeoutSeconds)
    : services_(std::move(services)), outURL_(std::move(outURL)), timeoutSeconds_(timeoutSeconds) {}

// Releases what it holds and nothing more: no stop, no finalisation, no line.
AudioRecorder::~AudioRecorder() = default;

int64_t AudioRecorder::totalFrames() const {
    std::lock_guard lock(sinkMutex_);
    return totalFrames_;
}

bool AudioRecorder::hasStream() const {
    std::lock_guard lock(controlMutex_);
    return stream_ != nullptr;
}

bool AudioRecorder::hasAudioFile() const {
    std::lock_guard lock(sinkMutex_);
    return audioFile_ != nullptr;
}

bool AudioRecorder::hasPendingTimeout() const {
    std::lock_guard lock(controlMutex_);
    return timeoutWorkItem_ != nullptr && !timeoutWorkItem_->isCancelled();
}

std::shared_ptr<WorkItem> AudioRecorder::armTimeout(
    std::function<void(std::shared_ptr<AudioRecorder>)> onFire) {
    std::weak_ptr<AudioRecorder> weak = weak_from_this();
    auto item =
        std::make_shared<WorkItem>([weak, onFire = std::move(onFire)] { onFire(weak.lock()); });
    {
        // Replaces, without cancelling, an action armed before.
        std::lock_guard lock(controlMutex_);
        timeoutWorkItem_ = item;
    }
    services_.mainQueue.asyncAfter(MainQueue::deadlineAfterSeconds(timeoutSeconds_), item);
    return item;
}

}  // namespace marrowfen
