// The driver on the scripted capture service, for process-level tests. The
// scenario comes from MARROWFEN_SCRIPT, ';'-separated:
//   access=0  ask=0  outputs=5,7  default=7  inputs=3,4  listing=error  receiver=error
//   start=error|never  stop=error|never  feed=RATE:CHANNELS:FRAMES:LEVEL
//   interval_us=N  (time between fed blocks)  delay_ms=N  (every answer this late)
//   opened=PATH  (created when a capture is opened: proof that one was)
//   apps=NAME:BINARY:PID:OUTPUT,...  (playing now, for the device listing)
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/driver.h"
#include "app/signal_watcher.h"
#include "capture/scripted/scripted_capture.h"
#include "descriptors/standard_descriptors.h"

namespace {

using marrowfen::Device;
using marrowfen::ScriptedCaptureService;

// Empty text gives no parts and a trailing separator adds none, since getline then has nothing
// left to read; an empty part in the middle is kept. So "5,7," gives two parts, while "5,,7" gives
// three, the second empty.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, separator)) parts.push_back(part);
    return parts;
}

// Anything but these two words counts as success, a misspelt one included.
ScriptedCaptureService::Answer answerFrom(const std::string& value) {
    if (value == "error") return ScriptedCaptureService::Answer::error;
    if (value == "never") return ScriptedCaptureService::Answer::never;
    return ScriptedCaptureService::Answer::success;
}

// Begins with the script's defaults and changes just what the variable names. Items apply from
// left to right: a later default replaces an earlier one, while apps adds to its list. Unknown
// keys are skipped silently, but a number that does not parse throws out of here.
ScriptedCaptureService::Script scriptFromEnvironment() {
    ScriptedCaptureService::Script script;
    const char* text = std::getenv("MARROWFEN_SCRIPT");
    // An unset variable reads as empty text, which splits into no items and leaves the defaults.
    for (const std::string& item : split(text ? text : "", ';')) {
        // The split is at the first '=', so a value may hold more of them: "opened=/tmp/a=b" names
        // the path /tmp/a=b.
        const auto eq = item.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = item.substr(0, eq);
        const std::string value = item.substr(eq + 1);
        if (key == "access") script.mayCapture = value != "0";
        if (key == "ask") script.allowOnAsk = value != "0";
        if (key == "outputs") {
            // The default list goes first, so an empty value leaves no outputs at all.
            script.outputs.clear();
            for (const auto& id : split(value, ','))
                script.outputs.push_back(Device{static_cast<uint32_t>(std::stoul(id)), id, id});
        }
        if (key == "inputs") {
            script.inputs.clear();
            for (const auto& id : split(value, ','))
                script.inputs.push_back(Device{static_cast<uint32_t>(std::stoul(id)), id, id});
        }
        if (key == "apps") {
            for (const auto& app : split(value, ',')) {
                // "Player:player:42:7" gives process 42 on output "7", which stays text. With
                // fewer than four fields, at() throws instead of reading past the end.
                const auto f = split(app, ':');
                script.applications.push_back(
                    marrowfen::PlayingStream{{f.at(0), f.at(1), std::stoll(f.at(2))}, f.at(3)});
            }
        }
        if (key == "default") script.defaultOutput = static_cast<uint32_t>(std::stoul(value));
        if (key == "listing" && value == "error") script.listingError = script.serviceError;
        if (key == "receiver" && value == "error") script.receiverError = script.serviceError;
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
            // The closure owns a copy of the path, because value ends with this pass of the loop
            // and the callback runs later.
            script.onOpenCapture = [path = value] { std::ofstream(path).put('\n'); };
        }
        // The interval is stored inside the feed, so this item must follow the feed item; another
        // feed item after it starts again with the default interval.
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
    // The factory defers reading the scenario until the app asks for its capture service, which is
    // after the signals are blocked.
    marrowfen::AudioRecorderApp::main(std::vector<std::string>(argv, argv + argc), [] {
        return std::unique_ptr<marrowfen::CaptureService>(
            std::make_unique<ScriptedCaptureService>(scriptFromEnvironment()));
    });
}
