#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "app/driver.h"
#include "app/signal_watcher.h"
#include "capture/pulse/pulse_capture.h"
#include "descriptors/standard_descriptors.h"

int main(int argc, char** argv) {
    // Before anything can take descriptor 0, 1 or 2 for itself.
    if (!marrowfen::openClosedStandardDescriptors()) ::_exit(1);
    // Before the capture service can start a thread of its own.
    marrowfen::blockStopSignals();
    // Nothing is built before main: the driver makes the service after its
    // first line, and keeps it for the life of the process.
    marrowfen::AudioRecorderApp::main(std::vector<std::string>(argv, argv + argc), [] {
        return std::unique_ptr<marrowfen::CaptureService>(
            std::make_unique<marrowfen::PulseCaptureService>());
    });
}
