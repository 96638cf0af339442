#pragma once

#include <cstddef>
#include <string_view>

#include "dispatch/main_queue.h"
#include "session/audio_recorder.h"

namespace marrowfen {

enum class LoopMode { warm, stream };

// Steers a recording by lines of standard input. Lines arrive on the main
// queue from a reader thread, so the main thread stays free for the time
// limit while the loop waits.
class CommandLoop {
  public:
    CommandLoop(AudioRecorder& recorder, LoopMode mode) : recorder_(recorder), mode_(mode) {}
    // Stream mode switches recording on before the first line.
    void begin();
    // A line, without its line feed. Ignored once the loop has ended.
    void onLine(std::string_view line, bool truncated = false);
    // End of input, or a failed read: acts as "stop".
    void onEndOfInput();

  private:
    void end();

    AudioRecorder& recorder_;
    const LoopMode mode_;
    bool ended_ = false;  // main thread only
};

// Runs the loop on this (the main) thread with a reader thread on fd; never
// returns. The session ends the run when a stop has finished.
[[noreturn]] void runCommandLoop(AudioRecorder& recorder, MainQueue& mainQueue, LoopMode mode,
                                 int fd);

// Longest line kept; the rest of a longer line is read and discarded.
inline constexpr size_t kMaxCommandLine = 4096;
// Lines read but not yet handled, at most: beyond that the reader waits, so a
// flood of input costs no memory.
inline constexpr int64_t kMaxPendingLines = 64;

}  // namespace marrowfen
