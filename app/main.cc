#include <string>
#include <vector>

#include "app/driver.h"
#include "app/signal_watcher.h"
#include "capture/pulse/pulse_capture.h"

int main(int argc, char** argv) {
    // Before the capture service can start a thread of its own.
    marrowfen::blockStopSignals();
    static marrowfen::PulseCaptureService capture;
    marrowfen::AudioRecorderApp::main(std::vector<std::string>(argv, argv + argc), capture);
}
