/*
 * Finds the server's playback streams that match a source and keeps one record stream connected
 * for each. A start runs through onConnection, then two listings, then listingDone, which starts
 * the mix clock. After that, subscription events and refreshed listings both end in consider,
 * which compares one sink input with inputs_ and adds, moves or drops it. A wanted input is
 * connected in a second step, once its sink's monitor source is known. inputs_, mixer_ and phase_
 * are shared by these steps and change only under the loop lock.
 */
#include "capture/pulse/application_capture.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

#include "capture/application_match.h"

namespace marrowfen {

namespace {

// A missing list or key reads as an empty string, so callers need no null check.
std::string property(const pa_proplist* properties, const char* key) {
    const char* value = properties != nullptr ? pa_proplist_gets(properties, key) : nullptr;
    return value != nullptr ? value : "";
}

PlayingApplication applicationOf(const pa_sink_input_info& info) {
    PlayingApplication application;
    application.name = property(info.proplist, PA_PROP_APPLICATION_NAME);
    application.binary = property(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
    const std::string pid = property(info.proplist, PA_PROP_APPLICATION_PROCESS_ID);
    // An empty or non-numeric id parses as 0, which getpid() never returns, so it can't equal this
    // process's own id.
    application.pid = std::strtoll(pid.c_str(), nullptr, 10);
    return application;
}

}  // namespace

// host is moved into the base, so later initialisers read host_ and format_ instead of the
// parameters. At 48000 Hz the mixer gets a cushion of 2880 frames and a limit of 48000.
ApplicationCapture::ApplicationCapture(PulseStreamHost host, const Source& source,
                                       const CaptureFormat& format,
                                       std::weak_ptr<CaptureEvents> delegate)
    : PulseCaptureCore(std::move(host), format, std::move(delegate)),
      source_(source),
      mixer_(std::max<uint32_t>(1, format_.channels),
             static_cast<size_t>(kPrimeSeconds * format_.rate),
             static_cast<size_t>(kMaxHeldSeconds * format_.rate)),
      mixTick_(host_.connection.loop(), [this] { onMixTick(); }) {}

// Pending replies and stream callbacks hold pointers to this object or its inputs, so they are
// undone under the lock before the fields go.
ApplicationCapture::~ApplicationCapture() {
    LoopLock lock(host_.connection.loop());
    teardown();
}

// Only begins the work: the answer comes later, from listingDone, failStart or a stop that
// overtakes the start.
void ApplicationCapture::startCapture(CompletionHandler done) {
    LoopLock lock(host_.connection.loop());
    if (!acceptStart(phase_ == Phase::idle, done)) return;
    phase_ = Phase::starting;
    askForConnection();
}

void ApplicationCapture::stopCapture(CompletionHandler done) {
    LoopLock lock(host_.connection.loop());
    if (phase_ == Phase::starting)
        answerStart(stateError("The capture was stopped before it started."));
    teardown();
    phase_ = Phase::idle;
    // Blocks already handed over go first.
    answerAfterBlocks([done = std::move(done)] { done(std::nullopt); });
}

// Serves both the first connection and a reconnection. While running, an error isn't reported as a
// failed start: context_ stays null, and that is what makes watchServer try again.
void ApplicationCapture::onConnection(pa_context* context, std::optional<Error> error) {
    if (phase_ == Phase::running) {
        // Back after the server went away, or not yet: the next tick asks again.
        if (error || context_ != nullptr) return;
        context_ = pa_context_ref(context);
        refreshAll(context);
        notifyDelegate([](CaptureEvents& delegate, CaptureStream& stream) {
            delegate.captureDidResume(stream);
        });
        return;
    }
    if (error) {
        failStart(*error);
        return;
    }
    // Registered once per start. The reconnection branch above doesn't register again, and
    // teardown drops the ticket.
    changeTicket_ = host_.connection.listen([this](pa_context* c, pa_subscription_event_type_t type,
                                                   uint32_t index) { onChange(c, type, index); });
    context_ = pa_context_ref(context);
    // One count for the sink lookup and one for the sink input list in refreshAll. Each takes one
    // off when it ends, and whichever reaches 0 calls listingDone. It must be set before the
    // requests go out.
    startListings_ = 2;
    refreshAll(context);
}

void ApplicationCapture::refreshAll(pa_context* context) {
    // A named output is recorded instead of the default.
    const std::string& output = source_.namedDevice;
    // Asked before the inputs, so that defaultSink_ is known when consider compares each input's
    // sink with it.
    track(pa_context_get_sink_info_by_name(
        context, output.empty() ? "@DEFAULT_SINK@" : output.c_str(), &onDefaultSink, this));
    track(pa_context_get_sink_input_info_list(context, &onSinkInput, this));
}

void ApplicationCapture::onChange(pa_context* context, pa_subscription_event_type_t type,
                                  uint32_t index) {
    // The start's listing answers after every event before it.
    if (phase_ != Phase::running) return;
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            removeInput(index);
        } else {
            // The event carries only an index, so new and changed inputs alike are looked up and
            // passed to consider.
            track(pa_context_get_sink_input_info(context, index, &onSinkInput, this));
        }
    } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER && source_.includedApps.empty()) {
        // Which streams are excluded depends on the default output.
        refreshAll(context);
    } else if (facility == PA_SUBSCRIPTION_EVENT_SINK && kind == PA_SUBSCRIPTION_EVENT_NEW &&
               !source_.namedDevice.empty()) {
        // The named output may be back, under a new index.
        refreshAll(context);
    }
}

