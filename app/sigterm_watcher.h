#pragma once

#include <functional>

namespace marrowfen {

// Turns SIGTERM into work on a thread of its own. The handler only writes a
// byte to a pipe; the watcher thread, started before the handler is
// installed, reads it and runs onSignal once. Later signals have no effect.
// Armed once per process; the watcher lives until the process ends.
void armSigtermWatcher(std::function<void()> onSignal);

}  // namespace marrowfen
