/*
 * Picks the recording's format from the end of its path alone, without looking at the file; what
 * matches no known ending becomes WAV.
 */
#include "sink/output_format.h"

#include <cctype>

namespace marrowfen {

namespace {

bool endsWithIgnoringCase(const std::string& text, const std::string& suffix) {
    if (text.size() < suffix.size()) return false;
    const size_t start = text.size() - suffix.size();
    for (size_t i = 0; i < suffix.size(); ++i) {
        // Only text is lowered, so suffix must be given in lower case.
        if (std::tolower(static_cast<unsigned char>(text[start + i])) != suffix[i]) return false;
    }
    return true;
}

}  // namespace

OutputFormat outputFormatFor(const std::string& path) {
    if (endsWithIgnoringCase(path, ".flac")) return OutputFormat::flac;
    if (endsWithIgnoringCase(path, ".opus") || endsWithIgnoringCase(path, ".ogg")) {
        return OutputFormat::opus;
    }
    return OutputFormat::wav;
}

}  // namespace marrowfen
