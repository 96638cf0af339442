#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "capture/application_mixer.h"
#include "capture/capture_stream.h"
#include "capture/pulse/loop_timer.h"
#include "capture/pulse/pulse_capture_core.h"
#include "capture/pulse/pulse_operation.h"
#include "capture/source.h"

namespace marrowfen {

// Records the playback streams of some applications (Source::Kind::
// applications), mixed. Each wanted sink input gets a record stream of its
// own, on its sink's monitor, limited to that input; the streams are summed
// on one timeline that the monotonic clock paces, so the recording keeps
// wall time, silence while nothing plays. Streams join and leave as the
// server reports sink inputs coming, changing and going.
//
// Threads: as PulseCaptureCore. libpulse calls in on the loop thread with
// the loop lock held; the public calls take that lock; every mutable field
// is guarded by it.
class ApplicationCapture final : public PulseCaptureCore {
  public:
    // How often the mix is taken, and what each stream is asked to send at
    // a time.
    static constexpr pa_usec_t kMixTickUsec = 20000;
    static constexpr uint32_t kFragmentMs = 20;
    // A stream's cushion before it is mixed, and the most it may hold.
    static constexpr double kPrimeSeconds = 0.06;
    static constexpr double kMaxHeldSeconds = 1.0;

    ApplicationCapture(PulseStreamHost host, const Source& source, const CaptureFormat& format,
                       std::weak_ptr<CaptureEvents> delegate);
    ~ApplicationCapture() override;

    void startCapture(CompletionHandler done) override;
    void stopCapture(CompletionHandler done) override;

  private:
    enum class Phase { idle, starting, running };

    // One sink input in the mix.
    struct Input {
        PlayingApplication application;
        uint32_t sink = PA_INVALID_INDEX;
        pa_stream* stream = nullptr;
        ApplicationCapture* owner = nullptr;
        uint32_t index = PA_INVALID_INDEX;
    };

    // Finding the streams, on the loop thread.
    void onConnection(pa_context* context, std::optional<Error> error) override;
    void onChange(pa_context* context, pa_subscription_event_type_t type, uint32_t index);
    void refreshAll(pa_context* context);
    static void onDefaultSink(pa_context* context, const pa_sink_info* info, int eol, void* self);
    static void onSinkInput(pa_context* context, const pa_sink_input_info* info, int eol,
                            void* self);
    static void onMonitorOf(pa_context* context, const pa_sink_info* info, int eol, void* self);
    void listingDone();
    void tellWhatIsNotPlaying();
    void consider(pa_context* context, const pa_sink_input_info& info);
    void connectInput(pa_context* context, Input& input, uint32_t monitorSource);
    void removeInput(uint32_t index);
    void track(pa_operation* operation) { operations_.track(operation); }
    static void onInputState(pa_stream* stream, void* input);
    static void onInputRead(pa_stream* stream, size_t bytes, void* input);

    // The mix, on the loop thread.
    void onMixTick();
    void mixUpTo(std::chrono::steady_clock::time_point now);
    void catchUp() override;

    // The server went away and came back, on the loop thread.
    void watchServer(std::chrono::steady_clock::time_point now);
    void serverLost(std::chrono::steady_clock::time_point now);
    void reconnect(std::chrono::steady_clock::time_point now);

    void failStart(const Error& error);
    void teardown();
    static void releaseInputStream(Input& input);

    const Source source_;

    // Guarded by the loop lock.
    Phase phase_ = Phase::idle;
    uint64_t changeTicket_ = 0;
    // The connection the streams live on, referenced while running: once it
    // is no longer ready the server is gone, and a new one is asked for.
    pa_context* context_ = nullptr;
    std::chrono::steady_clock::time_point nextReconnect_{};
    PulseOperations operations_;
    // Listings in flight at the start; the start ends when none is left.
    int startListings_ = 0;
    uint32_t defaultSink_ = PA_INVALID_INDEX;
    std::map<uint32_t, std::unique_ptr<Input>> inputs_;
    std::set<uint32_t> seenWhileListing_;
    std::chrono::steady_clock::time_point began_{};
    uint64_t framesMixed_ = 0;
    bool nothingPlayingToTell_ = false;
    ApplicationMixer mixer_;
    std::vector<float> mixed_;
    LoopTimer mixTick_;
};

}  // namespace marrowfen
