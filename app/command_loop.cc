#include "app/command_loop.h"

#include <unistd.h>
#include <cerrno>
#include <thread>

#include "app/command_text.h"
#include "base/creation_failure.h"
#include "dispatch/semaphore.h"

namespace marrowfen {

void CommandLoop::begin() {
    if (mode_ == LoopMode::stream) recorder_.startRecording();
}

void CommandLoop::onLine(std::string_view line, bool truncated) {
    if (ended_) return;
    std::string text = commandText(line);
    // A cut line is shown as cut and is never a command.
    if (truncated) text += "...";
    recorder_.transcript().commandEcho(mode_ == LoopMode::stream, text);
    if (truncated) return;
    if (text == "stop" || text == "exit" || text == "quit") {
        end();
    } else if (text == "start" && mode_ == LoopMode::warm) {
        recorder_.startRecording();
    }
}

void CommandLoop::onEndOfInput() {
    if (!ended_) end();
}

void CommandLoop::end() {
    ended_ = true;
    recorder_.requestStop();
}

namespace {

// Reads fd until its end, posting each line, and then the end, to the main
// queue. A line longer than kMaxCommandLine keeps its start only. Each
// posted line holds a slot until the main thread has handled it.
void readLines(int fd, MainQueue& mainQueue, CommandLoop& loop, Semaphore& slots) {
    std::string line;
    bool truncated = false;
    char buffer[4096];
    const auto post = [&] {
        // The main thread frees slots as it goes; a wait only ends early if
        // it is busy for long (a stop), and then the lines can wait too.
        while (!slots.waitFor(std::chrono::seconds(1))) {
        }
        mainQueue.async([&loop, &slots, text = std::move(line), truncated] {
            loop.onLine(text, truncated);
            slots.signal();
        });
        line.clear();
        truncated = false;
    };
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n') {
                post();
            } else if (line.size() < kMaxCommandLine) {
                line += buffer[i];
            } else {
                truncated = true;
            }
        }
    }
    if (!line.empty() || truncated) post();
    mainQueue.async([&loop] { loop.onEndOfInput(); });
}

}  // namespace

void runCommandLoop(AudioRecorder& recorder, MainQueue& mainQueue, LoopMode mode, int fd) {
    static CommandLoop loop(recorder, mode);
    static Semaphore slots(kMaxPendingLines);
    // Lives until the process ends; the process never returns from here.
    // Made before the loop begins (stream mode records from then on), so a
    // reader that cannot be made fails the start; its lines wait on the main
    // queue until the loop has begun.
    static std::thread reader = startThread(
        "standard input reader", [fd, &mainQueue] { readLines(fd, mainQueue, loop, slots); });
    loop.begin();
    mainQueue.runForever();
}

}  // namespace marrowfen
