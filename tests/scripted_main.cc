// The driver on the scripted capture service, for process-level tests. The
// scenario comes from MARROWFEN_SCRIPT, ';'-separated:
//   preflight=0  request=0  displays=5,7  main=7  content=error  add=error
//   start=error|never  stop=error|never  feed=RATE:CHANNELS:FRAMES:LEVEL
//   interval_us=N  (time between fed blocks)  delay_ms=N  (every answer this late)
//   opened=PATH  (created when a capture stream is made: proof that one was)
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/driver.h"
#include "app/signal_watcher.h"
#include "capture/scripted/scripted_capture.h"
#include "platform/standard_descriptors.h"

namespace {

using marrowfen::Display;
using marrowfen::ScriptedCaptureService;

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, separator)) parts.push_back(part);
    return parts;
}

ScriptedCaptureService::Answer answerFrom(const std::string& value) {
    if (value == "error") return ScriptedCaptureService::Answer::error;
    if (value == "never") return ScriptedCaptureService::Answer::never;
    return ScriptedCaptureService::Answer::success;
}

ScriptedCaptureService::Script scriptFromEnvironment() {
    ScriptedCaptureService::Script script;
    const char* text = std::getenv("MARROWFEN_SCRIPT");
    for (const std::string& item : split(text ? text : "", ';')) {
        const auto eq = item.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = item.substr(0, eq);
        const std::string value = item.substr(eq + 1);
        if (key == "preflight") script.preflight = value != "0";
        if (key == "request") script.request = value != "0";
        if (key == "displays") {
            script.displays.clear();
            for (const auto& id : split(value, ','))
                script.displays.push_back(Display{static_cast<uint32_t>(std::stoul(id))});
        }
        if (key == "main") script.mainDisplay = static_cast<uint32_t>(std::stoul(value));
        if (key == "content" && value == "error") script.contentError = script.serviceError;
        if (key == "add" && value == "error") script.addOutputError = script.serviceError;
        if (key == "start") script.startAnswer = answerFrom(value);
        if (key == "stop") script.stopAnswer = answerFrom(value);
        if (key == "feed") {
            const auto f = split(value, ':');
            ScriptedCaptureService::Feed feed;
            feed.sampleRate = std::stod(f.at(0));
            feed.channels = static_cast<uint32_t>(std::stoul(f.at(1)));
            feed.frames = static_cast<uint32_t>(std::stoul(f.at(2)));
            feed.level = std::stof(f.at(3));
            script.feed = feed;
        }
        if (key == "delay_ms") script.answerDelay = std::chrono::milliseconds(std::stol(value));
        if (key == "opened") {
            script.onMakeStream = [path = value] { std::ofstream(path).put('\n'); };
        }
        if (key == "interval_us" && script.feed) {
            script.feed->interval = std::chrono::microseconds(std::stol(value));
        }
    }
    return script;
}

}  // namespace

int main(int argc, char** argv) {
    if (!marrowfen::openClosedStandardDescriptors()) return 1;
    // Before the capture service can start a thread of its own.
    marrowfen::blockStopSignals();
    marrowfen::AudioRecorderApp::main(std::vector<std::string>(argv, argv + argc), [] {
        return std::unique_ptr<marrowfen::CaptureService>(
            std::make_unique<ScriptedCaptureService>(scriptFromEnvironment()));
    });
}
