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

}  // namespace marrowfen
