#include "capture/scripted/scripted_capture.h"

namespace marrowfen {

class ScriptedCaptureService::Stream final : public CaptureStream {
  public:
    Stream(ScriptedCaptureService& service, std::weak_ptr<StreamDelegate> delegate)
        : service_(service), delegate_(std::move(delegate)) {}

    std::optional<CaptureError> addStreamOutput(std::weak_ptr<StreamOutput> output,
                                                StreamOutputType type,
                                                std::shared_ptr<SerialQueue> queue) override {
        std::lock_guard lock(service_.mutex_);
        ++service_.calls_.outputsAdded;
        service_.calls_.outputType = type;
        service_.calls_.queueLabel = queue ? queue->label() : "";
        if (service_.script_.addOutputError) return service_.script_.addOutputError;
        output_ = std::move(output);
        queue_ = std::move(queue);
        return std::nullopt;
    }

    void startCapture(CompletionHandler done) override {
        Answer answer;
        {
            std::lock_guard lock(service_.mutex_);
            ++service_.calls_.starts;
            answer = service_.script_.startAnswer;
        }
        if (answer == Answer::never) return;
        const auto error = answer == Answer::error
                               ? std::optional<CaptureError>(service_.script_.serviceError)
                               : std::nullopt;
        if (!error && service_.script_.feed) {
            std::lock_guard lock(service_.mutex_);
            if (!service_.feeding_ && !service_.feeder_.joinable()) {
                service_.feeding_ = true;
                service_.feeder_ =
                    std::thread([this, feed = *service_.script_.feed] { service_.runFeed(feed); });
            }
        }
        service_.answer([done = std::move(done), error] { done(error); });
    }

    void stopCapture(CompletionHandler done) override {
        if (service_.script_.onStopCapture) service_.script_.onStopCapture();
        Answer answer;
        {
            std::lock_guard lock(service_.mutex_);
            ++service_.calls_.stops;
            answer = service_.script_.stopAnswer;
            service_.feeding_ = false;
        }
        service_.feedCv_.notify_all();
        if (answer == Answer::never) return;
        const auto error = answer == Answer::error
                               ? std::optional<CaptureError>(service_.script_.serviceError)
                               : std::nullopt;
        service_.answer([done = std::move(done), error] { done(error); });
    }

    void flushBlocks() override {
        if (service_.script_.onFlush) service_.script_.onFlush();
        std::lock_guard lock(service_.mutex_);
        ++service_.calls_.flushes;
        if (service_.script_.heldBack.empty()) return;
        for (const auto& buffer : service_.script_.heldBack)
            deliverLocked(buffer, StreamOutputType::audio);
        endBatchLocked();
    }

    // Needs service_.mutex_.
    bool endBatchLocked() {
        if (!queue_) return false;
        queue_->async([this, output = output_] {
            if (auto receiver = output.lock()) receiver->streamDidEndBatch(*this);
        });
        return true;
    }

    // Needs service_.mutex_.
    bool deliverLocked(std::shared_ptr<const SampleBuffer> buffer, StreamOutputType type) {
        if (!queue_) return false;
        queue_->async([this, output = output_, buffer = std::move(buffer), type] {
            if (auto receiver = output.lock())
                receiver->streamDidOutputSampleBuffer(*this, *buffer, type);
        });
        return true;
    }

    void drain() {
        std::shared_ptr<SerialQueue> queue;
        {
            std::lock_guard lock(service_.mutex_);
            queue = queue_;
        }
        if (queue) queue->drain();
    }

    std::weak_ptr<StreamDelegate> delegate() const { return delegate_; }

