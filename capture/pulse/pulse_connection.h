#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace marrowfen {

inline constexpr const char* kPulseErrorDomain = "PulseAudio";

// A sound server error: what failed, libpulse's text for code, then a hint.
Error pulseError(int code, const std::string& what, const std::string& hint = "");

// Holds the mainloop lock for a scope. The lock is recursive, so code that
// runs inside a libpulse callback may take it again.
class LoopLock {
  public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) {
        pa_threaded_mainloop_lock(loop_);
    }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

  private:
    pa_threaded_mainloop* loop_;
};

// The link to the sound server: a threaded mainloop, running from
// construction on, and a context on it that connects when something first
// needs the server, and connects anew when asked after the server went away.
//
// While connected it follows the server's changes (the default devices,
// sinks and sources coming and going) and tells whoever listens.
//
// Every libpulse callback runs on the loop thread with the loop lock held;
// context_, waiting_, listeners_, nextTicket_ and holdsCapturedFrames_ are
// guarded by that lock.
// The loop pointer is set once in the constructor.
class PulseConnection {
  public:
    // Runs with the loop lock held: the context when connected, else the
    // reason it could not connect.
    using ReadyHandler = std::function<void(pa_context*, std::optional<Error>)>;
    // Runs with the loop lock held, for each change the server reports.
    using ChangeHandler =
        std::function<void(pa_context*, pa_subscription_event_type_t, uint32_t index)>;

    PulseConnection();
    // Fails handlers still waiting, then stops and frees the loop. Must not
    // run on the loop thread.
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    pa_threaded_mainloop* loop() const { return loop_; }

    // Needs the loop lock. Runs then at once when connected (returning 0),
    // otherwise once a connection attempt ends; the ticket returned cancels
    // that.
    uint64_t whenReady(ReadyHandler then);
    // Needs the loop lock. A handler cancelled is dropped without a call.
    void cancel(uint64_t ticket);
    // Needs the loop lock. Calls then for every change until removed with
    // the ticket returned, across reconnections.
    uint64_t listen(ChangeHandler then);
    void stopListening(uint64_t ticket);
    // Needs the loop lock. Whether the server connected to may keep captured
    // frames back from a record stream for long (pipewire-pulse can hold a
    // graph cycle for seconds), so that a read's arrival does not tell when
    // its frames were captured and only the server's timing report does.
    // PulseAudio sends each capture as it comes: its arrivals tell.
    bool holdsCapturedFrames() const { return holdsCapturedFrames_; }

  private:
    static void onStateChanged(pa_context* context, void* self);
    static void onChange(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                         void* self);
    static void onServerInfo(pa_context* context, const pa_server_info* info, void* self);
    void connect();
    void failWaiting(const Error& error);
    void releaseContext();

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::vector<std::pair<uint64_t, ReadyHandler>> waiting_;
    std::vector<std::pair<uint64_t, ChangeHandler>> listeners_;
    uint64_t nextTicket_ = 1;
    bool holdsCapturedFrames_ = false;
};

}  // namespace marrowfen
