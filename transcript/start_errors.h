#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace marrowfen {

// The errors a start ends with when capture cannot begin. Controllers match
// their codes and texts, so they stay as they are whatever the backend.
Error accessRefusedError();
Error noOutputsError();
// --mic, and the listing holds no input: "No microphone found", as it stands.
Error noMicrophoneError();
// --device or --mic-device named an id the listing does not hold.
Error unknownOutputError(const std::string& id);
Error unknownInputError(const std::string& id);
// The capture service gave no answer within the set-up's bound.
Error serverSilentError(std::chrono::steady_clock::duration waited);

}  // namespace marrowfen
