#include <gtest/gtest.h>

#include <sndfile.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "test_support.h"

namespace marrowfen {
namespace {

using testing::Harness;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void plant(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

class OutputFile : public ::testing::Test {
  protected:
    void record(Harness& h) {
        ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
        h.recorder().startRecording();
        h.log().clear();
    }
};

TEST_F(OutputFile, CreatedAtTheFirstBlockOnly) {
    Harness h;
    record(h);
    EXPECT_FALSE(std::filesystem::exists(h.outPath()));
    h.feedLevel(48000.0, 2, 1024, 0.1f);
    h.feedLevel(48000.0, 2, 1024, 0.1f);
    const auto lines = h.log().lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Output file opened: " + h.outPath() + "\n"),
              1);
    EXPECT_TRUE(h.recorder().hasAudioFile());
}

TEST_F(OutputFile, ReplacesAnOldFile) {
    Harness h;
    plant(h.outPath(), "old recording");
    record(h);
    h.feedLevel(48000.0, 2, 1024, 0.1f);
    h.recorder().stopRecording();
    const auto wav = testing::readWav(h.outPath());
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->samples.size(), 940u);
}

TEST_F(OutputFile, OldFileStaysWhenNoBlockArrives) {
    Harness h;
    plant(h.outPath(), "old recording");
    record(h);
    h.recorder().stopRecording();
    EXPECT_EQ(slurp(h.outPath()), "old recording");
}

// Every block retries, but a burst of the same failure is one line, and the
// stop says how many more there were. Nothing was kept: the run has failed.
TEST_F(OutputFile, MissingDirectoryIsReportedOnceAndFailsTheRun) {
    Harness h({}, "missing/out.wav");
    record(h);
    for (int i = 0; i < 3; ++i) h.feedLevel(48000.0, 2, 1024, 0.1f);
    const std::string expected = "Failed to create output file: cannot create " + h.outPath() +
                                 ": the directory " + h.dir().path("missing") +
                                 " does not exist; create it or choose another --out path\n";
    EXPECT_EQ(h.log().lines(), std::vector<std::string>{expected});
    EXPECT_FALSE(h.recorder().hasAudioFile());
    EXPECT_EQ(h.recorder().totalFrames(), 0);
    h.log().clear();
    h.recorder().requestStop();
    EXPECT_EQ(h.log().lines(), (std::vector<std::string>{
                                   "Stopping recording...\n",
                                   "SCStream stopped and released\n",
                                   "Failed to create output file: repeated 2 more times\n",
                                   "Recording stopped. Total frames: 0\n",
                               }));
    EXPECT_EQ(h.exits(), std::vector<int>{kStatusRecordingLost});
}

// A stop before the first block is no failure.
TEST_F(OutputFile, StopBeforeAnyBlockExitsZero) {
    Harness h({}, "missing/out.wav");
    record(h);
    h.recorder().requestStop();
    EXPECT_EQ(h.exits(), std::vector<int>{kStatusStopped});
}

// A link planted at the output path must neither be followed nor have the
// recording written through it: the link goes and a new file takes its place.
TEST_F(OutputFile, DoesNotFollowAPlantedLink) {
    Harness h;
    const std::string victim = h.dir().path("victim");
    plant(victim, "precious");
    ASSERT_EQ(::symlink(victim.c_str(), h.outPath().c_str()), 0);
    record(h);
    h.feedLevel(48000.0, 2, 1024, 0.1f);
    EXPECT_EQ(slurp(victim), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(h.outPath()));
    h.recorder().stopRecording();
    EXPECT_EQ(slurp(victim), "precious");
    EXPECT_EQ(testing::readWav(h.outPath())->samples.size(), 940u);
}

TEST_F(OutputFile, DanglingLinkIsReplacedNotFollowed) {
    Harness h;
    const std::string target = h.dir().path("would-be-created");
    ASSERT_EQ(::symlink(target.c_str(), h.outPath().c_str()), 0);
    record(h);
    h.feedLevel(48000.0, 2, 1024, 0.1f);
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(std::filesystem::is_symlink(h.outPath()));
}

// What becomes of the output path between the first block and the stop, and
// where the 16-bit recording must end up. The recording is always this run's
// own, read through the descriptor it holds; another file at the path is
// never touched.
struct PathChange {
    const char* name;
    void (*change)(Harness& h);
    bool otherFileAtPath;  // the path must still hold "other run"
    const char* keptName;  // where the recording goes instead, if not the path
    const char* leftName;  // a file the change made, left as it was
    int blocksAfter = 1;   // blocks recorded after the change
};

void PrintTo(const PathChange& c, std::ostream* os) {
    *os << c.name;
}

class OutputPathChanges : public OutputFile, public ::testing::WithParamInterface<PathChange> {};

TEST_P(OutputPathChanges, RecordingIsKeptWhole) {
    const PathChange& c = GetParam();
    Harness h;
    record(h);
    h.feedLevel(48000.0, 2, 1024, 0.1f);
    c.change(h);
    for (int i = 0; i < c.blocksAfter; ++i) h.feedLevel(48000.0, 2, 1024, 0.1f);
    h.recorder().requestStop();
    // The resampler carries a frame or two across blocks.
    const size_t blocks = static_cast<size_t>(1 + c.blocksAfter);

    const std::string kept = c.keptName ? h.dir().path(c.keptName) : h.outPath();
    const auto wav = testing::readWav(kept);
    ASSERT_TRUE(wav) << kept;
    EXPECT_EQ(wav->format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const size_t frames = wav->samples.size();
    EXPECT_GE(frames, 940u * blocks);
    EXPECT_LE(frames, 940u * blocks + 2);
    if (c.otherFileAtPath) {
        EXPECT_EQ(slurp(h.outPath()), "other run");
    }
    if (c.leftName) {
        EXPECT_TRUE(std::filesystem::exists(h.dir().path(c.leftName)));
    }

    const auto lines = h.log().lines();
    const std::string keptLine =
        "Output path now names another file; recording kept as " + kept + "\n";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), keptLine), c.keptName ? 1 : 0);
    ASSERT_GE(lines.size(), 2u);
    const auto converted = std::find(lines.begin(), lines.end(),
                                     "Converted to Int16: " + std::to_string(frames) + " frames\n");
    EXPECT_NE(converted, lines.end());
    EXPECT_EQ(h.exits(), std::vector<int>{kStatusStopped});
    // No partial file is left in the directory.
    for (const auto& entry : std::filesystem::directory_iterator(h.dir().root())) {
        EXPECT_NE(entry.path().filename().string().rfind(".marrowfen-partial-", 0), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OutputPathChanges,
    ::testing::Values(
        PathChange{"Unchanged", [](Harness&) {}, false, nullptr, nullptr},
        PathChange{"Deleted", [](Harness& h) { std::filesystem::remove(h.outPath()); }, false,
                   nullptr, nullptr},
        PathChange{
            "Renamed",
            [](Harness& h) { std::filesystem::rename(h.outPath(), h.dir().path("moved.wav")); },
            false, nullptr, "moved.wav"},
        PathChange{"TakenByAnotherFile",
                   [](Harness& h) {
                       std::filesystem::remove(h.outPath());
                       plant(h.outPath(), "other run");
                   },
                   true, "out-1.wav", nullptr},
        PathChange{"TakenWithTheSideNameTakenToo",
                   [](Harness& h) {
                       std::filesystem::remove(h.outPath());
                       plant(h.outPath(), "other run");
                       plant(h.dir().path("out-1.wav"), "side");
                   },
                   true, "out-2.wav", "out-1.wav"},
        // A second start with nothing written since still ends as 16-bit.
        PathChange{"SecondStartWithNothingAfter", [](Harness& h) { h.recorder().startRecording(); },
                   false, nullptr, nullptr, 0}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Two runs on one path, the second starting while the first records: each
// keeps its own audio, the one stopping last at the path.
TEST_F(OutputFile, OverlappingRunsOnOnePathKeepBothRecordings) {
    Harness a;
    Harness b({}, a.outPath());
    record(a);
    record(b);
    a.feedLevel(48000.0, 2, 1024, 0.1f);
    b.feedLevel(48000.0, 2, 1024, -0.2f);
    a.feedLevel(48000.0, 2, 1024, 0.1f);
    a.recorder().stopRecording();
    b.feedLevel(48000.0, 2, 1024, -0.2f);
    b.feedLevel(48000.0, 2, 1024, -0.2f);
    b.recorder().stopRecording();

    const auto atPath = testing::readWav(a.outPath());
    const auto beside = testing::readWav(a.dir().path("out-1.wav"));
    ASSERT_TRUE(atPath);
    ASSERT_TRUE(beside);
    // Each file holds its own run's frames (of its own sign), all of them.
    EXPECT_EQ(a.log().lines().back(),
              "Recording stopped. Total frames: " + std::to_string(beside->samples.size()) + "\n");
    EXPECT_EQ(b.log().lines().back(),
              "Recording stopped. Total frames: " + std::to_string(atPath->samples.size()) + "\n");
    EXPECT_GE(atPath->samples.size(), 3u * 940);
    EXPECT_LT(atPath->samples[100], 0.0f);
    EXPECT_GT(beside->samples[100], 0.0f);
}

}  // namespace
}  // namespace marrowfen
