#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "capture/capture_service.h"
#include "capture/pulse/pulse_connection.h"
#include "platform/dispatch/serial_queue.h"

namespace marrowfen {

// Captures what the computer plays, from a PulseAudio (or PipeWire) server.
// The displays are the server's sinks, each named by its sink index; a stream
// records the chosen sink's monitor.
//
// The server is found the usual way (PULSE_SERVER, XDG_RUNTIME_DIR) when
// first needed, and never started by us. Answers and delegate calls run on
// the "pulse.callbacks" queue; blocks on the queue given to addStreamOutput.
//
// Threads and ownership: every libpulse call runs under the mainloop lock
// (see PulseConnection); mainDisplay_ and liveStreams_ are atomics. Streams
// borrow the connection: release them before the service. The service waits
// a moment for one still handing over a block, and aborts if one stays.
// Destroy the service only when no call into it is running.
class PulseCaptureService final : public CaptureService {
  public:
    // What mainDisplayID() answers when the server has no default sink.
    static constexpr uint32_t kNoDisplay = UINT32_MAX;

    // bufferSeconds: how much the server keeps for a client that lags before
    // it drops audio.
    explicit PulseCaptureService(double bufferSeconds = 60);
    ~PulseCaptureService() override;
    PulseCaptureService(const PulseCaptureService&) = delete;
    PulseCaptureService& operator=(const PulseCaptureService&) = delete;

    // Linux asks no permission to record the output.
    bool preflightAccess() override { return true; }
    bool requestAccess() override { return true; }
    // The sinks in the server's order. Also learns the default sink.
    void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                             ContentHandler done) override;
    // The default sink as of the last content answered, else kNoDisplay.
    uint32_t mainDisplayID() override;
    std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                              const StreamConfiguration& configuration,
                                              std::weak_ptr<StreamDelegate> delegate) override;

    // The event loop, for tests that hold its lock to play a stalled client.
    pa_threaded_mainloop* loop() const { return connection_.loop(); }

  private:
    struct ContentQuery;
    void fetchContent(pa_context* context, ContentHandler done);
    static void onServerInfo(pa_context* context, const pa_server_info* info, void* query);
    static void onSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* query);
    static void onQueryState(pa_operation* operation, void* query);
    void finishQuery(ContentQuery* query);

    std::shared_ptr<SerialQueue> answers_;
    std::atomic<uint32_t> mainDisplay_{kNoDisplay};
    std::atomic<int> liveStreams_{0};
    const double bufferSeconds_;
    // Last, so it goes first: once the loop has stopped, no libpulse
    // callback can reach the fields above.
    PulseConnection connection_;
};

}  // namespace marrowfen
