/*
 * Checks how a recorder starts, either directly with start() or in two steps with warmUp() and
 * then startRecording(), and how its time limit ends the recording. Each test builds a Harness,
 * mostly around a scripted capture service set to succeed, fail or stay silent, and then compares
 * the log, the recorder's state and the recorded exit codes. Log lines are compared whole and in
 * order, with measured times masked where they occur. Tests that care about one phase clear the
 * log just before it. The time limit acts through the main queue, so nothing times out until a
 * test runs that queue.
 */
#include <gtest/gtest.h>

#include <regex>

#include "test_support.h"

namespace marrowfen {
namespace {

using testing::Harness;
using Script = ScriptedCaptureService::Script;
using Answer = ScriptedCaptureService::Answer;

// Timing lines carry measured seconds: compare their whole shape.
std::string shape(const std::string& line) {
    // Matches exactly three decimals followed directly by s: "0.012s" becomes "#s", while
    // "48000.0Hz" stays as it is. A change in the number of decimals therefore still fails the
    // comparison.
    static const std::regex seconds(R"(\d+\.\d{3}s)");
    return std::regex_replace(line, seconds, "#s");
}

std::vector<std::string> shapes(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(shape(line));
    return out;
}

// The full log of a successful direct start. The "2 displays" is the number of outputs in
// twoOutputs(), so a test that expects these lines needs a script with two outputs.
const std::vector<std::string> kStartLines{"[TIMING] start() begin\n",
                                           "[TIMING] Permission check: #s\n",
                                           "[TIMING] Get shareable content: #s (2 displays)\n",
                                           "[TIMING] Stream setup: #s\n",
                                           "[TIMING] startCapture(): #s\n",
                                           "[TIMING] Total startup: #s\n",
                                           "AudioRecorder capture started.\n"};

Script twoOutputs() {
    Script s;
    s.outputs = {Device{5, "five", "Five"}, Device{7, "seven", "Seven"}};
    s.defaultOutput = 7;
    return s;
}

TEST(DirectStart, LinesInOrderThenRecording) {
    Harness h(twoOutputs());
    ASSERT_EQ(h.recorder().start(), std::nullopt);
    EXPECT_EQ(shapes(h.log().lines()), kStartLines);
    // Every line must have been flushed by the time start() returns, not merely written.
    EXPECT_TRUE(h.log().unflushed().empty());
    EXPECT_TRUE(h.recorder().isRecording());
    EXPECT_TRUE(h.recorder().hasPendingTimeout());
    EXPECT_EQ(h.recorder().totalFrames(), 0);
}

// One way for a direct start to fail, with the complete log expected up to that point. The name
// becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct FailureCase {
    const char* name;
    Script script;
    std::vector<std::string> lines;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FailureCase; without it a failure would print the struct as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

// Applies one change to the script that otherwise succeeds, so a failure can be put down to that
// change alone.
Script with(std::function<void(Script&)> change) {
    Script s = twoOutputs();
    change(s);
    return s;
}

class DirectStartFailure : public ::testing::TestWithParam<FailureCase> {};

// Comparing the whole log also proves that nothing is printed after the failing step; the error
// comes back as the return value and adds no line.
TEST_P(DirectStartFailure, StopsAfterTheLinesSoFar) {
    Harness h(GetParam().script);
    EXPECT_TRUE(h.recorder().start().has_value());
    EXPECT_EQ(shapes(h.log().lines()), GetParam().lines);
    EXPECT_FALSE(h.recorder().isRecording());
    EXPECT_FALSE(h.recorder().hasPendingTimeout());
}

// The cases fail at successively later steps, and a timing line appears only once its step has
// succeeded. An empty listing is still a successful one, so NoOutputs logs "0 displays" where
// ListingRefused logs nothing for that step. PermissionRefused has to clear both flags, because a
// refused check alone leads to a request that may be granted.
INSTANTIATE_TEST_SUITE_P(
    Table, DirectStartFailure,
    ::testing::Values(FailureCase{"PermissionRefused",
                                  with([](Script& s) { s.mayCapture = s.allowOnAsk = false; }),
                                  {"[TIMING] start() begin\n",
                                   "Requesting Screen Recording permission...\n"}},
                      FailureCase{"ListingRefused",
                                  with([](Script& s) { s.listingError = s.serviceError; }),
                                  {"[TIMING] start() begin\n", "[TIMING] Permission check: #s\n"}},
                      FailureCase{"NoOutputs",
                                  with([](Script& s) { s.outputs.clear(); }),
                                  {"[TIMING] start() begin\n", "[TIMING] Permission check: #s\n",
                                   "[TIMING] Get shareable content: #s (0 displays)\n"}},
                      FailureCase{"RegistrationRefused",
                                  with([](Script& s) { s.receiverError = s.serviceError; }),
                                  {"[TIMING] start() begin\n", "[TIMING] Permission check: #s\n",
                                   "[TIMING] Get shareable content: #s (2 displays)\n"}},
                      FailureCase{"CaptureStartRefused",
                                  with([](Script& s) { s.startAnswer = Answer::error; }),
                                  {"[TIMING] start() begin\n", "[TIMING] Permission check: #s\n",
                                   "[TIMING] Get shareable content: #s (2 displays)\n",
                                   "[TIMING] Stream setup: #s\n"}}),
    [](const auto& p) { return p.param.name; });

// Relies on the script granting a request by default: the start succeeds, with one extra line at
// index 1, between the begin line and the permission timing.
TEST(DirectStart, RequestedPermissionLineComesAfterBegin) {
    Harness h(with([](Script& s) { s.mayCapture = false; }));
    ASSERT_EQ(h.recorder().start(), std::nullopt);
    auto expected = kStartLines;
    expected.insert(expected.begin() + 1, "Requesting Screen Recording permission...\n");
    EXPECT_EQ(shapes(h.log().lines()), expected);
}

// A service that never answers the capture start: the set-up gives up after
// its bound, and the start fails like any other, saying what to do.
TEST(Start, ServiceThatNeverAnswersFailsAfterTheBound) {
    for (const bool direct : {true, false}) {
        Harness h(with([](Script& s) { s.startAnswer = Answer::never; }));
        h.setSetupWait(std::chrono::milliseconds(100));
        const auto error = direct ? h.recorder().start() : h.recorder().warmUp();
        ASSERT_TRUE(error.has_value()) << "direct " << direct;
        // The "0.1 s" is the 100 ms set above, so the two must change together.
        EXPECT_EQ(error->userDescription(),
                  "The sound server did not answer in 0.1 s; check that PulseAudio or PipeWire "
                  "(pipewire-pulse) runs and answers (pactl info), then start again");
        // The last line shows how far each path got: the direct start had finished its stream
        // set-up and was waiting for the capture to start, while the warm-up had logged just its
        // opening line.
        EXPECT_EQ(
            shapes(h.log().lines()).back(),
            direct ? "[TIMING] Stream setup: #s\n" : "[WARM] Initializing ScreenCaptureKit...\n");
        EXPECT_EQ(h.recorder().state(), SessionState::failed);
        EXPECT_FALSE(h.recorder().isRecording());
        EXPECT_FALSE(h.recorder().hasPendingTimeout());
        // A failed start is reported to the caller and does not end the process by itself.
        EXPECT_TRUE(h.exits().empty());
    }
}

// The parameter is the time limit handed to the Harness.
class DirectTimeout : public ::testing::TestWithParam<int64_t> {};

// A limit of zero or below has passed already: the action runs as soon as the
// main queue is free, stops with stop() and exits 0.
TEST_P(DirectTimeout, StopsAndExitsZero) {
    Harness h(twoOutputs(), "out.wav", GetParam());
    ASSERT_EQ(h.recorder().start(), std::nullopt);
    // Even a limit that has already passed cannot act yet, as the main queue is not running, so
    // this block is still recorded. At 44100 Hz its 1024 frames become 1024 × 44100 / 48000 =
    // 940.8, truncated to 940.
    h.feedLevel(48000.0, 2, 1024, 0.1f);
    h.log().clear();
    ASSERT_TRUE(h.runMainUntilExit());
    EXPECT_EQ(h.exits(), std::vector<int>{0});
    EXPECT_EQ(h.log().lines(),
              (std::vector<std::string>{"Timeout reached. Stopping recording.\n", "Stopping...\n",
                                        "Converted to Int16: 940 frames\n",
                                        "Recording stopped. Total frames: 940\n"}));
}

// INT64_MIN would expose a deadline calculation that wraps round; 1 is the one limit here that
// still lies ahead when the start arms it.
INSTANTIATE_TEST_SUITE_P(Limits, DirectTimeout, ::testing::Values(0, -5, INT64_MIN, 1));

TEST(DirectTimeout, FarLimitDoesNotFireOrOverflow) {
    // A deadline that overflowed would land in the past and fire at once, which the 200 ms run
    // below would catch.
    Harness h(twoOutputs(), "out.wav", INT64_MAX);
    ASSERT_EQ(h.recorder().start(), std::nullopt);
    EXPECT_FALSE(h.runMainUntilExit(std::chrono::milliseconds(200)));
}

TEST(DirectTimeout, RecorderGoneExitsWithoutStopping) {
    auto h = std::make_unique<Harness>(twoOutputs(), "out.wav", 0);
    ASSERT_EQ(h->recorder().start(), std::nullopt);
    auto keep = h->recorderPtr();
    std::weak_ptr<AudioRecorder> weak = keep;
    keep.reset();
    // Drop the harness's own reference through a fresh recorder in its place.
    h->setStopWait(std::chrono::milliseconds(100));
    // Also shows that the scheduled action does not own the recorder, since it is still waiting in
    // the main queue at this point. When it runs, it finds no recorder to stop, so the log gets no
    // stop lines, yet the exit code is still 0.
    ASSERT_TRUE(weak.expired());
    h->log().clear();
    ASSERT_TRUE(h->runMainUntilExit());
    EXPECT_EQ(h->exits(), std::vector<int>{0});
    EXPECT_EQ(h->log().lines(),
              (std::vector<std::string>{"Timeout reached. Stopping recording.\n"}));
}

TEST(WarmStart, StartRecordingLinesAndState) {
    Harness h;
    ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
    h.feedLevel(48000.0, 2, 1024, 0.1f);  // before start: neither counted nor written
    EXPECT_EQ(h.recorder().totalFrames(), 0);
    h.log().clear();
    h.recorder().startRecording();
    EXPECT_EQ(h.log().lines(), (std::vector<std::string>{"[WARM] Recording started\n",
                                                         "AudioRecorder capture started.\n"}));
    EXPECT_TRUE(h.log().unflushed().empty());
    EXPECT_TRUE(h.recorder().isRecording());
    EXPECT_TRUE(h.recorder().hasPendingTimeout());
}

// Opening the gate hands over the audio the capture held back, and the start
// waits for it to be handled: its lines must still come after the start's
// own, in every mode.
TEST(Start, HeldBackAudioWritesItsLinesAfterTheStartLines) {
    enum class Mode { direct, warm, stream };
    // The path in the first line differs between runs and is masked below. The block held back has
    // the usual 1024 frames, hence 940 at the file's rate.
    const std::string fileLines[] = {"Output file opened: #\n",
                                     "First buffer written: 940 frames (from 1024 @ 48000.0Hz)\n"};
    const std::string warmLines[] = {"[WARM] Recording started\n",
                                     "AudioRecorder capture started.\n"};
    for (const Mode mode : {Mode::direct, Mode::warm, Mode::stream}) {
        Script s = twoOutputs();
        s.heldBack = {AudioBlock::fromChannels(48000.0, testing::constantChannels(2, 1024, 0.1f))};
        Harness h(s);
        std::vector<std::string> expected;
        if (mode == Mode::direct) {
            ASSERT_EQ(h.recorder().start(), std::nullopt);
            expected = kStartLines;
        } else {
            h.recorder().setStreamPCMMode(mode == Mode::stream);
            ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
            // Drops the warm-up lines, so the warm and stream modes expect just the two lines of
            // startRecording(); the direct mode keeps its whole log.
            h.log().clear();
            h.recorder().startRecording();
            expected.assign(std::begin(warmLines), std::end(warmLines));
        }
        if (mode == Mode::stream) {
            // Stream mode opens no file and converts to 16 kHz: 1024 × 16000 / 48000 = 341.3,
            // truncated to 341.
            expected.push_back(
                "Stream: first PCM chunk 341 frames (from 1024 @ 48000.0Hz -> 16kHz)\n");
        } else {
            expected.insert(expected.end(), std::begin(fileLines), std::end(fileLines));
        }
        // Read straight after the start with no draining, so the test also fails if the start
        // returns before the held-back audio is handled.
        std::vector<std::string> lines = shapes(h.log().lines());
        for (auto& line : lines) {
            if (line.starts_with("Output file opened: ")) line = "Output file opened: #\n";
        }
        EXPECT_EQ(lines, expected) << static_cast<int>(mode);
    }
}

// The warm counterpart of DirectTimeout: the same limit action, but it stops through
// stopRecording(), whose log has a different opening line and reports the release of the stream.
TEST(WarmTimeout, StopsWithStopRecordingAndExitsZero) {
    Harness h({}, "out.wav", 0);
    ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
    h.recorder().startRecording();
    h.feedLevel(48000.0, 2, 1024, 0.1f);
    h.log().clear();
    ASSERT_TRUE(h.runMainUntilExit());
    EXPECT_EQ(h.exits(), std::vector<int>{0});
    EXPECT_EQ(h.log().lines(),
              (std::vector<std::string>{
                  "Timeout reached. Stopping recording.\n", "Stopping recording...\n",
                  "SCStream stopped and released\n", "Converted to Int16: 940 frames\n",
                  "Recording stopped. Total frames: 940\n"}));
}

// A second start arms a second action and leaves the first scheduled: the
// first one fires, and its stop cancels the second.
TEST(WarmTimeout, SecondStartArmsAnotherAction) {
    Harness h({}, "out.wav", 1);
    ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
    h.recorder().startRecording();
    h.recorder().startRecording();
    ASSERT_TRUE(h.runMainUntilExit());
    const auto lines = h.log().lines();
    // The log still holds the lines of both starts, so the final line is counted instead of
    // comparing everything. The total is 0 because no audio was fed.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Recording stopped. Total frames: 0\n"), 1);
}

}  // namespace
}  // namespace marrowfen