// Called with the sink and then with the end mark, or just once with an error. An error counts as
// an end too, so a missing output can't leave the start waiting.
void ApplicationCapture::onDefaultSink(pa_context*, const pa_sink_info* info, int eol, void* self) {
    auto* me = static_cast<ApplicationCapture*>(self);
    if (eol == 0 && info != nullptr) {
        me->defaultSink_ = info->index;
        return;
    }
    if (me->phase_ == Phase::starting && --me->startListings_ == 0) me->listingDone();
}

void ApplicationCapture::onSinkInput(pa_context* context, const pa_sink_input_info* info, int eol,
                                     void* self) {
    auto* me = static_cast<ApplicationCapture*>(self);
    if (eol == 0 && info != nullptr) {
        me->consider(context, *info);
        return;
    }
    if (me->phase_ == Phase::starting && --me->startListings_ == 0) me->listingDone();
}

// The timeline's zero is set here: 20 ms later, at 48000 Hz, mixUpTo aims for 960 frames. The
// start is answered without waiting for record streams to connect.
void ApplicationCapture::listingDone() {
    phase_ = Phase::running;
    began_ = std::chrono::steady_clock::now();
    framesMixed_ = 0;
    answerStart(std::nullopt);
    // Told at the first tick, after the start's own line.
    nothingPlayingToTell_ = true;
    mixTick_.arm(kMixTickUsec);
}

void ApplicationCapture::tellWhatIsNotPlaying() {
    nothingPlayingToTell_ = false;
    for (const std::string& name : source_.includedApps) {
        const bool playing = std::any_of(inputs_.begin(), inputs_.end(), [&](const auto& entry) {
            return applicationMatches(entry.second->application, name);
        });
        if (playing) continue;
        notifyDelegate([name](CaptureEvents& delegate, CaptureStream& stream) {
            delegate.captureFoundNoApplication(stream, name);
        });
    }
}

// Can be repeated for the same input without harm. The verdict is worked out afresh each time,
// since the default output may have changed. An entry keeps the application it was added with, so
// its removal notice names the same one.
void ApplicationCapture::consider(pa_context* context, const pa_sink_input_info& info) {
    if (phase_ == Phase::idle) return;
    const PlayingApplication application = applicationOf(info);
    const bool wanted = applicationWanted(source_, application, info.sink == defaultSink_,
                                          static_cast<int64_t>(::getpid()));
    auto found = inputs_.find(info.index);
    if (!wanted) {
        if (found != inputs_.end()) removeInput(info.index);
        return;
    }
    if (found != inputs_.end()) {
        Input& input = *found->second;
        // A null stream on the same sink falls through to another lookup. If an earlier one is
        // still in flight, the first answer connects the input and the second finds nothing to do.
        if (input.sink == info.sink && input.stream != nullptr) return;
        // Moved to another output: its monitor stream went with the move.
        releaseInputStream(input);
        input.sink = info.sink;
    } else {
        // Its address becomes the callbacks' userdata, so it must outlive the stream; owner and
        // index let a static callback find its way back.
        auto input = std::make_unique<Input>();
        input->application = application;
        input->sink = info.sink;
        input->owner = this;
        input->index = info.index;
        inputs_.emplace(info.index, std::move(input));
        mixer_.add(info.index);
        notifyDelegate([application](CaptureEvents& delegate, CaptureStream& stream) {
            delegate.captureDidAddApplication(stream, application);
        });
    }
    track(pa_context_get_sink_info_by_index(context, info.sink, &onMonitorOf, this));
}

