#pragma once

#include <memory>
#include <string>
#include <vector>

#include "capture/capture_service.h"
#include "session/audio_recorder.h"

namespace marrowfen {

// The one recorder of the process. Set once by the driver, before SIGTERM is
// handled, and never cleared; the SIGTERM sequence reads it.
extern std::shared_ptr<AudioRecorder> globalRecorder;

struct AudioRecorderApp {
    // The program: reads the options, announces the run, builds and publishes
    // the recorder, arms SIGTERM and runs the chosen mode. Never returns.
    [[noreturn]] static void main(const std::vector<std::string>& arguments,
                                  CaptureService& capture);
};

}  // namespace marrowfen
