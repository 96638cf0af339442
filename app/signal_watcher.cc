#include "app/signal_watcher.h"

#include <pthread.h>
#include <csignal>
#include <thread>

#include "base/creation_failure.h"

namespace marrowfen {

namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

std::string_view nameOf(int number) {
    switch (number) {
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "SIGTERM";
    }
}

}  // namespace

void blockStopSignals() {
    ::signal(SIGPIPE, SIG_IGN);
    const sigset_t set = stopSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void startSignalWatcher(std::function<void(std::string_view signalName)> onSignal) {
    // The watcher lives as long as the process: the process ends from its
    // own or another thread with _exit, never by returning from main.
    static std::thread watcher = startThread("signal watcher", [onSignal = std::move(onSignal)] {
        const sigset_t set = stopSignals();
        bool first = true;
        for (;;) {
            int number = 0;
            if (::sigwait(&set, &number) != 0) continue;
            if (first) onSignal(nameOf(number));
            first = false;
        }
    });
}

}  // namespace marrowfen
