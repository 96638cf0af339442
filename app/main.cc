#include <unistd.h>

#include <string>
#include <vector>

#include "app/driver.h"
#include "app/signal_watcher.h"
#include "capture/pulse/pulse_capture.h"
#include "platform/standard_descriptors.h"

int main(int argc, char** argv) {
    // Before anything can take descriptor 0, 1 or 2 for itself.
    if (!marrowfen::openClosedStandardDescriptors()) ::_exit(1);
    // Before the capture service can start a thread of its own.
    marrowfen::blockStopSignals();
    // Built here, not before main: the process ends with _exit from the
    // driver, so this lives as long as the process.
    marrowfen::PulseCaptureService capture;
    marrowfen::AudioRecorderApp::main(std::vector<std::string>(argv, argv + argc), capture);
}
