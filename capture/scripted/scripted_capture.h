#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "capture/capture_service.h"

namespace marrowfen {

// A capture service whose answers a test writes down in advance, and into
// which a test feeds sample buffers at will. Answers come from a thread of
// the service, as a real one's would.
class ScriptedCaptureService final : public CaptureService {
  public:
    enum class Answer { success, error, never };

    // An optional steady source: after a successful start, blocks of a
    // constant level arrive every interval until the stream stops, each
    // ending a batch.
    struct Feed {
        double sampleRate = 48000.0;
        uint32_t channels = 2;
        uint32_t frames = 1024;
        float level = 0.1f;
        std::chrono::microseconds interval{21333};
    };

    struct Script {
        bool preflight = true;
        bool request = true;
        std::optional<CaptureError> contentError;
        std::vector<Display> displays{Display{1}};
        uint32_t mainDisplay = 1;
        std::optional<CaptureError> addOutputError;
        Answer startAnswer = Answer::success;
        Answer stopAnswer = Answer::success;
        CaptureError serviceError{"ScriptedCapture", -3801, "The capture service refused"};
        std::optional<Feed> feed;
        // Every answer of the service (content, start, stop) comes this late,
        // as from a slow server.
        std::chrono::milliseconds answerDelay{0};
        // Runs inside makeStream, on the caller's thread: a test's way to
        // make something happen between the stream's creation and its start.
        std::function<void()> onMakeStream;
        // Blocks the stream holds back for a batch: handed over, with the
        // batch's end, whenever the recorder asks for them (flushBlocks).
        std::vector<std::shared_ptr<const SampleBuffer>> heldBack;
        // Runs inside flushBlocks, on the caller's thread, before anything is
        // handed over: a test's way to make a flush take long.
        std::function<void()> onFlush;
        // Runs inside stopCapture, on the caller's thread, before it is
        // answered: a stop request held up by the capture's own lock.
        std::function<void()> onStopCapture;
    };

    explicit ScriptedCaptureService(Script script);
    ~ScriptedCaptureService() override;

    bool preflightAccess() override;
    bool requestAccess() override;
    void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                             ContentHandler done) override;
    uint32_t mainDisplayID() override;
    std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                              const StreamConfiguration& configuration,
                                              std::weak_ptr<StreamDelegate> delegate) override;

    // What the recorder asked for.
    struct Calls {
        int preflight = 0;
        int request = 0;
        int content = 0;
        bool excludingDesktopWindows = true;
        bool onScreenWindowsOnly = false;
        int streamsMade = 0;
        int outputsAdded = 0;
        StreamOutputType outputType = StreamOutputType::screen;
        std::string queueLabel;
        int starts = 0;
        int stops = 0;
        int flushes = 0;
        std::optional<ContentFilter> filter;
        std::optional<StreamConfiguration> configuration;
    };
    Calls calls() const;

    // Hands a buffer to the registered output on its queue. False when no
    // output is registered.
    bool deliver(std::shared_ptr<const SampleBuffer> buffer,
                 StreamOutputType type = StreamOutputType::audio);
    // Tells the output that the blocks delivered so far end a batch.
    bool endBatch();
    // Waits until every buffer delivered so far has been handled.
    void drainDeliveries();
    // Tells the delegate that the stream stopped with error.
    void failStream(const CaptureError& error);
    // Stops the feed, if one runs.
    void stopFeed();

  private:
    class Stream;
    friend class Stream;

    void answer(std::function<void()> fn);
    void runFeed(Feed feed);

    const Script script_;
    mutable std::mutex mutex_;
    Calls calls_;                                   // mutex_
    std::vector<std::shared_ptr<Stream>> streams_;  // mutex_; kept to the end so queues die here
    std::shared_ptr<Stream> current_;               // mutex_
    bool feeding_ = false;                          // mutex_
    std::condition_variable feedCv_;
    std::thread feeder_;                       // mutex_; joined by stopFeed()
    SerialQueue answers_{"scripted.service"};  // declared last: joined first
};

}  // namespace marrowfen
