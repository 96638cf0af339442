#include "transcript/start_errors.h"

#include <cstdio>

namespace marrowfen {

namespace {
constexpr const char* kDomain = "AudioRecorder";
}

Error accessRefusedError() {
    return Error{kDomain, 2, "Screen Recording permission denied"};
}

Error noOutputsError() {
    return Error{kDomain, 1, "No displays found"};
}

Error noMicrophoneError() {
    // Another domain than the recorder's: the line carries no error code.
    return Error{"Microphone", 1, "No microphone found"};
}

// The id is the user's own text: the line escapes it like any outside text.
Error unknownOutputError(const std::string& id) {
    return Error{"Devices", 1,
                 "No output device has the id " + id + " (--list-devices lists them)"};
}

Error unknownInputError(const std::string& id) {
    return Error{"Devices", 2, "No input device has the id " + id + " (--list-devices lists them)"};
}

Error serverSilentError(std::chrono::steady_clock::duration waited) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", std::chrono::duration<double>(waited).count());
    return Error{"SoundServer", 1,
                 std::string("The sound server did not answer in ") + seconds +
                     " s; check that PulseAudio or PipeWire (pipewire-pulse) runs and answers "
                     "(pactl info), then start again"};
}

}  // namespace marrowfen
