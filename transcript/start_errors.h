#pragma once

#include <string>

#include "platform/error.h"

namespace marrowfen {

// The errors a start ends with when capture cannot begin. Controllers match
// their codes and texts, so they stay as they are whatever the backend.
CaptureError accessRefusedError();
CaptureError noOutputsError();
// --mic, and the listing holds no input: "No microphone found", as it stands.
CaptureError noMicrophoneError();
// --device or --mic-device named an id the listing does not hold.
CaptureError unknownOutputError(const std::string& id);
CaptureError unknownInputError(const std::string& id);

}  // namespace marrowfen
