#include "app/options.h"

#include <charconv>
#include <filesystem>

namespace marrowfen {

std::optional<int64_t> parseDecimalInteger(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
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
    if (result.ec != std::errc() || result.ptr != signedDigits.data() + signedDigits.size()) {
        return std::nullopt;
    }
    return value;
}

RunSettings scanOptions(const std::vector<std::string>& arguments) {
    RunSettings settings;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const bool hasNext = i + 1 < arguments.size();
        if (argument == "--out" && hasNext) {
            settings.outputPath = arguments[i + 1];
        } else if (argument == "--timeout" && hasNext) {
            settings.timeoutSeconds = parseDecimalInteger(arguments[i + 1]).value_or(180);
        } else if (argument == "--warm") {
            settings.warm = true;
        } else if (argument == "--stream-pcm") {
            settings.stream = true;
        }
    }
    return settings;
}

std::string absolutePath(const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    std::error_code error;
    const auto cwd = std::filesystem::current_path(error);
    if (error) return path;
    return (cwd / path).string();
}

}  // namespace marrowfen
