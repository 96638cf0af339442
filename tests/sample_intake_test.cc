/*
 * Checks what the recorder does with the blocks it is fed: which ones it ignores without a trace,
 * and how it reads channel arrays that don't match the block's frame count. Each test warms up the
 * recorder and, except in the case that leaves it out, starts recording before feeding one block.
 * The results are read from the log, the frame total and the output file, which is read back only
 * after stopRecording().
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "test_support.h"

namespace marrowfen {
namespace {

using testing::Harness;

AudioBlock stereo(uint32_t frames, float level, double rate = 48000.0) {
    return AudioBlock::fromChannels(rate, testing::constantChannels(2, frames, level));
}

// The block is made by a function so that it is built inside the test that feeds it.
struct DropCase {
    const char* name;
    std::function<AudioBlock()> make;
    bool recording = true;
};

void PrintTo(const DropCase& c, std::ostream* os) {
    *os << c.name;
}

class Intake : public ::testing::TestWithParam<DropCase> {};

TEST_P(Intake, DropsSilently) {
    Harness h;
    ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
    if (GetParam().recording) h.recorder().startRecording();
    // Warming up and starting write lines of their own; clearing them leaves just what the fed
    // block causes.
    h.log().clear();
    h.feed(GetParam().make());
    EXPECT_TRUE(h.log().lines().empty());
    EXPECT_EQ(h.recorder().totalFrames(), 0);
    EXPECT_FALSE(h.recorder().hasAudioFile());
    // The file is opened by the first block that is accepted, so a dropped one must not even
    // create it.
    EXPECT_FALSE(std::filesystem::exists(h.outPath()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Intake,
    ::testing::Values(DropCase{"NotRecording", [] { return stereo(1024, 0.1f); }, false},
                      DropCase{"ZeroFrames", [] { return stereo(0, 0.1f); }},
                      DropCase{"FramesButNoChannels",
                               [] {
                                   // Filled in by hand so that it claims 1024 frames while holding
                                   // no channel array.
                                   AudioBlock b;
                                   b.sampleRate = 48000;
                                   b.frames = 1024;
                                   return b;
                               }},
                      DropCase{"ZeroRate", [] { return stereo(1024, 0.1f, 0.0); }},
                      DropCase{"NegativeRate", [] { return stereo(1024, 0.1f, -48000.0); }},
                      DropCase{"NaNRate", [] { return stereo(1024, 0.1f, std::nan("")); }},
                      DropCase{"InfiniteRate", [] { return stereo(1024, 0.1f, HUGE_VAL); }}),
    [](const auto& p) { return p.param.name; });

// Channel arrays shorter than the block are read as ending in zeros; longer
// ones are cut to the block.
struct CopyCase {
    const char* name;
    std::vector<std::vector<float>> channels;  // for a 1024-frame block
    std::vector<float> expectedFirstLast;      // output frames 0 and the last
};

void PrintTo(const CopyCase& c, std::ostream* os) {
    *os << c.name;
}

class IntakeCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(IntakeCopy, ReadsWhatIsThere) {
    Harness h;
    ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
    h.recorder().startRecording();
    AudioBlock block;
    // The input rate equals the file's rate, so output frame n is input frame n and the first and
    // last samples can be predicted.
    block.sampleRate = 44100;
    block.frames = 1024;
    block.channels = GetParam().channels;
    h.feed(std::move(block));
    ASSERT_EQ(h.recorder().totalFrames(), 1023);  // the last waits for the next block
    h.recorder().stopRecording();                 // the header is complete once the file is closed
    const auto wav = testing::readWav(h.outPath());
    ASSERT_TRUE(wav);
    ASSERT_EQ(wav->samples.size(), 1023u);
    // Read back from the 16-bit file: within one step of 16-bit PCM.
    EXPECT_NEAR(wav->samples.front(), GetParam().expectedFirstLast[0], 1.0 / 32768);
    // The last of the 1023 written frames is input frame 1022, well into the missing part of a
    // 512-sample channel, hence 0 in that case.
    EXPECT_NEAR(wav->samples.back(), GetParam().expectedFirstLast[1], 1.0 / 32768);
}

std::vector<float> level(size_t count, float value) {
    return std::vector<float>(count, value);
}

// In the last case the empty channel still counts in the mean: (0 + 0.08) / 2 = 0.04, so the
// result matches the plain 0.04 cases.
INSTANTIATE_TEST_SUITE_P(
    Table, IntakeCopy,
    ::testing::Values(
        // A mean level of 0.04 shapes to 0.2.
        CopyCase{"Matching", {level(1024, 0.04f), level(1024, 0.04f)}, {0.2f, 0.2f}},
        CopyCase{"LongerIsCut", {level(4096, 0.04f), level(4096, 0.04f)}, {0.2f, 0.2f}},
        CopyCase{"ShorterEndsInZeros", {level(512, 0.04f), level(512, 0.04f)}, {0.2f, 0.0f}},
        CopyCase{"EmptyChannelIsSilent", {{}, level(1024, 0.08f)}, {0.2f, 0.2f}}),
    [](const auto& p) { return p.param.name; });

// 1024 frames at 48 kHz become 1024 × 0.91875 = 940.8, so 940 are written from this first block.
// The file line comes before the buffer line.
TEST(Intake, StereoBlockAt48kGivesTheInputBlock) {
    Harness h;
    ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
    h.recorder().startRecording();
    h.log().clear();
    h.feedLevel(48000.0, 2, 1024, 0.1f);
    EXPECT_EQ(h.log().lines(), (std::vector<std::string>{
                                   "Output file opened: " + h.outPath() + "\n",
                                   "First buffer written: 940 frames (from 1024 @ 48000.0Hz)\n"}));
}

}  // namespace
}  // namespace marrowfen
