#include "app/signal_watcher.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <thread>

namespace marrowfen {

namespace {

int signalPipe[2] = {-1, -1};  // written once before the handlers are installed

extern "C" void onStopSignal(int number) {
    const int saved = errno;
    const auto byte = static_cast<char>(number);
    // Nonblocking: a flood of signals fills the pipe and is dropped.
    [[maybe_unused]] auto ignored = ::write(signalPipe[1], &byte, 1);
    errno = saved;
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

void installSignalHandlers() {
    ::signal(SIGPIPE, SIG_IGN);
    if (::pipe2(signalPipe, O_CLOEXEC) != 0) return;
    ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(number, &action, nullptr);
}

void startSignalWatcher(std::function<void(std::string_view signalName)> onSignal) {
    if (signalPipe[0] < 0) return;
    // The watcher lives as long as the process: the process ends from its
    // own or another thread with _exit, never by returning from main.
    static std::thread watcher([onSignal = std::move(onSignal)] {
        char byte = 0;
        for (;;) {
            const ssize_t n = ::read(signalPipe[0], &byte, 1);
            if (n == 1) break;
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        onSignal(nameOf(byte));
        // Later signals are read and dropped, so the pipe never fills.
        for (;;) {
            const ssize_t n = ::read(signalPipe[0], &byte, 1);
            if (n == 0 || (n < 0 && errno != EINTR)) return;
        }
    });
}

}  // namespace marrowfen
