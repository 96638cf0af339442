/*
 * Adds domain and code to descriptions of AudioRecorder errors, leaving others bare.
 */
#include "base/error.h"

namespace marrowfen {

std::string Error::userDescription() const {
    if (domain == "AudioRecorder") {
        return description + " (" + domain + " error " + std::to_string(code) + ")";
    }
    return description;
}

}  // namespace marrowfen
