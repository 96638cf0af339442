#pragma once

#include <functional>
#include <string_view>

namespace marrowfen {

// SIGTERM, SIGINT and SIGHUP are stops, handled as events; SIGPIPE is
// ignored, so that a reader that goes away shows up as a failed write.
//
// blockStopSignals comes first, before any thread exists and before anything
// is written: every thread then inherits a mask that holds the stop signals
// back, so an early signal stays pending instead of ending the process, and
// no thread of ours or of a library ever runs a handler.
// startSignalWatcher then takes them, one at a time, on a thread of its own
// and calls onSignal for the first (later ones have no effect). Both once
// per process; the watcher lives until the process ends.
void blockStopSignals();
void startSignalWatcher(std::function<void(std::string_view signalName)> onSignal);

}  // namespace marrowfen
