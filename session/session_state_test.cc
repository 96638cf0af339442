#include "session/session_state.h"

#include <gtest/gtest.h>

#include <array>

namespace marrowfen {
namespace {

using S = SessionState;
using E = SessionEvent;
using A = SessionAction;

constexpr std::array kStates{S::idle,     S::settingUp, S::ready, S::recording,
                             S::stopping, S::stopped,   S::failed};
constexpr std::array kEvents{E::setupBegan, E::setupSucceeded, E::setupFailed, E::start,
                             E::stop,       E::captureError,   E::stopFinished};

// The whole table, one row a state, one column an event, in the orders above.
// "-" is the state unchanged with nothing to do.
struct Cell {
    S next;
    A action;
};
constexpr Cell stay(S s) {
    return {s, A::none};
}

const Cell kTable[7][7] = {
    // setupBegan, setupSucceeded, setupFailed, start, stop, captureError, stopFinished
    /* idle */
    {{S::settingUp, A::beginSetup},
     stay(S::idle),
     stay(S::idle),
     stay(S::idle),
     {S::stopping, A::stopNow},
     {S::idle, A::reportError},
     stay(S::idle)},
    /* settingUp */
    {stay(S::settingUp),
     {S::ready, A::becomeReady},
     {S::failed, A::reportFailure},
     stay(S::settingUp),
     {S::stopping, A::stopAfterSetup},
     {S::settingUp, A::reportError},
     stay(S::settingUp)},
    /* ready */
    {stay(S::ready),
     stay(S::ready),
     stay(S::ready),
     {S::recording, A::openGate},
     {S::stopping, A::stopNow},
     {S::ready, A::reportError},
     stay(S::ready)},
    /* recording: a second start restarts; an error keeps the recording */
    {stay(S::recording),
     stay(S::recording),
     stay(S::recording),
     {S::recording, A::restart},
     {S::stopping, A::stopNow},
     {S::recording, A::reportError},
     stay(S::recording)},
    /* stopping: the first stop wins, a start is refused, a late set-up unwinds */
    {stay(S::stopping),
     stay(S::stopping),
     stay(S::stopping),
     stay(S::stopping),
     stay(S::stopping),
     {S::stopping, A::reportError},
     {S::stopped, A::finish}},
    /* stopped */
    {stay(S::stopped), stay(S::stopped), stay(S::stopped), stay(S::stopped), stay(S::stopped),
     stay(S::stopped), stay(S::stopped)},
    /* failed */
    {stay(S::failed), stay(S::failed), stay(S::failed), stay(S::failed), stay(S::failed),
     stay(S::failed), stay(S::failed)},
};

TEST(SessionTable, EveryEventInEveryState) {
    for (size_t s = 0; s < kStates.size(); ++s) {
        for (size_t e = 0; e < kEvents.size(); ++e) {
            const SessionTransition got = transition(kStates[s], kEvents[e]);
            const Cell want = kTable[s][e];
            EXPECT_EQ(got, (SessionTransition{want.next, want.action}))
                << nameOf(kStates[s]) << " + " << nameOf(kEvents[e]) << " gave "
                << nameOf(got.next);
        }
    }
}

}  // namespace
}  // namespace marrowfen
