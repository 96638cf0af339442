/*
 * Plays a capture source from a prepared script: requests are counted in calls_ and answered with
 * results fixed in advance, while blocks come from the test or from a feeder thread. Answers run
 * on answers_, blocks and batch ends on the queue the receiver registered, so the two have no
 * order between them. The service's one mutex guards the counters, the streams' receivers and
 * queues, and the feed flag. Hooks and callbacks run outside it, so they may call back into the
 * service.
 */
#include "capture/scripted/scripted_capture.h"

#include <new>

namespace marrowfen {

// Guards its own fields with the service's mutex. Work it queues carries a bare this, so the
// service keeps opened streams in streams_ until its destructor.
class ScriptedCaptureService::Stream final : public CaptureStream {
  public:
    Stream(ScriptedCaptureService& service, std::weak_ptr<CaptureEvents> delegate)
        : service_(service), delegate_(std::move(delegate)) {}

    std::optional<Error> deliverTo(std::weak_ptr<BlockReceiver> output,
                                   std::shared_ptr<SerialQueue> queue) override {
        std::lock_guard lock(service_.mutex_);
        ++service_.calls_.receiversAdded;
        service_.calls_.queueLabel = queue ? queue->label() : "";
        // A scripted refusal is counted but leaves output_ and queue_ alone, so on a fresh stream
        // deliveries go on returning false.
        if (service_.script_.receiverError) return service_.script_.receiverError;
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
        // The handler is dropped uncalled, and no feed starts either.
        if (answer == Answer::never) return;
        const auto error = answer == Answer::error
                               ? std::optional<Error>(service_.script_.serviceError)
                               : std::nullopt;
        // The feeder starts before the success answer is queued, so the first blocks can reach the
        // receiver before done runs.
        if (!error && service_.script_.feed) {
            std::lock_guard lock(service_.mutex_);
            // Assigning to a std::thread that is still joinable terminates the process. A feeder
            // that has ended but was not joined therefore rules out a new one until stopFeed moves
            // it out.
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
            // The feeder tests this flag under the same mutex before it queues a block, so it
            // queues none once the lock is released. Blocks queued earlier are still handled.
            service_.feeding_ = false;
        }
        service_.feedCv_.notify_all();
        if (answer == Answer::never) return;
        const auto error = answer == Answer::error
                               ? std::optional<Error>(service_.script_.serviceError)
                               : std::nullopt;
        service_.answer([done = std::move(done), error] { done(error); });
    }

    void flushBlocks() override {
        if (service_.script_.onFlush) service_.script_.onFlush();
        std::lock_guard lock(service_.mutex_);
        ++service_.calls_.flushes;
        if (service_.script_.heldBack.empty()) return;
        // The script is const, so each flush hands over the same blocks again. Holding the mutex
        // to the batch's end keeps the feeder's blocks out of this batch.
        for (const auto& block : service_.script_.heldBack) deliverLocked(block);
        endBatchLocked();
    }

    // Needs service_.mutex_.
    bool endBatchLocked() {
        if (!queue_) return false;
        // The weak pointer is locked when the task runs, not now: a receiver destroyed meanwhile
        // is skipped, and one still there stays alive through the call. Using the blocks' own
        // queue keeps the batch's end behind them.
        queue_->async([this, output = output_] {
            if (auto receiver = output.lock()) receiver->captureDidEndBatch(*this);
        });
        return true;
    }

    // Needs service_.mutex_.
    bool deliverLocked(AudioBlock block) {
        if (!queue_) return false;
        queue_->async([this, output = output_, block = std::move(block)] {
            if (auto receiver = output.lock()) receiver->captureDidDeliver(*this, block);
        });
        return true;
    }

    // Copies the queue pointer under the mutex but waits without it: a receiver that calls the
    // service from its handler needs that mutex, and would otherwise never finish.
    void drain() {
        std::shared_ptr<SerialQueue> queue;
        {
            std::lock_guard lock(service_.mutex_);
            queue = queue_;
        }
        if (queue) queue->drain();
    }

    std::weak_ptr<CaptureEvents> delegate() const { return delegate_; }

