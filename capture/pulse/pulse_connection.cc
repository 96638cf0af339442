/*
 * Owns the libpulse event loop and at most one context on it, shared by callers that need the
 * server. whenReady hands over a ready context at once; otherwise it queues the handler and
 * connects if no attempt is under way. onStateChanged later empties that queue with the context or
 * an error. Change events go to the listeners, which stay registered when a context is replaced.
 * Apart from the constructor and destructor, the methods take no lock, so callers hold the loop
 * lock or run on the loop thread.
 */
#include "capture/pulse/pulse_connection.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/creation_failure.h"

namespace marrowfen {

namespace {

constexpr const char* kConnectHint =
    "Is a PulseAudio or PipeWire server running for this user (check XDG_RUNTIME_DIR and "
    "PULSE_SERVER)?";

// Nothing works without the loop: the start fails with this.
[[noreturn]] void cannotCreate(const char* what, int err) {
    // A failed library call may leave errno at 0; EAGAIN then keeps the error code non-zero.
    throw CreationFailure(what, err != 0 ? err : EAGAIN);
}

}  // namespace

// With PA_ERR_CONNECTIONREFUSED and no hint, "Could not connect" becomes "Could not connect:
// Connection refused."; a hint follows after a space.
Error pulseError(int code, const std::string& what, const std::string& hint) {
    std::string text = what + ": " + pa_strerror(code) + ".";
    if (!hint.empty()) text += " " + hint;
    return Error{kPulseErrorDomain, code, std::move(text)};
}

PulseConnection::PulseConnection() {
    errno = 0;
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) cannotCreate("cannot create the sound server event loop", errno);
    pa_threaded_mainloop_set_name(loop_, "pulse.loop");
    errno = 0;
    if (pa_threaded_mainloop_start(loop_) < 0) {
        // Saved first, since freeing the loop may change errno. The destructor does not run for a
        // constructor that throws, so the loop is freed here.
        const int err = errno;
        pa_threaded_mainloop_free(loop_);
        cannotCreate("cannot start the sound server event loop thread", err);
    }
}

PulseConnection::~PulseConnection() {
    {
        // The loop thread still runs, so the lock keeps its callbacks out. It is dropped before
        // the loop is stopped: stopping joins that thread, which may need the lock to finish.
        LoopLock lock(loop_);
        releaseContext();
        failWaiting(pulseError(PA_ERR_CONNECTIONTERMINATED,
                               "The capture service was shut down while connecting"));
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

// Returns 0 when the handler has already run with a ready context, otherwise a ticket for cancel.
// If connecting fails at once, the handler runs before the ticket is returned.
uint64_t PulseConnection::whenReady(ReadyHandler then) {
    if (context_ != nullptr) {
        const pa_context_state_t state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) {
            then(context_, std::nullopt);
            return 0;
        }
        // A context that failed or ended cannot be reused.
        if (!PA_CONTEXT_IS_GOOD(state)) releaseContext();
    }
    const uint64_t ticket = nextTicket_++;
    waiting_.emplace_back(ticket, std::move(then));
    // A context still connecting is shared: its state callback answers this handler too.
    if (context_ == nullptr) connect();
    return ticket;
}

void PulseConnection::cancel(uint64_t ticket) {
    std::erase_if(waiting_, [ticket](const auto& entry) { return entry.first == ticket; });
}

uint64_t PulseConnection::listen(ChangeHandler then) {
    const uint64_t ticket = nextTicket_++;
    listeners_.emplace_back(ticket, std::move(then));
    return ticket;
}

void PulseConnection::stopListening(uint64_t ticket) {
    std::erase_if(listeners_, [ticket](const auto& entry) { return entry.first == ticket; });
}

void PulseConnection::onChange(pa_context* context, pa_subscription_event_type_t type,
                               uint32_t index, void* self) {
    auto* connection = static_cast<PulseConnection*>(self);
    // A listener may remove itself or add another while being told.
    const auto listeners = connection->listeners_;
    for (const auto& entry : listeners) {
        // Checked by ticket, so a listener removed earlier in this round is not called. One added
        // meanwhile hears only of later changes.
        const bool stillThere =
            std::any_of(connection->listeners_.begin(), connection->listeners_.end(),
                        [&](const auto& e) { return e.first == entry.first; });
        if (stillThere) entry.second(context, type, index);
    }
}

void PulseConnection::connect() {
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "marrowfen-audio");
    if (context_ == nullptr) {
        failWaiting(pulseError(PA_ERR_INTERNAL, "Could not create a sound server connection"));
        return;
    }
    pa_context_set_state_callback(context_, &PulseConnection::onStateChanged, this);
    // NOAUTOSPAWN: a recorder must not start a sound server of its own.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        // The state callback may already have failed the waiting handlers.
        failWaiting(pulseError(pa_context_errno(context_), "Could not connect to the sound server",
                               kConnectHint));
    }
}

void PulseConnection::onStateChanged(pa_context* context, void* self) {
    auto* connection = static_cast<PulseConnection*>(self);
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY: {
            pa_context_set_subscribe_callback(context, &PulseConnection::onChange, connection);
            const auto mask = static_cast<pa_subscription_mask_t>(
                PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK_INPUT);
            // Dropping the reference does not cancel the request.
            if (pa_operation* op = pa_context_subscribe(context, mask, nullptr, nullptr)) {
                pa_operation_unref(op);
            }
            // Asked before those waiting ask anything: answered before them.
            connection->holdsCapturedFrames_ = false;
            if (pa_operation* op = pa_context_get_server_info(
                    context, &PulseConnection::onServerInfo, connection)) {
                pa_operation_unref(op);
            }
            // Moved out first: a handler may call back into this class and change waiting_ during
            // the loop.
            auto waiting = std::move(connection->waiting_);
            connection->waiting_.clear();
            for (auto& entry : waiting) entry.second(context, std::nullopt);
            break;
        }
        case PA_CONTEXT_FAILED:
        // The dead context stays in context_ until the next whenReady replaces it or the
        // destructor releases it.
        case PA_CONTEXT_TERMINATED:
            // Streams learn of a lost server through their own state; only
            // those still waiting for a connection are told here.
            connection->failWaiting(pulseError(
                pa_context_errno(context), "Could not connect to the sound server", kConnectHint));
            break;
        default:
            break;
    }
}

void PulseConnection::onServerInfo(pa_context*, const pa_server_info* info, void* self) {
    auto* connection = static_cast<PulseConnection*>(self);
    const std::string name =
        info != nullptr && info->server_name != nullptr ? info->server_name : "";
    // A failed query gives an empty name, hence false.
    connection->holdsCapturedFrames_ = name.find("PipeWire") != std::string::npos;
}

void PulseConnection::failWaiting(const Error& error) {
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& entry : waiting) entry.second(nullptr, error);
}

void PulseConnection::releaseContext() {
    if (context_ == nullptr) return;
    // Callbacks go first: disconnecting changes the state, and onStateChanged would otherwise fail
    // the waiting handlers with a connection error.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

}  // namespace marrowfen
