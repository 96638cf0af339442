#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace marrowfen {

// A device the capture can record: an output (what a sound card plays) or
// an input (a microphone). The id is the backend's, stable while the device
// exists.
struct Device {
    uint32_t id = 0;
    std::string name;         // the backend's own name
    std::string description;  // for people
    bool operator==(const Device&) const = default;
};

// What there is to capture right now.
struct SourceListing {
    std::vector<Device> outputs;  // in the backend's order
    std::optional<uint32_t> defaultOutput;
    std::vector<Device> inputs;  // real inputs only, never an output's monitor
    std::optional<uint32_t> defaultInput;
};

// What one capture records.
struct Source {
    enum class Kind {
        // What the computer plays: the default output, followed when the
        // default changes or the output goes away. device names the output
        // to begin with.
        systemOutput,
        // The default input, followed the same way.
        microphone,
        // Some applications' playback, on whatever output each plays to:
        // with includedApps, only theirs; otherwise the default output
        // without excludedApps'. Streams join and leave as they come and go.
        applications,
    };
    Kind kind = Kind::systemOutput;
    uint32_t device = 0;
    // Set: the output or input of this name (device, as listed) is recorded
    // whatever the default, and when it goes, silence until one of this name
    // comes back. For applications: the output whose streams are recorded.
    std::string namedDevice = {};
    // Names matched, ignoring case, against a stream's application name or
    // binary, or, when all digits, its process id.
    std::vector<std::string> includedApps = {};
    std::vector<std::string> excludedApps = {};
    bool operator==(const Source&) const = default;
};

// How captured audio reaches the receiver.
enum class AudioDelivery {
    // Whole blocks of a fixed length, handed over a few at a time: a
    // recording to a file wakes the process seldom. Blocks wait for their
    // batch until more audio comes, flushBlocks is called or the capture stops.
    batched,
    // What the source hands over, as soon as it does, whatever its length:
    // a live stream waits for nothing.
    immediate,
};

// The audio a capture asks its source for.
struct CaptureFormat {
    int32_t sampleRate = 48000;
    int32_t channelCount = 2;
    AudioDelivery delivery = AudioDelivery::batched;
    // Blocks' capturedAt as exact as the service can tell, at a cost (the
    // server is asked where it stands, a round trip a read at first): for
    // sources that are aligned with one another.
    bool exactTimes = false;
    bool operator==(const CaptureFormat&) const = default;
};

}  // namespace marrowfen