  private:
    ScriptedCaptureService& service_;
    const std::weak_ptr<CaptureEvents> delegate_;
    std::weak_ptr<BlockReceiver> output_;  // service_.mutex_
    std::shared_ptr<SerialQueue> queue_;   // service_.mutex_
};

ScriptedCaptureService::ScriptedCaptureService(Script script) : script_(std::move(script)) {}

// The order matters: the feeder is joined first so it queues no more blocks, then pending answers
// run, and last the streams' queues are drained while the local vector still owns the streams
// their tasks point to. The mutex is free during the waits.
ScriptedCaptureService::~ScriptedCaptureService() {
    stopFeed();
    answers_.drain();
    std::vector<std::shared_ptr<Stream>> streams;
    {
        std::lock_guard lock(mutex_);
        streams.swap(streams_);
        current_.reset();
        microphone_.reset();
    }
    for (auto& stream : streams) stream->drain();
}

// The delay is slept on the answering queue itself, so delays add up: with 50 ms, two answers
// queued together run after about 50 and 100 ms.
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

bool ScriptedCaptureService::mayCapture() {
    std::lock_guard lock(mutex_);
    ++calls_.accessChecks;
    return script_.mayCapture;
}

bool ScriptedCaptureService::askToCapture() {
    std::lock_guard lock(mutex_);
    ++calls_.accessRequests;
    return script_.allowOnAsk;
}

void ScriptedCaptureService::listSources(ListingHandler done) {
    {
        std::lock_guard lock(mutex_);
        ++calls_.listings;
    }
    std::variant<SourceListing, Error> result =
        SourceListing{script_.outputs, script_.defaultOutput, script_.inputs, script_.defaultInput};
    if (script_.listingError) result = *script_.listingError;
    answer([done = std::move(done), result] { done(result); });
}

// Goes through listSources, so it counts as a listing and shares its delay and scripted error; the
// applications are added only to a successful result.
void ScriptedCaptureService::listDevices(DeviceListingHandler done) {
    listSources([applications = script_.applications,
                 done = std::move(done)](std::variant<SourceListing, Error> answer) {
        if (auto* error = std::get_if<Error>(&answer)) {
            done(*error);
            return;
        }
        done(DeviceListing{std::get<SourceListing>(std::move(answer)), applications});
    });
}

std::shared_ptr<CaptureStream> ScriptedCaptureService::openCapture(
    const Source& source, const CaptureFormat& format, std::weak_ptr<CaptureEvents> events) {
    // Runs before the mutex is taken and before the stream is recorded, so calls() made from the
    // hook does not count this capture yet.
    if (script_.onOpenCapture) script_.onOpenCapture();
    auto stream = std::make_shared<Stream>(*this, std::move(events));
    std::lock_guard lock(mutex_);
    ++calls_.capturesOpened;
    streams_.push_back(stream);
    // A microphone leaves current_ untouched, so deliver and failStream still reach the other
    // capture. Opening another non-microphone source replaces current_, while the former stream
    // lives on in streams_.
    if (source.kind == Source::Kind::microphone) {
        calls_.microphoneSource = source;
        calls_.microphoneFormat = format;
        microphone_ = stream;
        return stream;
    }
    calls_.source = source;
    calls_.format = format;
    current_ = stream;
    return stream;
}

ScriptedCaptureService::Calls ScriptedCaptureService::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

bool ScriptedCaptureService::deliver(AudioBlock block) {
    std::lock_guard lock(mutex_);
    return current_ && current_->deliverLocked(std::move(block));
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

void ScriptedCaptureService::failStream(const Error& error) {
    std::shared_ptr<Stream> stream;
    {
        std::lock_guard lock(mutex_);
        stream = current_;
    }
    if (!stream) return;
    // The task shares ownership of the stream, so the reference passed to the listener stays
    // valid. The drain below makes the call return after the listener was told, scripted delay
    // included.
    answer([stream, error] {
        if (auto delegate = stream->delegate().lock()) delegate->captureDidStop(*stream, error);
    });
    answers_.drain();
}

bool ScriptedCaptureService::tell(std::function<void(CaptureEvents&, CaptureStream&)> event) {
    std::shared_ptr<Stream> stream;
    {
        std::lock_guard lock(mutex_);
        stream = current_;
    }
    return tellStream(stream, std::move(event));
}

bool ScriptedCaptureService::tellMicrophone(
    std::function<void(CaptureEvents&, CaptureStream&)> event) {
    std::shared_ptr<Stream> stream;
    {
        std::lock_guard lock(mutex_);
        stream = microphone_;
    }
    return tellStream(stream, std::move(event));
}

bool ScriptedCaptureService::deliverMicrophone(AudioBlock block) {
    std::lock_guard lock(mutex_);
    return microphone_ && microphone_->deliverLocked(std::move(block));
}

// True means there was a stream to speak for; it is returned even when the listener has expired
// and the event was not run.
bool ScriptedCaptureService::tellStream(const std::shared_ptr<Stream>& stream,
                                        std::function<void(CaptureEvents&, CaptureStream&)> event) {
    if (!stream) return false;
    answer([stream, event = std::move(event)] {
        if (auto delegate = stream->delegate().lock()) event(*delegate, *stream);
    });
    answers_.drain();
    return true;
}

void ScriptedCaptureService::stopFeed() {
    std::thread feeder;
    {
        std::lock_guard lock(mutex_);
        feeding_ = false;
        // Moved out so the join can happen without the mutex, which the feeder needs to leave its
        // wait. feeder_ is then empty, so a second call does nothing and a later start can feed
        // again.
        feeder = std::move(feeder_);
    }
    feedCv_.notify_all();
    if (feeder.joinable()) feeder.join();
}

void ScriptedCaptureService::runFeed(Feed feed) {
    // Out of memory, the feed ends as a source that went quiet would: the
    // recorder under test must carry on, not this thread abort it.
    try {
        std::vector<std::vector<float>> channels(feed.channels,
                                                 std::vector<float>(feed.frames, feed.level));
        const AudioBlock block = AudioBlock::fromChannels(feed.sampleRate, std::move(channels));
        // The first block goes out at once. Later ones follow a fixed schedule, so time spent
        // delivering does not add up as drift: the default 1024 frames at 48000 Hz last 21.333 ms,
        // the default interval.
        auto next = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex_);
        while (feeding_) {
            // Each block a batch of its own, as a live source hands them over.
            if (current_ && current_->deliverLocked(block)) {
                current_->endBatchLocked();
            }
            next += feed.interval;
            // Releases the mutex while waiting, and a stop cuts the wait short. When the schedule
            // has fallen behind, next is already past and the loop catches up without sleeping.
            feedCv_.wait_until(lock, next, [this] { return !feeding_; });
        }
    } catch (const std::bad_alloc&) {
    }
}

}  // namespace marrowfen
