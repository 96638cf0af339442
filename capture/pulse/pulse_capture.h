#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "capture/capture_service.h"
#include "capture/pulse/pulse_connection.h"
#include "dispatch/serial_queue.h"

namespace marrowfen {

// Captures what the computer plays, from a PulseAudio (or PipeWire) server.
// The outputs are the server's sinks, each named by its sink index; the
// inputs its sources that monitor no sink. A system-output capture records
// the chosen sink's monitor.
//
// The server is found the usual way (PULSE_SERVER, XDG_RUNTIME_DIR) when
// first needed, and never started by us. Answers and delegate calls run on
// the "pulse.callbacks" queue; blocks on the queue given to deliverTo.
//
// Threads and ownership: every libpulse call runs under the mainloop lock
// (see PulseConnection); listedDefault_ and liveStreams_ are atomics. Streams
// borrow the connection: release them before the service. The service waits
// a moment for one still handing over a block, and aborts if one stays.
// Destroy the service only when no call into it is running.
class PulseCaptureService final : public CaptureService {
  public:
    // bufferSeconds: how much the server keeps for a client that lags before
    // it drops audio.
    explicit PulseCaptureService(double bufferSeconds = 60);
    ~PulseCaptureService() override;
    PulseCaptureService(const PulseCaptureService&) = delete;
    PulseCaptureService& operator=(const PulseCaptureService&) = delete;

    // Linux asks no permission to record the output.
    bool mayCapture() override { return true; }
    bool askToCapture() override { return true; }
    // Sinks and sources in the server's order, with the defaults.
    void listSources(ListingHandler done) override;
    // The listing, then the sink inputs playing on its sinks.
    void listDevices(DeviceListingHandler done) override;
    std::shared_ptr<CaptureStream> openCapture(const Source& source, const CaptureFormat& format,
                                               std::weak_ptr<CaptureEvents> events) override;

    // The event loop, for tests that hold its lock to play a stalled client.
    pa_threaded_mainloop* loop() const { return connection_.loop(); }

  private:
    struct ListingQuery;
    void fetchListing(pa_context* context, ListingHandler done);
    static void onServerInfo(pa_context* context, const pa_server_info* info, void* query);
    static void onSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* query);
    static void onSourceInfo(pa_context* context, const pa_source_info* info, int eol, void* query);
    static void onQueryState(pa_operation* operation, void* query);
    void finishQuery(ListingQuery* query);

    std::shared_ptr<SerialQueue> answers_;
    // The default sink's index as of the last listing (UINT32_MAX: none).
    std::atomic<uint32_t> listedDefault_{UINT32_MAX};
    std::atomic<int> liveStreams_{0};
    const double bufferSeconds_;
    // Last, so it goes first: once the loop has stopped, no libpulse
    // callback can reach the fields above.
    PulseConnection connection_;
};

}  // namespace marrowfen
