#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dsp/shaping.h"

namespace marrowfen {

struct RunSettings {
    std::string outputPath = "/tmp/marrowfen_audio.wav";
    int64_t timeoutSeconds = 180;
    bool warm = false;
    bool stream = false;
    bool hq = false;     // band-limited resampling
    float gain = kGain;  // before the knee and clamp
    // --app and --exclude-app, each as often as given.
    std::vector<std::string> apps;
    std::vector<std::string> excludedApps;
    bool mic = false;  // the default input too, on a channel of its own
    bool mix = false;  // with mic: both sources summed into one channel
    // --device and --mic-device (which implies mic): the ids to record
    // instead of the defaults; empty: the default.
    std::string device;
    std::string micDevice;
    // --events-fd: the inherited descriptor the events go to.
    std::optional<int> eventsFd;
    // With mic: the output's echo taken out of it.
    bool echoCancel = false;
    // Set when an option's value cannot be used: the run ends with it.
    std::optional<std::string> error;
};

inline constexpr std::string_view kGainError = "--gain needs a positive number, such as 1 or 5";
inline constexpr std::string_view kAppError = "--app needs an application name";
inline constexpr std::string_view kExcludeAppError = "--exclude-app needs an application name";
inline constexpr std::string_view kMixError = "--mix needs --mic";
inline constexpr std::string_view kDeviceError =
    "--device needs an output id, as --list-devices lists them";
inline constexpr std::string_view kMicDeviceError =
    "--mic-device needs an input id, as --list-devices lists them";
inline constexpr std::string_view kDeviceWithAppError =
    "--device cannot go with --app: --app records an application on whatever output it plays "
    "to (--exclude-app leaves applications out of the device's recording)";
inline constexpr std::string_view kEventsFdError =
    "--events-fd needs a descriptor number of 3 or more (0, 1 and 2 are taken)";
inline constexpr std::string_view kEchoCancelError = "--echo-cancel needs --mic";
// Its reference is the whole output, which a capture of chosen applications
// does not hold.
inline constexpr std::string_view kEchoCancelAppsError =
    "--echo-cancel cannot be combined with --app or --exclude-app";

// Scans every argument, the program's name included, one index at a time:
// an option's value is itself tested as an option at the next index, the
// last occurrence wins, and anything unknown is ignored. "--mix" without
// "--mic" is an error: the user plainly meant something, and so is "--device"
// with "--app".
RunSettings scanOptions(const std::vector<std::string>& arguments);

// An optional sign and one or more ASCII digits, within the signed 64-bit
// range; nothing else.
std::optional<int64_t> parseDecimalInteger(std::string_view text);

// Plain decimal digits with at most one point ("5", "0.5", ".5", "2."),
// read the same in every locale, giving a positive finite float; nothing
// else.
std::optional<float> parseGain(std::string_view text);

// Why --events-fd's descriptor cannot take the events (not open, or open
// for reading only); nullopt when it can.
std::optional<std::string> eventsDescriptorError(int fd);

// path made absolute against the current directory.
std::string absolutePath(const std::string& path);

}  // namespace marrowfen
