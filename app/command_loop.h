#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/console.h"
#include "platform/dispatch/main_queue.h"
#include "session/audio_recorder.h"

namespace marrowfen {

enum class LoopMode { warm, stream };

// Steers a recording by lines of standard input. Lines arrive on the main
// queue from a reader thread, so the main thread stays free for the time
// limit while the loop waits.
class CommandLoop {
  public:
    CommandLoop(AudioRecorder& recorder, LineSink& log, LoopMode mode,
                std::function<void(int)> exitProcess);

    // Stream mode switches recording on before the first line.
    void begin();
    // A line, without its line feed. Ignored once the loop has ended.
    void onLine(std::string_view line, bool truncated = false);
    // End of input, or a failed read: acts as "stop".
    void onEndOfInput();

  private:
    void end();

    AudioRecorder& recorder_;
    LineSink& log_;
    const LoopMode mode_;
    std::function<void(int)> exitProcess_;
    bool ended_ = false;  // main thread only
};

// Runs the loop on this (the main) thread with a reader thread on fd; never
// returns.
[[noreturn]] void runCommandLoop(AudioRecorder& recorder, MainQueue& mainQueue, LineSink& log,
                                 LoopMode mode, int fd, std::function<void(int)> exitProcess);

// Longest line kept; the rest of a longer line is read and discarded.
inline constexpr size_t kMaxCommandLine = 4096;

}  // namespace marrowfen
