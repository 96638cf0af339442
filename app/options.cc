/*
 * Turns the command line into RunSettings and holds the small parsers and checks that this needs.
 * scanOptions makes one pass over the arguments, then checks combinations that depend on several
 * options, since these may come in any order. Problems are not thrown: they are left as text in
 * settings.error for the caller to report. eventsDescriptorError and absolutePath are separate
 * because they ask the system about a descriptor or the working directory, which the scan itself
 * does not do.
 */
#include "app/options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>

#include <fcntl.h>

namespace marrowfen {

std::optional<int64_t> parseDecimalInteger(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    // One sign at most is taken off; a second one, as in "+-5", then fails the digit check.
    // from_chars does not accept a '+', which is why the text is rebuilt below without it.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // from_chars takes the '-' itself, so the full range, minimum included,
    // is checked in one go.
    const std::string signedDigits = (negative ? "-" : "") + std::string(digits);
    int64_t value = 0;
    const auto result =
        std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    // A value outside int64_t gives an error code here, so 9223372036854775808 is refused and not
    // clamped.
    if (result.ec != std::errc() || result.ptr != signedDigits.data() + signedDigits.size()) {
        return std::nullopt;
    }
    return value;
}

// Accepts digits with at most one point: "2", ".5" and "5." pass, while ".", "-1", "1e3" and "nan"
// do not. The result is finite and above zero.
std::optional<float> parseGain(std::string_view text) {
    bool digit = false;
    bool point = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return std::nullopt;
        }
    }
    if (!digit) return std::nullopt;
    // from_chars ignores the locale; without an exponent form it reads only
    // what was checked above.
    double value = 0;
    const auto result =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    const auto gain = static_cast<float>(value);
    // Checked after narrowing, because a tiny value such as 1 in the fiftieth decimal place is
    // above zero as a double but becomes 0 as a float.
    if (!std::isfinite(gain) || !(gain > 0)) return std::nullopt;
    return gain;
}

namespace {

// Compares byte by byte, so under the C locale only ASCII letters match across case. The casts
// matter: tolower is undefined for a negative char other than EOF.
bool sameIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// One name both captured and left out cannot mean anything.
std::optional<std::string> conflictingApps(const RunSettings& settings) {
    for (const std::string& app : settings.apps) {
        for (const std::string& excluded : settings.excludedApps) {
            if (sameIgnoringCase(app, excluded)) {
                return "--app and --exclude-app both name " + app;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

// Unknown arguments are passed over. The index is not moved past an option's value, so the value
// is also looked at as an argument: "--out --warm" sets the path to "--warm" and switches warm on.
// For a repeated option with a single value, the last usable value stands.
RunSettings scanOptions(const std::vector<std::string>& arguments) {
    RunSettings settings;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const bool hasNext = i + 1 < arguments.size();
        if (argument == "--out" && hasNext) {
            settings.outputPath = arguments[i + 1];
        } else if (argument == "--timeout" && hasNext) {
            // Text that is not a whole number, such as "1.5", gives 180 and no error. A negative
            // number is passed on as it is.
            settings.timeoutSeconds = parseDecimalInteger(arguments[i + 1]).value_or(180);
        } else if (argument == "--warm") {
            settings.warm = true;
        } else if (argument == "--stream-pcm") {
            settings.stream = true;
        } else if (argument == "--hq") {
            settings.hq = true;
        } else if (argument == "--mic") {
            settings.mic = true;
        } else if (argument == "--mix") {
            settings.mix = true;
        } else if (argument == "--echo-cancel") {
            settings.echoCancel = true;
        } else if (argument == "--gain") {
            const auto gain = hasNext ? parseGain(arguments[i + 1]) : std::nullopt;
            if (gain) {
                settings.gain = *gain;
            } else {
                // An error set in this loop stays even if a later --gain is good; a later bad
                // option replaces its text.
                settings.error = std::string(kGainError);
            }
        } else if (argument == "--device" || argument == "--mic-device") {
            const bool output = argument == "--device";
            if (!hasNext || arguments[i + 1].empty()) {
                settings.error = std::string(output ? kDeviceError : kMicDeviceError);
            } else {
                (output ? settings.device : settings.micDevice) = arguments[i + 1];
                // Naming a microphone switches it on, so --mix and --echo-cancel accept
                // --mic-device without --mic.
                if (!output) settings.mic = true;
            }
        } else if (argument == "--events-fd") {
            const auto fd = hasNext ? parseDecimalInteger(arguments[i + 1]) : std::nullopt;
            // Descriptors 0 to 2 are the standard ones and are refused. The upper bound must be
            // checked before the cast to int, which could otherwise change the number.
            if (fd && *fd >= 3 && *fd <= std::numeric_limits<int>::max()) {
                settings.eventsFd = static_cast<int>(*fd);
            } else {
                settings.error = std::string(kEventsFdError);
            }
        } else if (argument == "--app" || argument == "--exclude-app") {
            // Both options may be repeated, and each use adds a name to its list.
            const bool include = argument == "--app";
            if (!hasNext || arguments[i + 1].empty()) {
                settings.error = std::string(include ? kAppError : kExcludeAppError);
            } else {
                (include ? settings.apps : settings.excludedApps).push_back(arguments[i + 1]);
            }
        }
    }
    // From here on a check runs only while no error is set, so the order decides which message is
    // shown: bad values first, then the app conflict, --mix, --device with --app, and echo
    // cancelling.
    if (!settings.error) settings.error = conflictingApps(settings);
    if (settings.mix && !settings.mic && !settings.error) settings.error = std::string(kMixError);
    if (!settings.device.empty() && !settings.apps.empty() && !settings.error) {
        settings.error = std::string(kDeviceWithAppError);
    }
    if (settings.echoCancel && !settings.error) {
        if (!settings.mic) {
            settings.error = std::string(kEchoCancelError);
        } else if (!settings.apps.empty() || !settings.excludedApps.empty()) {
            settings.error = std::string(kEchoCancelAppsError);
        }
    }
    return settings;
}

std::optional<std::string> eventsDescriptorError(int fd) {
    // F_GETFL only reads the flags, so the check leaves the descriptor as it was; it fails if the
    // number is not open.
    const int flags = ::fcntl(fd, F_GETFL);
    const std::string named = "--events-fd " + std::to_string(fd) + ": ";
    if (flags < 0) {
        return named + "descriptor " + std::to_string(fd) +
               " is not open; pass a descriptor the recorder inherits, open for writing";
    }
    // The access mode is a value within a mask, not a bit of its own: O_RDONLY is 0 on Linux and
    // could not be found with a plain bit test.
    if ((flags & O_ACCMODE) == O_RDONLY) {
        return named + "descriptor " + std::to_string(fd) +
               " is open for reading only; pass one open for writing";
    }
    return std::nullopt;
}

// Joins without resolving links or "..", and the file need not exist: "a.wav" in /tmp gives
// /tmp/a.wav. If the working directory cannot be read, the path comes back unchanged.
std::string absolutePath(const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    std::error_code error;
    const auto cwd = std::filesystem::current_path(error);
    if (error) return path;
    return (cwd / path).string();
}

}  // namespace marrowfen
