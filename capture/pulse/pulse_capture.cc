/*
 * Lists the sound server's devices, with or without the applications playing, and opens capture
 * streams. A listing sends three requests that share one query object; their callbacks fill it, a
 * count of unfinished operations tells when the last has ended, and the result or first error is
 * then posted to the answers queue. Listing applications is a second round trip, begun from the
 * answer to the first. A finished listing also stores its default output, which streams opened
 * later receive, and destruction waits for the count of live streams to reach zero.
 */
#include "capture/pulse/pulse_capture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/pulse/application_capture.h"
#include "capture/pulse/device_list.h"
#include "capture/pulse/pulse_capture_stream.h"

namespace marrowfen {

// One listing in flight: the server info, the sinks and the sources, asked
// for together. Freed when every operation has ended, whichever way.
struct PulseCaptureService::ListingQuery {
    // The libpulse callbacks are static and receive only the query, so this is their way back to
    // the service.
    PulseCaptureService* service = nullptr;
    ListingHandler done;
    std::vector<Device> sinks;    // server order
    std::vector<Device> sources;  // server order, monitors left out
    std::string defaultSink;
    std::string defaultSource;
    // Operations not yet ended, plus one held by fetchListing while it is still asking.
    int pending = 0;
    std::optional<Error> error;

    // The first error wins, so a cancel that follows a more exact failure does not hide it.
    void fail(Error e) {
        if (!error) error = std::move(e);
    }
};

namespace {

Device deviceFrom(uint32_t index, const char* name, const char* description) {
    return Device{index, name != nullptr ? name : "", description != nullptr ? description : ""};
}

// An empty name must match nothing: deviceFrom turns a null name into an empty one, and such a
// device would otherwise pass for the default when the server names none.
std::optional<uint32_t> idNamed(const std::vector<Device>& devices, const std::string& name) {
    if (name.empty()) return std::nullopt;
    for (const Device& device : devices) {
        if (device.name == name) return device.id;
    }
    return std::nullopt;
}

}  // namespace

PulseCaptureService::PulseCaptureService(double bufferSeconds)
    : answers_(std::make_shared<SerialQueue>("pulse.callbacks")), bufferSeconds_(bufferSeconds) {}

PulseCaptureService::~PulseCaptureService() {
    // A block being delivered holds its stream for the length of the call, so
    // a stream released just now may take a moment to go. One that stays is
    // a stream kept past its service: a bug that would touch freed state.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polled each millisecond. The deadline is looked at only while streams remain, so a count
    // already at zero returns at once.
    while (liveStreams_.load(std::memory_order_acquire) != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "marrowfen: a capture stream outlived its PulseCaptureService\n");
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void PulseCaptureService::listSources(ListingHandler done) {
    LoopLock lock(connection_.loop());
    connection_.whenReady(
        [this, done = std::move(done)](pa_context* context, std::optional<Error> error) mutable {
            // Errors take the answers queue just as results do, so the handler runs there in both
            // cases and not under the loop lock taken here.
            if (error) {
                answers_->async([done = std::move(done), error = *error] { done(error); });
                return;
            }
            fetchListing(context, std::move(done));
        });
}

void PulseCaptureService::listDevices(DeviceListingHandler done) {
    // On the answers thread, which may take the loop lock.
    listSources([this, done = std::move(done)](std::variant<SourceListing, Error> answer) {
        if (auto* error = std::get_if<Error>(&answer)) {
            done(*error);
            return;
        }
        // The first answer arrives on the answers queue after the earlier lock was given up, so
        // the lock is taken anew. The connection may have dropped in between, hence the second
        // whenReady with its own error path.
        LoopLock lock(connection_.loop());
        connection_.whenReady([this, done, devices = std::get<SourceListing>(std::move(answer))](
                                  pa_context* context, std::optional<Error> error) {
            if (error) {
                answers_->async([done, error = *error] { done(error); });
                return;
            }
            listPlayingStreams(context, devices, answers_, done);
        });
    });
}

std::shared_ptr<CaptureStream> PulseCaptureService::openCapture(
    const Source& source, const CaptureFormat& format, std::weak_ptr<CaptureEvents> events) {
    // The default output comes from the latest listing that succeeded; the acquire load pairs with
    // the release store in finishQuery.
    PulseStreamHost host{connection_, answers_, liveStreams_, bufferSeconds_,
                         listedDefault_.load(std::memory_order_acquire)};
    if (source.kind == Source::Kind::applications) {
        return std::make_shared<ApplicationCapture>(std::move(host), source, format,
                                                    std::move(events));
    }
    return std::make_shared<PulseCaptureStream>(std::move(host), source, format, std::move(events));
}

void PulseCaptureService::fetchListing(pa_context* context, ListingHandler done) {
    // Owned by no one but the callbacks until finishQuery takes it over.
    auto* query = new ListingQuery{};
    query->service = this;
    query->done = std::move(done);
    // One count for this function, so an operation ending at once cannot
    // finish the query before the others have been asked for.
    query->pending = 1;
    auto track = [&](pa_operation* operation) {
        // A request that could not be sent has no callback to lower the count, so it is not
        // counted. The remaining requests still go out, and the stored error decides the answer
        // once they end.
        if (operation == nullptr) {
            query->fail(pulseError(pa_context_errno(context),
                                   "Could not ask the sound server for its devices"));
            return;
        }
        // With all three sent the count reaches 4: three operations and this function's own. If
        // one cannot be sent it reaches 3 at most.
        ++query->pending;
        // The state callback sees the end, including a cancel when the
        // server goes away, which calls no info callback.
        pa_operation_set_state_callback(operation, &onQueryState, query);
        // Gives up our reference only; the operation carries on.
        pa_operation_unref(operation);
    };
    track(pa_context_get_server_info(context, &onServerInfo, query));
    track(pa_context_get_sink_info_list(context, &onSinkInfo, query));
    track(pa_context_get_source_info_list(context, &onSourceInfo, query));
    // Reaches zero here when nothing is outstanding, for instance when all three requests failed
    // to start. Otherwise the last onQueryState finishes the query, so the query must not be
    // touched after this line.
    if (--query->pending == 0) finishQuery(query);
}

void PulseCaptureService::onServerInfo(pa_context* context, const pa_server_info* info,
                                       void* userdata) {
    auto* query = static_cast<ListingQuery*>(userdata);
    // A null info is how this request reports failure, as it has no eol argument.
    if (info == nullptr) {
        query->fail(pulseError(pa_context_errno(context),
                               "Could not ask the sound server for its default output"));
        return;
    }
    // A name the server leaves null stays empty in the query, which idNamed later reads as no
    // default.
    if (info->default_sink_name != nullptr) query->defaultSink = info->default_sink_name;
    if (info->default_source_name != nullptr) query->defaultSource = info->default_source_name;
}

void PulseCaptureService::onSinkInfo(pa_context* context, const pa_sink_info* info, int eol,
                                     void* userdata) {
    auto* query = static_cast<ListingQuery*>(userdata);
    if (eol < 0) {
        query->fail(pulseError(pa_context_errno(context),
                               "Could not list the sound server's output devices"));
        return;
    }
    // The closing call has a positive eol and no device, so it adds nothing.
    if (eol == 0 && info != nullptr) {
        query->sinks.push_back(deviceFrom(info->index, info->name, info->description));
    }
}

void PulseCaptureService::onSourceInfo(pa_context* context, const pa_source_info* info, int eol,
                                       void* userdata) {
    auto* query = static_cast<ListingQuery*>(userdata);
    if (eol < 0) {
        query->fail(pulseError(pa_context_errno(context),
                               "Could not list the sound server's input devices"));
        return;
    }
    // A sink's monitor hears the output, not the room.
    if (eol == 0 && info != nullptr && info->monitor_of_sink == PA_INVALID_INDEX) {
        query->sources.push_back(deviceFrom(info->index, info->name, info->description));
    }
}

void PulseCaptureService::onQueryState(pa_operation* operation, void* userdata) {
    auto* query = static_cast<ListingQuery*>(userdata);
    switch (pa_operation_get_state(operation)) {
        case PA_OPERATION_CANCELLED:
            // A cancelled operation must lower the count like a completed one, hence the fall
            // through; without it the query would never finish and the handler would never be
            // answered.
            query->fail(pulseError(PA_ERR_CONNECTIONTERMINATED,
                                   "Lost the connection to the sound server while listing its "
                                   "devices"));
            [[fallthrough]];
        case PA_OPERATION_DONE:
            // finishQuery frees the query, so nothing may read it afterwards.
            if (--query->pending == 0) query->service->finishQuery(query);
            return;
        default:
            return;
    }
}

void PulseCaptureService::finishQuery(ListingQuery* query) {
    std::unique_ptr<ListingQuery> owned(query);
    // One failed request discards what the others gathered. The stored default output is left as
    // it was, so streams opened next still get the one from the last good listing.
    if (owned->error) {
        answers_->async([done = std::move(owned->done), error = *owned->error] { done(error); });
        return;
    }
    SourceListing listing;
    // The ids are looked up before the vectors are moved away below. With sinks 3 "a" and 8 "b"
    // and the default named "b", this gives 8; a name not in the list gives no value, stored
    // further down as UINT32_MAX.
    listing.defaultOutput = idNamed(owned->sinks, owned->defaultSink);
    // Monitors were left out of the sources, so a server whose default source is a monitor yields
    // no default input.
    listing.defaultInput = idNamed(owned->sources, owned->defaultSource);
    listing.outputs = std::move(owned->sinks);
    listing.inputs = std::move(owned->sources);
    // Stored before the answer is posted, so whoever has the listing sees it.
    listedDefault_.store(listing.defaultOutput.value_or(UINT32_MAX), std::memory_order_release);
    // The handler and listing move into the task because the query is freed when this function
    // returns, perhaps before the task runs.
    answers_->async(
        [done = std::move(owned->done), listing = std::move(listing)] { done(listing); });
}

}  // namespace marrowfen
