#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marrowfen {

struct RunSettings {
    std::string outputPath = "/tmp/marrowfen_audio.wav";
    int64_t timeoutSeconds = 180;
    bool warm = false;
    bool stream = false;
};

// Scans every argument, the program's name included, one index at a time:
// an option's value is itself tested as an option at the next index, the
// last occurrence wins, and anything unknown is ignored.
RunSettings scanOptions(const std::vector<std::string>& arguments);

// An optional sign and one or more ASCII digits, within the signed 64-bit
// range; nothing else.
std::optional<int64_t> parseDecimalInteger(std::string_view text);

// path made absolute against the current directory.
std::string absolutePath(const std::string& path);

}  // namespace marrowfen
