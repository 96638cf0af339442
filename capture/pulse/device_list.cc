/*
 * Adds the applications playing now to an already gathered list of devices, and reads an
 * application's name, binary and pid from a property list. One heap-allocated query carries the
 * listing, the handler and any error through libpulse's callbacks: the sink input callback fills
 * it, and the state callback ends it. The answer is posted from the state callback alone once the
 * operation has been started, so success, failure and cancellation all leave by the same path.
 */
#include "capture/pulse/device_list.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "capture/pulse/pulse_connection.h"

namespace marrowfen {

namespace {

// One query in flight; freed when its operation ends, whichever way.
struct PlayingStreamsQuery {
    DeviceListing listing;
    std::shared_ptr<SerialQueue> answers;
    DeviceListingHandler done;
    std::optional<Error> error;
};

// An empty result stands for an unknown index, so a device listed without a name counts as unknown
// too.
std::string outputNamed(const SourceListing& devices, uint32_t index) {
    for (const Device& output : devices.outputs) {
        if (output.id == index) return output.name;
    }
    return "";
}

void onSinkInput(pa_context* context, const pa_sink_input_info* info, int eol, void* userdata) {
    auto* query = static_cast<PlayingStreamsQuery*>(userdata);
    // A negative eol reports failure. The error is only stored here, and onQueryState sends it
    // when the operation ends.
    if (eol < 0) {
        query->error = pulseError(pa_context_errno(context),
                                  "Could not list the applications playing on the sound server");
        return;
    }
    // A positive eol marks the end of the list and carries no entry.
    if (eol != 0 || info == nullptr) return;
    std::string output = outputNamed(query->listing.devices, info->sink);
    if (output.empty()) return;
    query->listing.applications.push_back(
        PlayingStream{applicationOf(info->proplist), std::move(output)});
}

// The end, a cancel (the server went away) included, which calls no info
// callback.
void onQueryState(pa_operation* operation, void* userdata) {
    const pa_operation_state_t state = pa_operation_get_state(operation);
    if (state == PA_OPERATION_RUNNING) return;
    // Takes back the ownership that listPlayingStreams released, so the query is freed on return.
    // The running state is turned away above, because claiming it there would free a query still
    // in use.
    std::unique_ptr<PlayingStreamsQuery> query(static_cast<PlayingStreamsQuery*>(userdata));
    // An error already stored says more than the cancel, so it is kept.
    if (state == PA_OPERATION_CANCELLED && !query->error) {
        query->error = pulseError(PA_ERR_CONNECTIONTERMINATED,
                                  "Lost the connection to the sound server while listing its "
                                  "applications");
    }
    // An error replaces the whole listing: applications gathered before the failure are not handed
    // out.
    std::variant<DeviceListing, Error> answer = std::move(query->listing);
    if (query->error) answer = *query->error;
    query->answers->async(
        [done = std::move(query->done), answer = std::move(answer)] { done(answer); });
}

}  // namespace

PlayingApplication applicationOf(const pa_proplist* properties) {
    const auto get = [properties](const char* key) -> std::string {
        const char* value = properties != nullptr ? pa_proplist_gets(properties, key) : nullptr;
        return value != nullptr ? value : "";
    };
    PlayingApplication application{get(PA_PROP_APPLICATION_NAME),
                                   get(PA_PROP_APPLICATION_PROCESS_BINARY), 0};
    const std::string pid = get(PA_PROP_APPLICATION_PROCESS_ID);
    // Eighteen digits at most keep the value within a signed 64-bit number, so std::stoll cannot
    // throw. "4312" gives 4312, while "-5", "12a" or a 19-digit text leave the pid at 0.
    if (!pid.empty() && pid.size() <= 18 &&
        std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        application.pid = std::stoll(pid);
    }
    return application;
}

void listPlayingStreams(pa_context* context, SourceListing devices,
                        std::shared_ptr<SerialQueue> answers, DeviceListingHandler done) {
    auto query = std::make_unique<PlayingStreamsQuery>();
    query->listing.devices = std::move(devices);
    query->answers = std::move(answers);
    query->done = std::move(done);
    pa_operation* operation =
        pa_context_get_sink_input_info_list(context, &onSinkInput, query.get());
    // No operation means no callback will come, so the answer is posted here and the unique_ptr,
    // still the owner, frees the query.
    if (operation == nullptr) {
        const Error error = pulseError(pa_context_errno(context),
                                       "Could not ask the sound server for its applications");
        query->answers->async([done = std::move(query->done), error] { done(error); });
        return;
    }
    // From here onQueryState owns the query. Dropping our reference to the operation does not
    // cancel it.
    pa_operation_set_state_callback(operation, &onQueryState, query.release());
    pa_operation_unref(operation);
}

}  // namespace marrowfen
