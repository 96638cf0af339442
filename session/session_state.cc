/*
 * Decides what a session does about an event, and nothing more: transition reads only its two
 * arguments, changes nothing, and hands back the next state with the action the caller is to carry
 * out. The caller therefore has to store the state itself and feed the outcome of an action back
 * as a later event, as stopFinished does after a stop. The names serve messages.
 */
#include "session/session_state.h"

namespace marrowfen {

SessionTransition transition(SessionState state, SessionEvent event) {
    using S = SessionState;
    using E = SessionEvent;
    using A = SessionAction;
    // The answer for every pair without a rule below, so a refused event shows as A::none: stopped
    // with start gives stopped and none.
    const SessionTransition stay{state, A::none};

    // A capture error never ends a recording: it is reported wherever it comes.
    if (event == E::captureError) {
        const bool ended = state == S::stopped || state == S::failed;
        return {state, ended ? A::none : A::reportError};
    }

    switch (state) {
        case S::idle:
            if (event == E::setupBegan) return {S::settingUp, A::beginSetup};
            // Even with nothing set up, a stop passes through stopping, because only stopFinished
            // there yields finish.
            if (event == E::stop) return {S::stopping, A::stopNow};
            return stay;
        case S::settingUp:
            if (event == E::setupSucceeded) return {S::ready, A::becomeReady};
            if (event == E::setupFailed) return {S::failed, A::reportFailure};
            // The set-up is still running here, so its own end arrives later, in stopping, and is
            // ignored there.
            if (event == E::stop) return {S::stopping, A::stopAfterSetup};
            return stay;
        case S::ready:
            if (event == E::start) return {S::recording, A::openGate};
            if (event == E::stop) return {S::stopping, A::stopNow};
            return stay;
        case S::recording:
            // The state does not change, so only the action tells a restart from a refused start.
            if (event == E::start) return {S::recording, A::restart};
            if (event == E::stop) return {S::stopping, A::stopNow};
            return stay;
        case S::stopping:
            // The first stop wins; a start can no longer reopen the gate, and
            // a set-up that ends now is simply unwound.
            if (event == E::stopFinished) return {S::stopped, A::finish};
            return stay;
        case S::stopped:
        case S::failed:
            return stay;
    }
    // Reached only by a value outside the enumerators; without a default label, compilers can warn
    // when a new state has no case.
    return stay;
}

std::string_view nameOf(SessionState state) {
    switch (state) {
        case SessionState::idle:
            return "idle";
        case SessionState::settingUp:
            return "settingUp";
        case SessionState::ready:
            return "ready";
        case SessionState::recording:
            return "recording";
        case SessionState::stopping:
            return "stopping";
        case SessionState::stopped:
            return "stopped";
        case SessionState::failed:
            return "failed";
    }
    return "?";
}

std::string_view nameOf(SessionEvent event) {
    switch (event) {
        case SessionEvent::setupBegan:
            return "setupBegan";
        case SessionEvent::setupSucceeded:
            return "setupSucceeded";
        case SessionEvent::setupFailed:
            return "setupFailed";
        case SessionEvent::start:
            return "start";
        case SessionEvent::stop:
            return "stop";
        case SessionEvent::captureError:
            return "captureError";
        case SessionEvent::stopFinished:
            return "stopFinished";
    }
    return "?";
}

}  // namespace marrowfen