  private:
    ScriptedCaptureService& service_;
    const std::weak_ptr<StreamDelegate> delegate_;
    std::weak_ptr<StreamOutput> output_;  // service_.mutex_
    std::shared_ptr<SerialQueue> queue_;  // service_.mutex_
};

ScriptedCaptureService::ScriptedCaptureService(Script script) : script_(std::move(script)) {}

ScriptedCaptureService::~ScriptedCaptureService() {
    stopFeed();
    answers_.drain();
    std::vector<std::shared_ptr<Stream>> streams;
    {
        std::lock_guard lock(mutex_);
        streams.swap(streams_);
        current_.reset();
    }
    for (auto& stream : streams) stream->drain();
}

void ScriptedCaptureService::answer(std::function<void()> fn) {
    const auto delay = script_.answerDelay;
    if (delay.count() <= 0) {
        answers_.async(std::move(fn));
        return;
    }
    answers_.async([delay, fn = std::move(fn)] {
        std::this_thread::sleep_for(delay);
        fn();
    });
}

bool ScriptedCaptureService::preflightAccess() {
    std::lock_guard lock(mutex_);
    ++calls_.preflight;
    return script_.preflight;
}

bool ScriptedCaptureService::requestAccess() {
    std::lock_guard lock(mutex_);
    ++calls_.request;
    return script_.request;
}

void ScriptedCaptureService::getShareableContent(bool excludingDesktopWindows,
                                                 bool onScreenWindowsOnly, ContentHandler done) {
    {
        std::lock_guard lock(mutex_);
        ++calls_.content;
        calls_.excludingDesktopWindows = excludingDesktopWindows;
        calls_.onScreenWindowsOnly = onScreenWindowsOnly;
    }
    std::variant<ShareableContent, CaptureError> result = ShareableContent{script_.displays};
    if (script_.contentError) result = *script_.contentError;
    answer([done = std::move(done), result] { done(result); });
}

uint32_t ScriptedCaptureService::mainDisplayID() {
    return script_.mainDisplay;
}

std::shared_ptr<CaptureStream> ScriptedCaptureService::makeStream(
    const ContentFilter& filter, const StreamConfiguration& configuration,
    std::weak_ptr<StreamDelegate> delegate) {
    if (script_.onMakeStream) script_.onMakeStream();
    auto stream = std::make_shared<Stream>(*this, std::move(delegate));
    std::lock_guard lock(mutex_);
    ++calls_.streamsMade;
    calls_.filter = filter;
    calls_.configuration = configuration;
    streams_.push_back(stream);
    current_ = stream;
    return stream;
}

ScriptedCaptureService::Calls ScriptedCaptureService::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

bool ScriptedCaptureService::deliver(std::shared_ptr<const SampleBuffer> buffer,
                                     StreamOutputType type) {
    std::lock_guard lock(mutex_);
    return current_ && current_->deliverLocked(std::move(buffer), type);
}

bool ScriptedCaptureService::endBatch() {
    std::lock_guard lock(mutex_);
    return current_ && current_->endBatchLocked();
}

void ScriptedCaptureService::drainDeliveries() {
    std::shared_ptr<Stream> stream;
    {
        std::lock_guard lock(mutex_);
        stream = current_;
    }
    if (stream) stream->drain();
}

void ScriptedCaptureService::failStream(const CaptureError& error) {
    std::shared_ptr<Stream> stream;
    {
        std::lock_guard lock(mutex_);
        stream = current_;
    }
    if (!stream) return;
    answer([stream, error] {
        if (auto delegate = stream->delegate().lock())
            delegate->streamDidStopWithError(*stream, error);
    });
    answers_.drain();
}

void ScriptedCaptureService::stopFeed() {
    std::thread feeder;
    {
        std::lock_guard lock(mutex_);
        feeding_ = false;
        feeder = std::move(feeder_);
    }
    feedCv_.notify_all();
    if (feeder.joinable()) feeder.join();
}

void ScriptedCaptureService::runFeed(Feed feed) {
    std::vector<std::vector<float>> channels(feed.channels,
                                             std::vector<float>(feed.frames, feed.level));
    auto block = std::make_shared<const OwnedSampleBuffer>(
        OwnedSampleBuffer::fromChannels(feed.sampleRate, channels));
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    while (feeding_) {
        // Each block a batch of its own, as a live source hands them over.
        if (current_ && current_->deliverLocked(block, StreamOutputType::audio)) {
            current_->endBatchLocked();
        }
        next += feed.interval;
        feedCv_.wait_until(lock, next, [this] { return !feeding_; });
    }
}

}  // namespace marrowfen
