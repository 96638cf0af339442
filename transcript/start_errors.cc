#include "transcript/start_errors.h"

namespace marrowfen {

namespace {
constexpr const char* kDomain = "AudioRecorder";
}

CaptureError accessRefusedError() {
    return CaptureError{kDomain, 2, "Screen Recording permission denied"};
}

CaptureError noOutputsError() {
    return CaptureError{kDomain, 1, "No displays found"};
}

CaptureError noMicrophoneError() {
    // Another domain than the recorder's: the line carries no error code.
    return CaptureError{"Microphone", 1, "No microphone found"};
}

// The id is the user's own text: the line escapes it like any outside text.
CaptureError unknownOutputError(const std::string& id) {
    return CaptureError{"Devices", 1,
                        "No output device has the id " + id + " (--list-devices lists them)"};
}

CaptureError unknownInputError(const std::string& id) {
    return CaptureError{"Devices", 2,
                        "No input device has the id " + id + " (--list-devices lists them)"};
}

}  // namespace marrowfen
