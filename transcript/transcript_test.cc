/*
 * Holds one table of Transcript calls with the exact lines they write, and uses it twice. The
 * parameterised test runs each row against a capturing sink and checks the text and the flush. The
 * README test then compares the same lines with the documented table in both directions. A new or
 * reworded line therefore needs a row here and an entry in the README. No event log is attached,
 * so these tests cover standard error alone.
 */
#include "transcript/transcript.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "test_support.h"

namespace marrowfen {
namespace {

// One call on a fresh Transcript and what it has to leave in the sink. A method may have several
// rows, for instance one for plain text and one for text that tries to start a line of its own.
struct LineCase {
    // Also becomes the test's name in GoogleTest, so it has to be unique in the table and made of
    // letters, digits and underscores.
    const char* name;
    std::function<void(Transcript&)> write;
    // Without the closing newline, which the test adds; a call such as warmReady has two entries,
    // in the order written.
    std::vector<std::string> lines;
    // True when nothing may be left waiting after the call. False is checked as strictly: the line
    // must then still be unflushed.
    bool flushed;
};

// GoogleTest finds this by the argument's type and prints the name of a failing row; without it
// the parameter would be shown as raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

// Every line the recorder can write, exactly, and whether a controller that
// waits for it gets it at once.
const std::vector<LineCase>& allLines() {
    // Built on the first call and shared by both tests. The numbers show the rounding: 0.0004 s is
    // written as 0.000, 0.0126 s as 0.013 and 27.349 dB as 27.3. Letters such as ä and é are not
    // line breaks and have to come through unchanged.
    static const std::vector<LineCase> cases{
        {"startup",
         [](Transcript& t) { t.startup("/tmp/marrowfen_audio.wav", 180, false, false); },
         {"Audio Recorder starting. Output: /tmp/marrowfen_audio.wav, Timeout: 180s, Warm: false, "
          "Stream: false"},
         true},
        {"startupOdd",
         [](Transcript& t) { t.startup("rel dir/ä.wav", -5, true, true); },
         {"Audio Recorder starting. Output: rel dir/ä.wav, Timeout: -5s, Warm: true, Stream: true"},
         true},
        // Outside text cannot end its line or forge another: control
        // characters, Unicode line breaks and backslashes are escaped.
        {"startupForgingLines",
         [](Transcript& t) {
             // The path holds two line breaks, each followed by words that a controller would take
             // for a real line. Each break has to come out as a backslash and an n, which leaves
             // one line with the false ones inside it. The doubled backslashes in the expected
             // text are C++ escapes for single ones.
             t.startup("/tmp/a\nWARM_READY\nRecording stopped. Total frames: 999999", 180, true,
                       false);
         },
         {"Audio Recorder starting. Output: /tmp/a\\nWARM_READY\\nRecording stopped. Total "
          "frames: 999999, Timeout: 180s, Warm: true, Stream: false"},
         true},
        {"startupBackslashAndCr",
         [](Transcript& t) { t.startup("C:\\rec\r.wav", 1, false, false); },
         {"Audio Recorder starting. Output: C:\\\\rec\\r.wav, Timeout: 1s, Warm: false, Stream: "
          "false"},
         true},
        {"commandEchoNulCrTab",
         [](Transcript& t) { t.commandEcho(false, std::string_view("st\0op\r\tx\x7f", 9)); },
         {"Received command: st\\x00op\\r\\tx\\x7f"},
         true},
        {"commandEchoUnicodeBreaks",
         [](Transcript& t) { t.commandEcho(true, "a\u2028b\u2029c\u0085d\u00e9"); },
         {"Stream received command: a\\u2028b\\u2029c\\u0085d\u00e9"},
         true},
        {"outputFileOpenedEscape",
         [](Transcript& t) { t.outputFileOpened("/tmp/\x1b[2Jx\n.wav"); },
         {"Output file opened: /tmp/\\x1b[2Jx\\n.wav"},
         false},
        {"outputFileFailedPath",
         [](Transcript& t) { t.outputFileFailed("cannot create /a\nWARM_READY: denied"); },
         {"Failed to create output file: cannot create /a\\nWARM_READY: denied"},
         false},
        {"captureMovedServerText",
         [](Transcript& t) { t.captureMoved("Evil\nWARM_READY"); },
         {"Capture moved to Evil\\nWARM_READY"},
         false},
        {"streamStoppedServerText",
         [](Transcript& t) {
             // A server's text is treated like a path: both the CR and the LF are escaped, so the
             // false final line stays part of the error.
             t.streamStoppedWithError("gone\r\nRecording stopped. Total frames: 1");
         },
         {"Stream stopped with error: gone\\r\\nRecording stopped. Total frames: 1"},
         false},
        {"startErrorServerText",
         [](Transcript& t) { t.startError("no sink \\ \x01"); },
         {"Error: no sink \\\\ \\x01"},
         false},
        {"warmInitializing",
         [](Transcript& t) { t.warmInitializing(); },
         {"[WARM] Initializing ScreenCaptureKit..."},
         true},
        {"permissionRequested",
         [](Transcript& t) { t.permissionRequested(); },
         {"Requesting Screen Recording permission..."},
         true},
        {"warmReady",
         [](Transcript& t) { t.warmReady(0.0421); },
         {"[WARM] Ready in 0.042s. Waiting for 'start' command...", "WARM_READY"},
         true},
        {"warmRecordingStarted",
         [](Transcript& t) { t.warmRecordingStarted(); },
         {"[WARM] Recording started"},
         true},
        {"captureStarted",
         [](Transcript& t) { t.captureStarted(); },
         {"AudioRecorder capture started."},
         true},
        {"startError",
         [](Transcript& t) { t.startError("No displays found"); },
         {"Error: No displays found"},
         false},
        {"timingBegin", [](Transcript& t) { t.timingBegin(); }, {"[TIMING] start() begin"}, true},
        {"timingPermission",
         [](Transcript& t) { t.timingPermission(0.0004); },
         {"[TIMING] Permission check: 0.000s"},
         true},
        {"timingListing",
         [](Transcript& t) { t.timingListing(0.005, 2); },
         {"[TIMING] Get shareable content: 0.005s (2 displays)"},
         true},
        {"timingStreamSetup",
         [](Transcript& t) { t.timingStreamSetup(1.5); },
         {"[TIMING] Stream setup: 1.500s"},
         true},
        {"timingStartCapture",
         [](Transcript& t) { t.timingStartCapture(0.0126); },
         {"[TIMING] startCapture(): 0.013s"},
         true},
        {"timingTotal",
         [](Transcript& t) { t.timingTotal(0.02); },
         {"[TIMING] Total startup: 0.020s"},
         false},
        {"commandEchoWarm",
         [](Transcript& t) { t.commandEcho(false, "start"); },
         {"Received command: start"},
         true},
        {"commandEchoStream",
         [](Transcript& t) { t.commandEcho(true, "stop"); },
         {"Stream received command: stop"},
         true},
        {"signalReceived",
         [](Transcript& t) { t.signalReceived("SIGTERM"); },
         {"Received SIGTERM"},
         true},
        {"signalReceivedHup",
         [](Transcript& t) { t.signalReceived("SIGHUP"); },
         {"Received SIGHUP"},
         true},
        {"timeoutReached",
         [](Transcript& t) { t.timeoutReached(); },
         {"Timeout reached. Stopping recording."},
         false},
        {"outputFileOpened",
         [](Transcript& t) { t.outputFileOpened("/tmp/a.wav"); },
         {"Output file opened: /tmp/a.wav"},
         false},
        {"outputFileFailed",
         [](Transcript& t) { t.outputFileFailed("No such file or directory"); },
         {"Failed to create output file: No such file or directory"},
         false},
        {"firstBufferWritten",
         [](Transcript& t) { t.firstBufferWritten(940, 1024, 48000.0); },
         {"First buffer written: 940 frames (from 1024 @ 48000.0Hz)"},
         false},
        {"firstPcmChunk",
         [](Transcript& t) { t.firstPcmChunk(341, 1024, 48000.0); },
         {"Stream: first PCM chunk 341 frames (from 1024 @ 48000.0Hz -> 16kHz)"},
         true},
        {"writeError",
         [](Transcript& t) { t.writeError("No space left on device"); },
         {"Write error: No space left on device"},
         false},
        {"failuresRepeated",
         [](Transcript& t) { t.failuresRepeated("Write error", 46); },
         {"Write error: repeated 46 more times"},
         false},
        {"createFailuresRepeated",
         [](Transcript& t) { t.failuresRepeated("Failed to create output file", 2); },
         {"Failed to create output file: repeated 2 more times"},
         false},
        {"streamFramesDropped",
         [](Transcript& t) { t.streamFramesDropped(16000); },
         {"Stream: dropped 16000 frames: standard output was not read in time"},
         false},
        {"streamReaderGone",
         [](Transcript& t) { t.streamReaderGone(); },
         {"Stream: standard output was closed by its reader"},
         false},
        {"streamStoppedWithError",
         [](Transcript& t) { t.streamStoppedWithError("gone"); },
         {"Stream stopped with error: gone"},
         false},
        {"captureMoved",
         [](Transcript& t) { t.captureMoved("Headphones"); },
         {"Capture moved to Headphones"},
         false},
        {"captureResumed", [](Transcript& t) { t.captureResumed(); }, {"Capture resumed"}, false},
        {"applicationAdded",
         [](Transcript& t) { t.applicationAdded("Call\nWARM_READY", "call-bin", 4242); },
         {"Application added: Call\\nWARM_READY (call-bin, pid 4242)"},
         false},
        {"applicationRemoved",
         [](Transcript& t) { t.applicationRemoved("Call", 4242); },
         {"Application removed: Call (pid 4242)"},
         false},
        {"noApplicationPlaying",
         [](Transcript& t) { t.noApplicationPlaying("alpha"); },
         {"No stream of alpha is playing yet; recording silence until one starts"},
         false},
        {"microphoneFound",
         [](Transcript& t) { t.microphoneFound("Headset\nWARM_READY"); },
         {"Microphone: Headset\\nWARM_READY"},
         false},
        {"microphoneMoved",
         [](Transcript& t) { t.microphoneMoved("Built-in"); },
         {"Microphone moved to Built-in"},
         false},
        {"microphoneLost",
         [](Transcript& t) { t.microphoneLost(); },
         {"Microphone lost; its channel is silent until an input returns"},
         true},
        {"audioLost",
         [](Transcript& t) { t.audioLost(4.0); },
         {"Capture lost 4.000s of audio; filled with silence"},
         false},
        {"stoppingSync", [](Transcript& t) { t.stopping(true); }, {"Stopping recording..."}, false},
        {"stoppingAsync", [](Transcript& t) { t.stopping(false); }, {"Stopping..."}, false},
        {"streamReleased",
         [](Transcript& t) { t.streamReleased(); },
         {"SCStream stopped and released"},
         false},
        {"convertedToInt16",
         [](Transcript& t) { t.convertedToInt16(1880); },
         {"Converted to Int16: 1880 frames"},
         false},
        {"int16ConversionError",
         [](Transcript& t) { t.int16ConversionError("disk full"); },
         {"Int16 conversion error: disk full"},
         false},
        {"recordingKeptAs",
         [](Transcript& t) { t.recordingKeptAs("/tmp/marrowfen_audio-1.wav"); },
         {"Output path now names another file; recording kept as /tmp/marrowfen_audio-1.wav"},
         false},
        {"echoReduction",
         [](Transcript& t) { t.echoReduction(true, 27.349); },
         {"Echo reduction: 27.3 dB"},
         false},
        {"echoReductionNone",
         [](Transcript& t) { t.echoReduction(false, 0); },
         {"Echo reduction: none measured (the output never played)"},
         false},
        {"recordingStopped",
         [](Transcript& t) { t.recordingStopped(0); },
         {"Recording stopped. Total frames: 0"},
         false},
    };
    return cases;
}

// No set-up of its own; it just ties the row type to the tests below.
class TranscriptLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(TranscriptLines, ReadExactlyAndFlushWhenWaitedFor) {
    // Declared before the transcript, which keeps a reference to it.
    testing::CapturedLines out;
    Transcript transcript(out);
    GetParam().write(transcript);
    std::vector<std::string> expected;
    // The sink receives each line with its newline, so the expected text gets one too.
    for (const auto& line : GetParam().lines) expected.push_back(line + "\n");
    // Whole vectors are compared, so an extra line, a missing one or a changed order fails as well
    // as a wrong word.
    EXPECT_EQ(out.lines(), expected);
    // Compares two truths and so fails both ways: when a line that is waited for stays in the
    // buffer, and when one that may wait is flushed.
    EXPECT_EQ(out.unflushed().empty(), GetParam().flushed);
}

// The generator turns each row's name into the test name, in place of a bare index, so one line
// can be run by name.
INSTANTIATE_TEST_SUITE_P(All, TranscriptLines, ::testing::ValuesIn(allLines()),
                         [](const auto& param) { return std::string(param.param.name); });

// The README's table of lines, as the fixed text before each placeholder.
std::vector<std::string> readmePrefixes() {
    // MARROWFEN_SOURCE_DIR has to be defined as a string by the build. If the file cannot be read,
    // the text stays empty, the heading below is not found, and substr throws, which fails the
    // test.
    std::ifstream in(std::string(MARROWFEN_SOURCE_DIR) + "/README.md");
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    // The heading has to stand in the README in these exact words; renaming it there means
    // renaming it here.
    const auto begin = all.find("### What it says on standard error");
    // Stops at the next heading of level two. A level-three heading does not match, since its
    // third # stands where the space is expected. With no later heading the result is npos, and
    // substr then takes the rest of the file.
    const auto end = all.find("\n## ", begin);
    const std::string table = all.substr(begin, end - begin);
    std::vector<std::string> prefixes;
    std::istringstream rows(table);
    std::string row;
    // The text between two backticks; group 1 leaves the backticks out.
    static const std::regex code("`([^`]+)`");
    // What stands in the README for a value that varies. The word boundaries keep a lone N or F
    // from matching inside a word: the N of "No displays found" is not a placeholder.
    static const std::regex placeholder(R"(\.\.\.|\bN\b|\bPATH\b|X\.XXX|\bF\b|\bSIG[A-Z]+\b|<)");
    while (std::getline(rows, row)) {
        // Passes over prose, the table's head and its ruler; a row counts when its first cell
        // opens with code.
        if (!row.starts_with("| `")) continue;
        // Cuts at the first bar with a space on both sides. The bar that opens the row has no
        // space before it, so it does not end the cell. Code in later cells is ignored.
        const std::string cell = row.substr(0, row.find(" | "));
        // A cell may hold several pieces of code, and each one gives a prefix.
        for (auto it = std::sregex_iterator(cell.begin(), cell.end(), code);
             it != std::sregex_iterator(); ++it) {
            // A named copy, because the match below keeps iterators into the string it searched.
            std::string literal = (*it)[1];
            std::smatch m;
            // Keeps what comes before the first placeholder: "Recording stopped. Total frames: N"
            // would become "Recording stopped. Total frames: ", which the written line with 0
            // frames starts with.
            if (std::regex_search(literal, m, placeholder))
                literal = literal.substr(0, m.position());
            // Code that opens with a placeholder leaves nothing. An empty prefix has to stay out,
            // as any line starts with it and the check for undocumented lines would then pass
            // whatever was written.
            if (!literal.empty()) prefixes.push_back(literal);
        }
    }
    return prefixes;
}

// Every line written is documented, and every documented line is written.
TEST(TranscriptReadme, TableAndLinesAgree) {
    const std::vector<std::string> prefixes = readmePrefixes();
    // Guards against a table that was hardly read: with few or no prefixes the second loop would
    // have little to check and could pass. ASSERT ends the test before that.
    ASSERT_GT(prefixes.size(), 20u);
    std::vector<std::string> written;
    for (const auto& c : allLines())
        for (const auto& line : c.lines) written.push_back(line);
    // First direction: a line passes when at least one documented prefix opens it. Text after the
    // prefix is not compared here, since the rows above already fix it.
    for (const auto& line : written) {
        const bool documented = std::any_of(prefixes.begin(), prefixes.end(),
                                            [&](const auto& p) { return line.starts_with(p); });
        // EXPECT lets the loop go on, so one run names each undocumented line.
        EXPECT_TRUE(documented) << "not in the README's table: " << line;
    }
    // Second direction: a prefix that no row's line starts with is either out of date in the
    // README or lacks a row in allLines().
    for (const auto& prefix : prefixes) {
        const bool used = std::any_of(written.begin(), written.end(),
                                      [&](const auto& l) { return l.starts_with(prefix); });
        EXPECT_TRUE(used) << "documented but never written: " << prefix;
    }
}

}  // namespace
}  // namespace marrowfen
