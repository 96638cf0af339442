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

}  // namespace marrowfen
