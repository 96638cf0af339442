#include <variant>

#include "platform/creation_failure.h"
#include "session/audio_recorder.h"

namespace marrowfen {

namespace {
constexpr const char* kDomain = "AudioRecorder";
}

// A stop requested meanwhile ends the wait too: the set-up then unwinds, and
// a late answer only fills an Answer that its handler keeps alive.
template <typename T>
std::optional<T> AudioRecorder::awaitOnMain(
    const std::function<void(std::function<void(T)>)>& ask) {
    struct Answer {
        std::mutex mutex;
        std::optional<T> value;  // guarded by mutex
    };
    auto answer = std::make_shared<Answer>();
    MainQueue& mainQueue = services_.mainQueue;
    ask([answer, &mainQueue](T value) {
        {
            std::lock_guard lock(answer->mutex);
            if (answer->value) return;  // the service answered twice: keep the first
            answer->value.emplace(std::move(value));
        }
        mainQueue.wake();
    });
    mainQueue.runUntil([&] {
        if (stopRequested()) return true;
        std::lock_guard lock(answer->mutex);
        return answer->value.has_value();
    });
    if (stopRequested()) return std::nullopt;
    std::lock_guard lock(answer->mutex);
    return std::move(answer->value);
}

CaptureError AudioRecorder::setupCancelled() {
    return CaptureError{kDomain, 0, "The capture was stopped before it started."};
}

std::optional<CaptureError> AudioRecorder::checkPermission() {
    if (services_.capture.preflightAccess()) return std::nullopt;
    transcript_.permissionRequested();
    if (services_.capture.requestAccess()) return std::nullopt;
    return CaptureError{kDomain, 2, "Screen Recording permission denied"};
}

std::variant<ShareableContent, CaptureError> AudioRecorder::fetchShareableContent() {
    using Answer = std::variant<ShareableContent, CaptureError>;
    CaptureService& capture = services_.capture;
    auto answer = awaitOnMain<Answer>([&capture](std::function<void(Answer)> done) {
        capture.getShareableContent(false, true, std::move(done));
    });
    if (!answer) return setupCancelled();
    return std::move(*answer);
}

std::optional<CaptureError> AudioRecorder::checkDisplays(const ShareableContent& content) {
    if (content.displays.empty()) return CaptureError{kDomain, 1, "No displays found"};
    return std::nullopt;
}

std::pair<ContentFilter, StreamConfiguration> AudioRecorder::chooseSource(
    const ShareableContent& content) {
    const uint32_t mainID = services_.capture.mainDisplayID();
    Display chosen = content.displays.front();
    for (const Display& display : content.displays) {
        if (display.displayID == mainID) {
            chosen = display;
            break;
        }
    }
    ContentFilter filter{chosen, {}};

    // Video is kept minimal: only the audio is wanted.
    StreamConfiguration configuration;
    configuration.width = 2;
    configuration.height = 2;
    configuration.minimumFrameInterval = FrameInterval{1, 1};
    configuration.capturesAudio = true;
    configuration.excludesCurrentProcessAudio = false;
    configuration.sampleRate = 48000;
    configuration.channelCount = 2;
    configuration.showsCursor = false;
    // A live stream wants each stretch at once; a file wants few wake-ups.
    configuration.audioDelivery =
        streamPCMMode() ? AudioDelivery::immediate : AudioDelivery::batched;
    return {filter, configuration};
}

std::optional<CaptureError> AudioRecorder::makeStreamAndOutput(
    const ContentFilter& filter, const StreamConfiguration& configuration) {
    auto stream = services_.capture.makeStream(filter, configuration, weak_from_this());
    {
        std::lock_guard lock(controlMutex_);
        stream_ = stream;
    }
    // The stream keeps the queue for as long as it delivers; the recorder
    // only looks in on it at a stop.
    std::shared_ptr<SerialQueue> queue;
    try {
        queue = std::make_shared<SerialQueue>("audio.queue");
    } catch (const CreationFailure& failure) {
        return CaptureError{"posix", failure.errorNumber(), failure.what()};
    }
    {
        std::lock_guard lock(controlMutex_);
        audioQueue_ = queue;
    }
    return stream->addStreamOutput(weak_from_this(), StreamOutputType::audio, std::move(queue));
}

std::optional<CaptureError> AudioRecorder::startCapture() {
    std::shared_ptr<CaptureStream> stream;
    {
        std::lock_guard lock(controlMutex_);
        stream = stream_;
    }
    using Answer = std::optional<CaptureError>;
    if (!stream) return setupCancelled();
    auto answer = awaitOnMain<Answer>(
        [&stream](std::function<void(Answer)> done) { stream->startCapture(std::move(done)); });
    if (!answer) return setupCancelled();
    return *answer;
}

}  // namespace marrowfen
