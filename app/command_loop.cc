#include "app/command_loop.h"

#include <unistd.h>
#include <cerrno>
#include <thread>

#include "app/command_text.h"

namespace marrowfen {

CommandLoop::CommandLoop(AudioRecorder& recorder, LineSink& log, LoopMode mode,
                         std::function<void(int)> exitProcess)
    : recorder_(recorder), log_(log), mode_(mode), exitProcess_(std::move(exitProcess)) {}

void CommandLoop::begin() {
    if (mode_ == LoopMode::stream) recorder_.startRecording();
}

void CommandLoop::onLine(std::string_view line, bool truncated) {
    if (ended_) return;
    std::string text = commandText(line);
    // A cut line is shown as cut and is never a command.
    if (truncated) text += "...";
    log_.writeLine((mode_ == LoopMode::warm ? "Received command: " : "Stream received command: ") +
                   text + "\n");
    log_.flush();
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
    recorder_.stopRecording();
    exitProcess_(0);
}

namespace {

// Reads fd until its end, posting each line, and then the end, to the main
// queue. A line longer than kMaxCommandLine keeps its start only.
void readLines(int fd, MainQueue& mainQueue, CommandLoop& loop) {
    std::string line;
    bool truncated = false;
    char buffer[4096];
    const auto post = [&] {
        mainQueue.async(
            [&loop, text = std::move(line), truncated] { loop.onLine(text, truncated); });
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

void runCommandLoop(AudioRecorder& recorder, MainQueue& mainQueue, LineSink& log, LoopMode mode,
                    int fd, std::function<void(int)> exitProcess) {
    static CommandLoop loop(recorder, log, mode, std::move(exitProcess));
    loop.begin();
    // Lives until the process ends; the process never returns from here.
    static std::thread reader([fd, &mainQueue] { readLines(fd, mainQueue, loop); });
    mainQueue.runForever();
}

}  // namespace marrowfen
