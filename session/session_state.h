#pragma once

#include <string_view>

namespace marrowfen {

// The life of one recording session.
//   idle -> settingUp -> ready -> recording -> stopping -> stopped
// settingUp may also end in failed. A stop may come in any live state.
enum class SessionState { idle, settingUp, ready, recording, stopping, stopped, failed };

// What can happen to a session. Stop commands, the end of input, the time
// limit, signals and a stream reader that went away all arrive as stop.
enum class SessionEvent {
    setupBegan,
    setupSucceeded,
    setupFailed,
    start,
    stop,
    captureError,
    stopFinished,
};

// What the session does about an event.
enum class SessionAction {
    none,            // nothing to do, or not allowed in this state
    beginSetup,      // ask the capture service for a stream
    becomeReady,     // capture runs, the gate stays closed
    reportFailure,   // the set-up failed: "Error: ..."
    openGate,        // reset the counts, then let blocks through
    restart,         // a second start: reset the counts with the gate open
    stopNow,         // run the stop
    stopAfterSetup,  // the set-up is under way: unwind it, then stop
    reportError,     // a capture error: say so, keep the recording
    finish,          // the stop is done: the session has ended
};

struct SessionTransition {
    SessionState next;
    SessionAction action;
    bool operator==(const SessionTransition&) const = default;
};

// The whole table: for every state and event, the next state and the action.
SessionTransition transition(SessionState state, SessionEvent event);

std::string_view nameOf(SessionState state);
std::string_view nameOf(SessionEvent event);

}  // namespace marrowfen
