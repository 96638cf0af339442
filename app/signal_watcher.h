#pragma once

#include <functional>
#include <string_view>

namespace marrowfen {

// Turns SIGTERM, SIGINT and SIGHUP into work on a thread of its own, and
// ignores SIGPIPE so that a reader that goes away shows up as a failed write.
// The handlers only write the signal's number to a pipe.
//
// installSignalHandlers comes first, before anything is written, so that an
// early signal is kept instead of ending the process; startSignalWatcher then
// reads the pipe and calls onSignal for the first signal only (later ones
// have no effect). Both once per process; the watcher lives until the
// process ends.
void installSignalHandlers();
void startSignalWatcher(std::function<void(std::string_view signalName)> onSignal);

}  // namespace marrowfen
