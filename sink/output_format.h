#pragma once

#include <string>

namespace marrowfen {

// What a recording is written as, chosen by the end of the --out path:
// ".flac" records FLAC, ".opus" and ".ogg" record Ogg Opus (in any case);
// every other name, ".wav" and none among them, records WAV.
enum class OutputFormat { wav, flac, opus };

OutputFormat outputFormatFor(const std::string& path);

}  // namespace marrowfen
