#include <gtest/gtest.h>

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

}  // namespace
}  // namespace marrowfen
