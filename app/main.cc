#include <string>
#include <vector>

#include "app/driver.h"
#include "capture/pulse/pulse_capture.h"

int main(int argc, char** argv) {
    static marrowfen::PulseCaptureService capture;
    marrowfen::AudioRecorderApp::main(std::vector<std::string>(argv, argv + argc), capture);
}
