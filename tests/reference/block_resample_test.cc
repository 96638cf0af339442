/*
 * Checks the reference block resampler against hand-worked values and against its own per-frame
 * definition. Test samples sit in a Block, which lends them out as an InputBlock; resampled()
 * takes that view, sizes the output with outputFrameCount() and fills it with resampleBlock().
 * Fixed cases cover frame counts, positions, shaped levels, the end of a block and the spread of a
 * NaN. The last test compares resampleBlock() with resampleMonoFrame() bit by bit over a grid of
 * rates, channel counts and block lengths.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "reference/block_resample.h"

namespace marrowfen {
namespace {

// Owns the samples, while view() hands out borrowed pointers into them. The pointer list is
// rebuilt on each call, so a view is good only until the next view() or a change to data, and the
// Block must outlive it.
struct Block {
    std::vector<std::vector<float>> data;
    std::vector<const float*> pointers;
    InputBlock view(double rate) {
        pointers.clear();
        for (auto& ch : data) pointers.push_back(ch.data());
        // The frame length comes from channel 0, so the other channels must be at least as long.
        return InputBlock{pointers.data(), static_cast<uint32_t>(data.size()),
                          static_cast<uint32_t>(data.empty() ? 0 : data[0].size()), rate};
    }
};

Block constant(std::vector<float> levels, uint32_t frames) {
    Block b;
    for (float level : levels) b.data.emplace_back(frames, level);
    return b;
}

// The count is -1 for an unusable ratio; clamping it to 0 gives an empty result instead of a huge
// size_t.
std::vector<float> resampled(Block& block, double inputRate, double outputRate) {
    const InputBlock view = block.view(inputRate);
    const double ratio = outputRate / inputRate;
    const int64_t n = outputFrameCount(ratio, view.frameLength);
    std::vector<float> out(static_cast<size_t>(std::max<int64_t>(n, 0)));
    std::vector<float> scratch;
    resampleBlock(view, ratio, out.data(), out.size(), scratch);
    return out;
}

// 1024 × 44100 / 48000 is 940.8, hence 940; a single frame gives 0.91875, hence none. A zero input
// rate makes the ratio infinite, which is refused like the negative and NaN ones.
TEST(OutputFrameCount, TruncatesTheProduct) {
    EXPECT_EQ(outputFrameCount(44100.0 / 48000.0, 1024), 940);
    EXPECT_EQ(outputFrameCount(44100.0 / 44100.0, 1024), 1024);
    EXPECT_EQ(outputFrameCount(44100.0 / 16000.0, 1024), 2822);
    EXPECT_EQ(outputFrameCount(16000.0 / 48000.0, 1024), 341);
    EXPECT_EQ(outputFrameCount(16000.0 / 44100.0, 1024), 371);
    EXPECT_EQ(outputFrameCount(44100.0 / 48000.0, 1), 0);
    EXPECT_EQ(outputFrameCount(16000.0 / 48000.0, 2), 0);
    EXPECT_LT(outputFrameCount(44100.0 / 0.0, 1024), 0);
    EXPECT_LT(outputFrameCount(44100.0 / -48000.0, 1024), 0);
    EXPECT_LT(outputFrameCount(44100.0 / NAN, 1024), 0);
}

TEST(ResampleMonoFrame, PositionsAt48k) {
    // Frame 1 of 1024 at 48 kHz lies between input frames 1 and 2, f ≈ 0.0884.
    Block ramp;
    ramp.data.emplace_back(1024);
    for (uint32_t i = 0; i < 1024; ++i) ramp.data[0][i] = static_cast<float>(i) * 0.0001f;
    const InputBlock v = ramp.view(48000.0);
    const double ratio = 44100.0 / 48000.0;
    const double p1 = 1.0 / ratio;
    EXPECT_NEAR(p1, 1.0884, 1e-4);
    const float f1 = static_cast<float>(p1 - 1.0);
    EXPECT_EQ(resampleMonoFrame(v.channels, 1, 1024, ratio, 1),
              shapeSample(ramp.data[0][1], ramp.data[0][2], f1));
    // Frame 939 is the last of the 940 and lies between inputs 1022 and 1023, so it still
    // interpolates inside the block.
    const double p939 = 939.0 / ratio;
    EXPECT_NEAR(p939, 1022.04, 0.01);
    EXPECT_EQ(
        resampleMonoFrame(v.channels, 1, 1024, ratio, 939),
        shapeSample(ramp.data[0][1022], ramp.data[0][1023], static_cast<float>(p939 - 1022.0)));
}

struct LevelCase {
    std::vector<float> channels;
    float expected;
};

void PrintTo(const LevelCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.channels);
}

class PerBlockShapedLevel : public ::testing::TestWithParam<LevelCase> {};

// At ratio 1 output j sits exactly on input j with fraction 0, so the comparison can be exact.
// Frame 1023 has no next frame and goes through the per-frame loop instead of the kept positions.
TEST_P(PerBlockShapedLevel, At44kEveryFrameIsTheShapedMean) {
    Block b = constant(GetParam().channels, 1024);
    const auto out = resampled(b, 44100.0, 44100.0);
    ASSERT_EQ(out.size(), 1024u);
    for (float v : out) ASSERT_EQ(v, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PerBlockShapedLevel,
    ::testing::Values(LevelCase{{0.1f, 0.1f}, 0.5f}, LevelCase{{0.18f, 0.18f}, 0.9f},
                      LevelCase{{0.2f, 0.2f}, (1.0f - 0.9f) * 0.2f + 0.9f},
                      LevelCase{{0.3f, 0.3f}, 0.95f}, LevelCase{{-1.0f, -1.0f}, -0.95f},
                      LevelCase{{0.4f, -0.4f}, 0.0f}, LevelCase{{0.1f}, 0.5f},
                      LevelCase{{0.3f, 0.0f, 0.0f}, 0.5f}, LevelCase{{NAN, 0.1f}, 0.95f}));

TEST(PerBlockShapedLevel, PointTwoIsAboutPointNineTwo) {
    Block b = constant({0.2f, 0.2f}, 4);
    EXPECT_NEAR(resampled(b, 44100.0, 44100.0)[0], 0.92f, 1e-6);
}

TEST(PerBlockResample, LowRateHoldsTheLastFrame) {
    Block b = constant({0.0f}, 1024);
    b.data[0][1023] = 0.1f;
    const auto out = resampled(b, 16000.0, 44100.0);
    ASSERT_EQ(out.size(), 2822u);
    // Positions past frame 1023 have no next frame and hold the last value.
    for (size_t j = 2820; j < out.size(); ++j) {
        // Input 1023 falls at output 1023 × 2.75625 = 2819.6, so 2820 is the first output at or
        // past it.
        EXPECT_GE(static_cast<double>(j) / (44100.0 / 16000.0), 1023.0);
        EXPECT_FLOAT_EQ(out[j], 0.5f);
    }
}

TEST(PerBlockResample, NaNReachesOnlyTheFramesThatReadIt) {
    Block b = constant({0.0f, 0.0f}, 1024);
    b.data[1][300] = NAN;
    const auto out = resampled(b, 48000.0, 16000.0);  // frame j reads input 3j (and 3j+1)
    for (size_t j = 0; j < out.size(); ++j) {
        // Input 300 is 3 × 100, so output 100 reads it as its first frame; no whole j makes 3j + 1
        // equal 300.
        const bool readsNaN = 3 * j == 300 || 3 * j + 1 == 300;
        EXPECT_EQ(out[j], readsNaN ? 0.95f : 0.0f) << j;
    }
}

// The block form must give the bits of the per-frame definition, for any
// rate and channel count.
TEST(PerBlockResample, BlockFormMatchesPerFrameDefinitionBitForBit) {
    // The fixed seed repeats the same samples from run to run, so a failure can be reproduced.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> level(-0.3f, 0.3f);
    for (double rate : {48000.0, 44100.0, 16000.0, 22050.0, 96000.0, 8000.0}) {
        for (uint32_t channels : {1u, 2u, 3u, 6u}) {
            for (uint32_t frames : {1u, 2u, 3u, 480u, 1024u}) {
                Block b;
                for (uint32_t c = 0; c < channels; ++c) {
                    b.data.emplace_back(frames);
                    for (auto& s : b.data.back()) s = level(random);
                }
                // Values the shaping must treat exactly as the definition does.
                const float special[] = {NAN, INFINITY, -INFINITY, 1e30f, -1e30f, 1e-40f, -0.0f};
                for (size_t k = 0; k < std::size(special) && k < frames; ++k) {
                    b.data[k % channels][(k * 131) % frames] = special[k];
                }
                // Alternating the output rate gives each call a different ratio from the one
                // before, so positions kept for the old ratio must be dropped.
                for (double outRate : {44100.0, 16000.0}) {
                    const auto out = resampled(b, rate, outRate);
                    const InputBlock v = b.view(rate);
                    for (size_t j = 0; j < out.size(); ++j) {
                        const float expected =
                            resampleMonoFrame(v.channels, channels, frames, outRate / rate, j);
                        // Bits are compared because NaN never equals itself as a float, while -0.0
                        // and 0.0 would pass as equal.
                        ASSERT_EQ(std::bit_cast<uint32_t>(out[j]),
                                  std::bit_cast<uint32_t>(expected))
                            << rate << " " << channels << " " << frames << " " << j;
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace marrowfen
