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
// which a test feeds blocks at will. Answers come from a thread of
// the service, as a real one's would. A microphone capture is a stream of
// its own: the calls that name the microphone reach it, the others the
// capture opened last for anything else.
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
        bool mayCapture = true;  // allowed without asking
        bool allowOnAsk = true;  // allowed when asked
        std::optional<Error> listingError;
        std::vector<Device> outputs{Device{1, "output-1", "Output 1"}};
        std::optional<uint32_t> defaultOutput = 1;
        std::vector<Device> inputs;
        std::optional<uint32_t> defaultInput;
        // What plays now, for the device listing.
        std::vector<PlayingStream> applications;
        std::optional<Error> receiverError;
        Answer startAnswer = Answer::success;
        Answer stopAnswer = Answer::success;
        Error serviceError{"ScriptedCapture", -3801, "The capture service refused"};
        std::optional<Feed> feed;
        // Every answer of the service (listing, start, stop) comes this late,
        // as from a slow server.
        std::chrono::milliseconds answerDelay{0};
        // Runs inside openCapture, on the caller's thread: a test's way to
        // make something happen between the stream's creation and its start.
        std::function<void()> onOpenCapture;
        // Blocks the stream holds back for a batch: handed over, with the
        // batch's end, whenever the recorder asks for them (flushBlocks).
        std::vector<AudioBlock> heldBack;
        // Runs inside flushBlocks, on the caller's thread, before anything is
        // handed over: a test's way to make a flush take long.
        std::function<void()> onFlush;
        // Runs inside stopCapture, on the caller's thread, before it is
        // answered: a stop request held up by the capture's own lock.
        std::function<void()> onStopCapture;
    };

    explicit ScriptedCaptureService(Script script);
    ~ScriptedCaptureService() override;

    bool mayCapture() override;
    bool askToCapture() override;
    void listSources(ListingHandler done) override;
    void listDevices(DeviceListingHandler done) override;
    std::shared_ptr<CaptureStream> openCapture(const Source& source, const CaptureFormat& format,
                                               std::weak_ptr<CaptureEvents> events) override;

    // What the recorder asked for.
    struct Calls {
        int accessChecks = 0;
        int accessRequests = 0;
        int listings = 0;
        int capturesOpened = 0;
        int receiversAdded = 0;
        std::string queueLabel;
        int starts = 0;
        int stops = 0;
        int flushes = 0;
        std::optional<Source> source;
        std::optional<CaptureFormat> format;
        std::optional<Source> microphoneSource;
        std::optional<CaptureFormat> microphoneFormat;
    };
    Calls calls() const;

    // Hands a block to the registered receiver on its queue. False when no
    // receiver is registered.
    bool deliver(AudioBlock block);
    // Tells the receiver that the blocks delivered so far end a batch.
    bool endBatch();
    // Waits until every block delivered so far has been handled.
    void drainDeliveries();
    // Tells the events' listener that the capture stopped with error.
    void failStream(const Error& error);
    // Tells the events' listener about the source (an application that
    // came or went), on the service's thread, and waits until it was told.
    bool tell(std::function<void(CaptureEvents&, CaptureStream&)> event);
    // The same, for the microphone's capture.
    bool deliverMicrophone(AudioBlock block);
    bool tellMicrophone(std::function<void(CaptureEvents&, CaptureStream&)> event);
    // Stops the feed, if one runs.
    void stopFeed();

  private:
    class Stream;
    friend class Stream;

    void answer(std::function<void()> fn);
    bool tellStream(const std::shared_ptr<Stream>& stream,
                    std::function<void(CaptureEvents&, CaptureStream&)> event);
    void runFeed(Feed feed);

    const Script script_;
    mutable std::mutex mutex_;
    Calls calls_;                                   // mutex_
    std::vector<std::shared_ptr<Stream>> streams_;  // mutex_; kept to the end so queues die here
    std::shared_ptr<Stream> current_;               // mutex_
    std::shared_ptr<Stream> microphone_;            // mutex_
    bool feeding_ = false;                          // mutex_
    std::condition_variable feedCv_;
    std::thread feeder_;                       // mutex_; joined by stopFeed()
    SerialQueue answers_{"scripted.service"};  // declared last: joined first
};

}  // namespace marrowfen