// The answer names a sink, not an input, so it connects every input waiting on that sink. With two
// waiting on sink 3, the first answer serves both. An input that has moved on since no longer
// matches.
void ApplicationCapture::onMonitorOf(pa_context* context, const pa_sink_info* info, int eol,
                                     void* self) {
    auto* me = static_cast<ApplicationCapture*>(self);
    if (eol != 0 || info == nullptr) return;
    for (auto& [index, input] : me->inputs_) {
        if (input->stream == nullptr && input->sink == info->index) {
            me->connectInput(context, *input, info->monitor_source);
        }
    }
}

void ApplicationCapture::connectInput(pa_context* context, Input& input, uint32_t monitorSource) {
    input.stream = pa_stream_new(context, "application capture", &format_, nullptr);
    if (input.stream == nullptr) return;
    // Must come before the connect call, which is when the restriction to one sink input is sent.
    pa_stream_set_monitor_stream(input.stream, input.index);
    pa_stream_set_state_callback(input.stream, &onInputState, &input);
    pa_stream_set_read_callback(input.stream, &onInputRead, &input);
    pa_buffer_attr attr{};
    // Room for two seconds: 768000 bytes for stereo float at 48000 Hz. The fields set to
    // UINT32_MAX are left to the server; fragsize is 20 ms, here 7680 bytes.
    attr.maxlength = static_cast<uint32_t>(pa_bytes_per_second(&format_) * 2);
    attr.tlength = attr.prebuf = attr.minreq = UINT32_MAX;
    attr.fragsize =
        static_cast<uint32_t>(pa_usec_to_bytes(kFragmentMs * PA_USEC_PER_MSEC, &format_));
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    // The server accepts a source's index, written in decimal, in place of its name.
    const std::string device = std::to_string(monitorSource);
    if (pa_stream_connect_record(input.stream, device.c_str(), &attr, flags) < 0) {
        releaseInputStream(input);
    }
}

void ApplicationCapture::onInputState(pa_stream* stream, void* userdata) {
    auto* input = static_cast<Input*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
    // The sink input moved or ended; its change or removal says which.
    releaseInputStream(*input);
    // With no valid sink, a late monitor answer for the old one can't reconnect this input. The
    // entry stays in inputs_ until consider or removeInput settles it.
    input->sink = PA_INVALID_INDEX;
}

// Removal events also arrive for inputs that were never wanted; those are ignored. The stream is
// released before the entry is erased, because its callbacks point into the entry.
void ApplicationCapture::removeInput(uint32_t index) {
    auto found = inputs_.find(index);
    if (found == inputs_.end()) return;
    releaseInputStream(*found->second);
    mixer_.end(index);
    notifyDelegate(
        [application = found->second->application](CaptureEvents& delegate, CaptureStream& stream) {
            delegate.captureDidRemoveApplication(stream, application);
        });
    inputs_.erase(found);
}

// The phase is idle again before the handler hears of the error.
void ApplicationCapture::failStart(const Error& error) {
    teardown();
    phase_ = Phase::idle;
    answerStart(error);
}

// Leaves phase_ to the caller and sends no removal notices. Replies are cancelled and streams
// released before the context reference is given up.
void ApplicationCapture::teardown() {
    cancelConnection();
    if (changeTicket_ != 0) {
        host_.connection.stopListening(changeTicket_);
        changeTicket_ = 0;
    }
    operations_.cancelAll();
    for (auto& [index, input] : inputs_) releaseInputStream(*input);
    inputs_.clear();
    mixer_.clear();
    mixTick_.cancel();
    if (context_ != nullptr) {
        pa_context_unref(context_);
        context_ = nullptr;
    }
}

void ApplicationCapture::releaseInputStream(Input& input) {
    if (input.stream == nullptr) return;
    // Callbacks go first: disconnecting changes the state, which could otherwise re-enter
    // onInputState and release the stream twice, or reach an Input already erased.
    pa_stream_set_state_callback(input.stream, nullptr, nullptr);
    pa_stream_set_read_callback(input.stream, nullptr, nullptr);
    // A failed or terminated stream has nothing to disconnect, but its reference must still be
    // dropped.
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(input.stream))) pa_stream_disconnect(input.stream);
    pa_stream_unref(input.stream);
    input.stream = nullptr;
}

}  // namespace marrowfen
