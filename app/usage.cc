/*
 * Builds the texts printed instead of a recording and finds out from the arguments whether one was
 * asked for. usageText lays out three constant tables through appendTable and joins them with
 * fixed passages; its caller passes in the guide's path, which controllerGuidePath can supply. The
 * build has to define the version and the guide's path relative to the binary, or compilation
 * stops at the #error lines.
 */
#include "app/usage.h"

#include <algorithm>
#include <filesystem>

#ifndef MARROWFEN_VERSION
#error "MARROWFEN_VERSION comes from the project's version"
#endif
#ifndef MARROWFEN_GUIDE_FROM_BINARY
#error "MARROWFEN_GUIDE_FROM_BINARY comes from the install layout"
#endif

namespace marrowfen {

namespace {

struct OptionHelp {
    std::string_view synopsis;
    std::string_view effect;
};

// Every option the recorder knows, in the order the usage lists them.
constexpr OptionHelp kOptions[] = {
    {"--out PATH", "the file to write (default /tmp/marrowfen_audio.wav)"},
    {"--timeout SECONDS", "stop after SECONDS seconds (default 180)"},
    {"--warm", "warm up, say WARM_READY, record from 'start' on stdin"},
    {"--stream-pcm", "stream 16 kHz s16le PCM to stdout instead of a file"},
    {"--hq", "band-limited resampling instead of linear interpolation"},
    {"--gain X", "multiply by X before the limiter (default 5; 1 is unity)"},
    {"--app NAME", "record only app NAME (name, binary or pid; repeatable)"},
    {"--exclude-app NAME", "record the output without app NAME (repeatable)"},
    {"--mic", "also record the microphone, aligned, as channel 2"},
    {"--mix", "with --mic: one channel, output and microphone summed"},
    {"--device ID", "record output ID instead of the default, staying on it"},
    {"--mic-device ID", "as --mic, with input ID as the microphone"},
    {"--list-devices", "print the outputs, inputs and apps playing as JSON, exit"},
    {"--events-fd N", "also write events as JSON Lines to inherited descriptor N"},
    {"--echo-cancel", "with --mic: remove the output's echo from the microphone"},
    {"-h, --help", "print this help and exit"},
    {"--version", "print the version and exit"},
};

// The WAV figure is for one channel: 44,100 samples of 2 bytes over 3,600 seconds make 317.5 MB.
constexpr OptionHelp kFiles[] = {
    {".flac", "FLAC 44.1 kHz, lossless 16-bit (about 165 MB an hour)"},
    {".opus, .ogg", "Ogg Opus 48 kHz, 32 kb/s a channel (about 16 MB an hour)"},
    {"any other", "WAV 44.1 kHz: float while recording, then 16-bit (318 MB an hour)"},
};

constexpr OptionHelp kRunModes[] = {
    {"direct (neither)", "records at once until the time limit"},
    {"--warm", "records from 'start' on stdin until 'stop' or end of input"},
    {"--stream-pcm", "streams at once until 'stop' on stdin or end of input"},
};

// Taking the array by reference lets N be deduced, so a table can grow without a count to update.
template <size_t N>
void appendTable(std::string& out, const OptionHelp (&rows)[N]) {
    // Each table gets its own column width, counted in bytes, which matches screen columns as long
    // as the synopses are ASCII.
    size_t width = 0;
    for (const OptionHelp& row : rows) width = std::max(width, row.synopsis.size());
    for (const OptionHelp& row : rows) {
        out += "  ";
        out += row.synopsis;
        // Pads to the widest synopsis plus two spaces. In the run modes the widest has 16
        // characters, so "--stream-pcm" with 12 gets 6 spaces.
        out.append(width - row.synopsis.size() + 2, ' ');
        out += row.effect;
        out += '\n';
    }
}

}  // namespace

std::optional<InformationRequest> informationRequested(const std::vector<std::string>& arguments) {
    std::optional<InformationRequest> request;
    for (size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "--help" || arguments[i] == "-h") return InformationRequest::usage;
        // Only remembered, not returned, so that a later --help still wins: "--version --help"
        // gives usage.
        if (arguments[i] == "--version") request = InformationRequest::version;
    }
    return request;
}

std::string usageText(std::string_view guidePath) {
    std::string out =
        "Usage: marrowfen-audio [OPTION]...\n"
        "Records the computer's audio output to a file (WAV, FLAC or Ogg Opus), or\n"
        "streams it on stdout. Every step is reported as one line on stderr. Without\n"
        "options it records 180 seconds into /tmp/marrowfen_audio.wav.\n"
        "\n"
        "Options (any other argument is ignored):\n";
    appendTable(out, kOptions);
    out += "\nRun modes (--stream-pcm wins over --warm):\n";
    appendTable(out, kRunModes);
    out += "'exit' and 'quit' act as 'stop'; SIGTERM, SIGINT (Ctrl-C) and SIGHUP stop any\n";
    out += "mode, and every mode stops at the time limit.\n";
    out += "\nFiles, chosen by the end of the --out name (in any case):\n";
    appendTable(out, kFiles);
    out += "\nExit status: 0 after a stop, 1 if capture could not start, 2 if the\n";
    out += "recording could not be kept.\n";
    out += "\nManual: man marrowfen-audio\n";
    out += "Guide for programs that drive the recorder:\n  ";
    out += guidePath;
    out += '\n';
    return out;
}

std::string versionText() {
    return std::string("marrowfen-audio ") + MARROWFEN_VERSION + "\n";
}

std::string controllerGuidePath() {
    std::error_code error;
    // On Linux this link names the running binary, whatever the working directory or argv[0]. The
    // error_code overload does not throw on a failed read, which leads to the fallback text
    // instead.
    const auto binary = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        // Drops the binary's file name, appends the relative path and folds any ".." by text
        // alone, without looking at the disk.
        const auto guide = (binary.parent_path() / MARROWFEN_GUIDE_FROM_BINARY).lexically_normal();
        // A guide that is absent or cannot be examined also ends in the fallback.
        if (std::filesystem::is_regular_file(guide, error)) return guide.string();
    }
    return "docs/controllers.md in the source tree";
}

}  // namespace marrowfen
