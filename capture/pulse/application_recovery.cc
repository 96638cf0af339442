#include <chrono>
#include <optional>

#include "capture/pulse/application_capture.h"

namespace marrowfen {

// An application capture through a server outage, on the loop thread. The
// mix runs on meanwhile, so the outage is silence of its length; the
// streams died with the server, and those of the new server are found
// afresh, as at the start.

namespace {
// How often a server that is gone is asked for again.
constexpr std::chrono::seconds kReconnectEvery{1};
}  // namespace

void ApplicationCapture::watchServer(std::chrono::steady_clock::time_point now) {
    if (context_ != nullptr && pa_context_get_state(context_) != PA_CONTEXT_READY) serverLost(now);
    if (context_ == nullptr && !connecting() && now >= nextReconnect_) reconnect(now);
}

void ApplicationCapture::serverLost(std::chrono::steady_clock::time_point now) {
    pa_context_unref(context_);
    context_ = nullptr;
    operations_.cancelAll();
    for (auto& [index, input] : inputs_) {
        releaseInputStream(*input);
        mixer_.end(index);
        notifyDelegate(
            [application = input->application](CaptureEvents& delegate, CaptureStream& stream) {
                delegate.captureDidRemoveApplication(stream, application);
            });
    }
    inputs_.clear();
    const Error error =
        pulseError(PA_ERR_CONNECTIONTERMINATED, "Lost the connection to the sound server");
    notifyDelegate([error](CaptureEvents& delegate, CaptureStream& stream) {
        delegate.captureDidStop(stream, error);
    });
    nextReconnect_ = now;
}

void ApplicationCapture::reconnect(std::chrono::steady_clock::time_point now) {
    nextReconnect_ = now + kReconnectEvery;
    askForConnection();
}

}  // namespace marrowfen
