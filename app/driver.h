#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture_service.h"
#include "session/audio_recorder.h"

namespace marrowfen {

// The one recorder of the process. Set once by the driver, before SIGTERM is
// handled, and never cleared; the SIGTERM sequence reads it.
extern std::shared_ptr<AudioRecorder> globalRecorder;

// Makes the capture service; called once, after the start-up line.
using CaptureFactory = std::function<std::unique_ptr<CaptureService>()>;

struct AudioRecorderApp {
    // The program: reads the options, announces the run, builds and publishes
    // the recorder, arms SIGTERM and runs the chosen mode. Never returns. A
    // thread, descriptor or buffer that cannot be made before recording
    // begins ends the run with "Error: " and status 1.
    [[noreturn]] static void main(const std::vector<std::string>& arguments,
                                  const CaptureFactory& makeCapture);

  private:
    // --list-devices: the listing as JSON on standard output, status 0, or
    // "Error: " and status 1; nothing is recorded.
    [[noreturn]] static void listDevices(const CaptureFactory& makeCapture);
    [[noreturn]] static void run(const std::vector<std::string>& arguments,
                                 const CaptureFactory& makeCapture);
};

}  // namespace marrowfen
