#include "capture/pulse/pulse_capture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/pulse/pulse_stream.h"

namespace marrowfen {

// One content request in flight: the server info and the sink list, asked
// for together. Freed when both operations have ended, whichever way.
struct PulseCaptureService::ContentQuery {
    PulseCaptureService* service = nullptr;
    ContentHandler done;
    std::vector<std::pair<uint32_t, std::string>> sinks;  // index and name, server order
    std::string defaultSink;
    int pending = 0;
    std::optional<CaptureError> error;

    void fail(CaptureError e) {
        if (!error) error = std::move(e);
    }
};

PulseCaptureService::PulseCaptureService(double bufferSeconds)
    : answers_(std::make_shared<SerialQueue>("pulse.callbacks")), bufferSeconds_(bufferSeconds) {}

PulseCaptureService::~PulseCaptureService() {
    // A block being delivered holds its stream for the length of the call, so
    // a stream released just now may take a moment to go. One that stays is
    // a stream kept past its service: a bug that would touch freed state.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (liveStreams_.load(std::memory_order_acquire) != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "marrowfen: a capture stream outlived its PulseCaptureService\n");
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void PulseCaptureService::getShareableContent(bool, bool, ContentHandler done) {
    LoopLock lock(connection_.loop());
    connection_.whenReady([this, done = std::move(done)](
                              pa_context* context, std::optional<CaptureError> error) mutable {
        if (error) {
            answers_->async([done = std::move(done), error = *error] { done(error); });
            return;
        }
        fetchContent(context, std::move(done));
    });
}

uint32_t PulseCaptureService::mainDisplayID() {
    return mainDisplay_.load(std::memory_order_acquire);
}

std::shared_ptr<CaptureStream> PulseCaptureService::makeStream(
    const ContentFilter& filter, const StreamConfiguration& configuration,
    std::weak_ptr<StreamDelegate> delegate) {
    return std::make_shared<PulseCaptureStream>(
        PulseStreamHost{connection_, answers_, liveStreams_, bufferSeconds_,
                        mainDisplay_.load(std::memory_order_acquire)},
        filter.display.displayID, configuration, std::move(delegate));
}

void PulseCaptureService::fetchContent(pa_context* context, ContentHandler done) {
    auto* query = new ContentQuery{};
    query->service = this;
    query->done = std::move(done);
    // One count for this function, so an operation ending at once cannot
    // finish the query before the other has been asked for.
    query->pending = 1;
    auto track = [&](pa_operation* operation) {
        if (operation == nullptr) {
            query->fail(pulseError(pa_context_errno(context),
                                   "Could not ask the sound server for its output devices"));
            return;
        }
        ++query->pending;
        // The state callback sees the end, including a cancel when the
        // server goes away, which calls no info callback.
        pa_operation_set_state_callback(operation, &onQueryState, query);
        pa_operation_unref(operation);
    };
    track(pa_context_get_server_info(context, &onServerInfo, query));
    track(pa_context_get_sink_info_list(context, &onSinkInfo, query));
    if (--query->pending == 0) finishQuery(query);
}

void PulseCaptureService::onServerInfo(pa_context* context, const pa_server_info* info,
                                       void* userdata) {
    auto* query = static_cast<ContentQuery*>(userdata);
    if (info == nullptr) {
        query->fail(pulseError(pa_context_errno(context),
                               "Could not ask the sound server for its default output"));
        return;
    }
    if (info->default_sink_name != nullptr) query->defaultSink = info->default_sink_name;
}

void PulseCaptureService::onSinkInfo(pa_context* context, const pa_sink_info* info, int eol,
                                     void* userdata) {
    auto* query = static_cast<ContentQuery*>(userdata);
    if (eol < 0) {
        query->fail(pulseError(pa_context_errno(context),
                               "Could not list the sound server's output devices"));
        return;
    }
    if (eol == 0 && info != nullptr) {
        query->sinks.emplace_back(info->index, info->name != nullptr ? info->name : "");
    }
}

void PulseCaptureService::onQueryState(pa_operation* operation, void* userdata) {
    auto* query = static_cast<ContentQuery*>(userdata);
    switch (pa_operation_get_state(operation)) {
        case PA_OPERATION_CANCELLED:
            query->fail(pulseError(PA_ERR_CONNECTIONTERMINATED,
                                   "Lost the connection to the sound server while listing its "
                                   "output devices"));
            [[fallthrough]];
        case PA_OPERATION_DONE:
            if (--query->pending == 0) query->service->finishQuery(query);
            return;
        default:
            return;
    }
}

void PulseCaptureService::finishQuery(ContentQuery* query) {
    std::unique_ptr<ContentQuery> owned(query);
    if (owned->error) {
        answers_->async([done = std::move(owned->done), error = *owned->error] { done(error); });
        return;
    }
    ShareableContent content;
    uint32_t main = kNoDisplay;
    for (const auto& [index, name] : owned->sinks) {
        content.displays.push_back(Display{index});
        if (!owned->defaultSink.empty() && name == owned->defaultSink) main = index;
    }
    // Stored before the answer is posted, so whoever has the content sees it.
    mainDisplay_.store(main, std::memory_order_release);
    answers_->async(
        [done = std::move(owned->done), content = std::move(content)] { done(content); });
}

}  // namespace marrowfen
