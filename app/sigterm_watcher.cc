#include "app/sigterm_watcher.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <thread>

namespace marrowfen {

namespace {

int signalPipe[2] = {-1, -1};  // written once before the handler is installed

extern "C" void onSigterm(int) {
    const int saved = errno;
    const char byte = 1;
    // Nonblocking: a flood of signals fills the pipe and is dropped.
    [[maybe_unused]] auto ignored = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

void armSigtermWatcher(std::function<void()> onSignal) {
    if (::pipe2(signalPipe, O_CLOEXEC) != 0) return;
    ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);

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
        onSignal();
    });

    struct sigaction action {};
    action.sa_handler = onSigterm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace marrowfen
