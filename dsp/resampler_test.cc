#include "dsp/resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "dsp/shaping.h"
#include "reference/block_resample.h"

namespace marrowfen {
namespace {

// A whole recording's input, handed over in blocks.
struct Signal {
    std::vector<std::vector<float>> data;  // one array per channel
    std::vector<const float*> pointers;

    uint32_t frames() const { return data.empty() ? 0 : static_cast<uint32_t>(data[0].size()); }
    uint32_t channels() const { return static_cast<uint32_t>(data.size()); }

    InputBlock block(uint32_t offset, uint32_t length, double rate) {
        pointers.clear();
        for (auto& ch : data) pointers.push_back(ch.data() + offset);
        return InputBlock{pointers.data(), channels(), length, rate};
    }
    InputBlock whole(double rate) { return block(0, frames(), rate); }
};

Signal constant(std::vector<float> levels, uint32_t frames) {
    Signal s;
    for (float level : levels) s.data.emplace_back(frames, level);
    return s;
}

// Random levels with values the shaping must treat exactly as the
// definition does, some of them on the frames either side of 1024-frame
// block boundaries.
Signal noisy(uint32_t channels, uint32_t frames, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> level(-0.3f, 0.3f);
    Signal s;
    for (uint32_t c = 0; c < channels; ++c) {
        s.data.emplace_back(frames);
        for (auto& v : s.data.back()) v = level(random);
    }
    const float special[] = {NAN, INFINITY, -INFINITY, 1e30f, -1e30f, 1e-40f, -0.0f};
    const uint32_t places[] = {5, 1023, 1024, 2047, 3000, 4096, 9999};
    for (size_t k = 0; k < std::size(special); ++k) {
        if (places[k] < frames) s.data[k % channels][places[k]] = special[k];
    }
    return s;
}

// The definition over the whole input: output frame k from the input
// frames around k / ratio, for every k the input completes.
std::vector<float> definition(Signal& s, double inputRate, double outputRate) {
    const InputBlock all = s.whole(inputRate);
    const double ratio = outputRate / inputRate;
    std::vector<float> out(static_cast<size_t>(Resampler::completeFrames(ratio, all.frameLength)));
    for (size_t k = 0; k < out.size(); ++k) {
        out[k] = resampleMonoFrame(all.channels, all.channelCount, all.frameLength, ratio, k);
    }
    return out;
}

using Cutter = std::function<uint32_t(std::mt19937&)>;  // the next block's length

std::vector<float> fedInBlocks(Resampler& r, Signal& s, double rate, const Cutter& cut) {
    std::mt19937 random(11);
    std::vector<float> out;
    for (uint32_t offset = 0; offset < s.frames();) {
        const uint32_t n = std::min(cut(random), s.frames() - offset);
        const auto got = r.process(s.block(offset, n, rate));
        out.insert(out.end(), got.begin(), got.end());
        offset += n;
    }
    return out;
}

::testing::AssertionResult sameBits(const std::vector<float>& got, const std::vector<float>& want) {
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure() << got.size() << " frames, want " << want.size();
    }
    for (size_t k = 0; k < got.size(); ++k) {
        if (std::bit_cast<uint32_t>(got[k]) != std::bit_cast<uint32_t>(want[k])) {
            return ::testing::AssertionFailure()
                   << "frame " << k << ": " << got[k] << ", want " << want[k];
        }
    }
    return ::testing::AssertionSuccess();
}

std::vector<float> copied(std::span<const float> s) {
    return {s.begin(), s.end()};
}

struct Cut {
    std::string name;
    Cutter next;
};

void PrintTo(const Cut& c, std::ostream* os) {
    *os << c.name;
}

const Cut kCuts[] = {
    {"blocks1024", [](std::mt19937&) { return 1024u; }},
    {"random1to4096",
     [](std::mt19937& r) { return std::uniform_int_distribution<uint32_t>(1, 4096)(r); }},
    {"tiny1to3", [](std::mt19937& r) { return std::uniform_int_distribution<uint32_t>(1, 3)(r); }},
    // Longer than the pieces the resampler works in.
    {"oneBlock", [](std::mt19937&) { return UINT32_MAX; }},
};

class CutUp : public ::testing::TestWithParam<std::tuple<double, double, uint32_t, Cut>> {};

// However the input is cut into blocks, the output is the definition's over
// the whole input, bit for bit: positions, the pairs of frames either side
// of a boundary and the vector form of the arithmetic all agree with it.
TEST_P(CutUp, GivesTheDefinitionOverTheWholeInput) {
    const auto& [inputRate, outputRate, channels, cut] = GetParam();
    Signal s = noisy(channels, 70001, channels);
    Resampler r(outputRate);
    const auto out = fedInBlocks(r, s, inputRate, cut.next);
    EXPECT_TRUE(sameBits(out, definition(s, inputRate, outputRate)));
    EXPECT_EQ(r.framesProduced(), static_cast<int64_t>(out.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CutUp,
    ::testing::Combine(::testing::Values(48000.0, 44100.0, 96000.0, 22050.0, 16000.0, 8000.0),
                       ::testing::Values(44100.0, 16000.0), ::testing::Values(1u, 2u, 3u, 6u),
                       ::testing::ValuesIn(kCuts)),
    [](const auto& named) {
        return std::to_string(static_cast<int>(std::get<0>(named.param))) + "to" +
               std::to_string(static_cast<int>(std::get<1>(named.param))) + "_" +
               std::to_string(std::get<2>(named.param)) + "ch_" + std::get<3>(named.param).name;
    });

// A recording's first block gives what the per-block form gives for it, bit
// for bit, but for the trailing frames that held the block's last value
// there: they now wait for the next block. Where truncating frames × ratio
// cut off a frame whose input frames had both arrived, that one now comes
// (the definition test covers its bits).
TEST(FirstBlock, IsThePerBlockOutputWithoutTheHeldFrames) {
    for (double inputRate : {48000.0, 44100.0, 96000.0, 16000.0, 8000.0}) {
        for (double outputRate : {44100.0, 16000.0}) {
            for (uint32_t frames : {1u, 2u, 3u, 480u, 1024u, 4096u}) {
                SCOPED_TRACE(std::to_string(inputRate) + " -> " + std::to_string(outputRate) +
                             ", " + std::to_string(frames) + " frames");
                Signal s = noisy(2, frames, frames);
                const InputBlock block = s.whole(inputRate);
                const double ratio = outputRate / inputRate;
                std::vector<float> perBlock(static_cast<size_t>(outputFrameCount(ratio, frames)));
                std::vector<float> scratch;
                resampleBlock(block, ratio, perBlock.data(), perBlock.size(), scratch);

                Resampler r(outputRate);
                const auto out = copied(r.process(block));
                const size_t both = std::min(out.size(), perBlock.size());
                EXPECT_TRUE(sameBits({out.begin(), out.begin() + both},
                                     {perBlock.begin(), perBlock.begin() + both}));
                for (size_t j = both; j < perBlock.size(); ++j) {
                    const auto i1 = static_cast<uint64_t>(static_cast<double>(j) / ratio) + 1;
                    EXPECT_GE(i1, frames) << "frame " << j << " was complete but is missing";
                }
                EXPECT_LE(out.size(), perBlock.size() + 1);
            }
        }
    }
}

TEST(FirstBlock, CaptureBlockGivesTodaysCount) {
    Signal s = noisy(2, 1024, 3);
    for (const auto& [outputRate, count] : {std::pair{44100.0, size_t{940}}, {16000.0, 341}}) {
        Resampler r(outputRate);
        EXPECT_EQ(r.process(s.whole(48000.0)).size(), count) << outputRate;
    }
}

struct CountCase {
    double outputRate;
    int64_t blocks;
    int64_t frames;  // in exact arithmetic: ceil((1024 blocks - 1) × out / in)
};

void PrintTo(const CountCase& c, std::ostream* os) {
    *os << c.blocks << " blocks to " << c.outputRate;
}

int64_t exactCount(double outputRate, int64_t blocks) {
    // 44100 / 48000 = 147 / 160; 16000 / 48000 = 1 / 3.
    const int64_t num = outputRate == 44100.0 ? 147 : 1;
    const int64_t den = outputRate == 44100.0 ? 160 : 3;
    return ((1024 * blocks - 1) * num + den - 1) / den;
}

class HourOfBlocks : public ::testing::TestWithParam<CountCase> {};

// Blocks fed through the resampler for a count: a hundred seconds' worth at
// most, which keeps the test quick under the sanitizers. Beyond that the
// count comes from completeFrames, which is what the resampler counts by.
constexpr int64_t kMostBlocksFed = 4700;

// The count keeps up with the input over a long recording: every 1024-frame
// block at 48 kHz gives 940 or 941 frames (341 or 342), totalling the exact
// count; and positions after many blocks still land where k / ratio puts
// them.
TEST_P(HourOfBlocks, CountFollowsTheInputExactly) {
    const CountCase c = GetParam();
    EXPECT_EQ(exactCount(c.outputRate, c.blocks), c.frames);
    const double ratio = c.outputRate / 48000.0;
    EXPECT_EQ(Resampler::completeFrames(ratio, 1024 * c.blocks), c.frames);

    Signal silence = constant({0.0f}, 1024);
    Resampler r(c.outputRate);
    const size_t fewer = c.outputRate == 44100.0 ? 940 : 341;
    const int64_t fed = std::min(c.blocks, kMostBlocksFed);
    for (int64_t b = 0; b < fed; ++b) {
        const size_t n = r.process(silence.whole(48000.0)).size();
        if (n != fewer && n != fewer + 1) FAIL() << "block " << b << " gave " << n;
    }
    const int64_t produced = r.framesProduced();
    EXPECT_EQ(produced, exactCount(c.outputRate, fed));

    // A ramp after the silence: each frame from the two input frames either
    // side of its position counted from the recording's start.
    Signal ramp;
    ramp.data.emplace_back(1024);
    for (uint32_t i = 0; i < 1024; ++i) ramp.data[0][i] = 0.001f * static_cast<float>(i + 1);
    const int64_t before = 1024 * fed;
    const auto input = [&](uint64_t i) {
        return i < static_cast<uint64_t>(before) ? 0.0f : ramp.data[0][i - before];
    };
    const auto out = r.process(ramp.whole(48000.0));
    ASSERT_GE(out.size(), fewer);
    for (size_t j = 0; j < out.size(); ++j) {
        const double p = static_cast<double>(produced + static_cast<int64_t>(j)) / ratio;
        const auto i0 = static_cast<uint64_t>(p);
        const float want =
            shapeSample(input(i0), input(i0 + 1), static_cast<float>(p - static_cast<double>(i0)));
        ASSERT_EQ(out[j], want) << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HourOfBlocks,
                         ::testing::Values(CountCase{44100.0, 1, 940}, CountCase{44100.0, 2, 1881},
                                           CountCase{44100.0, 47, 44217},
                                           CountCase{44100.0, 168750, 158760000},
                                           CountCase{16000.0, 1, 341}, CountCase{16000.0, 2, 683},
                                           CountCase{16000.0, 47, 16043},
                                           CountCase{16000.0, 168750, 57600000}));

// The frame between two blocks reads the last frame of one and the first of
// the next: on a ramp at 48 kHz frame 940 lies at 1023.13, between the
// blocks, and the first block ends with frame 939 at 1022.04.
TEST(Positions, StraddleTheBoundaryAt48k) {
    Signal ramp;
    ramp.data.emplace_back(2048);
    for (uint32_t i = 0; i < 2048; ++i) ramp.data[0][i] = static_cast<float>(i) * 0.0001f;
    const double ratio = 44100.0 / 48000.0;
    const auto shapedAt = [&](uint32_t k, uint32_t i) {
        const double p = static_cast<double>(k) / ratio;
        EXPECT_EQ(static_cast<uint32_t>(p), i);
        return shapeSample(ramp.data[0][i], ramp.data[0][i + 1],
                           static_cast<float>(p - static_cast<double>(i)));
    };
    Resampler r(44100.0);
    const auto first = copied(r.process(ramp.block(0, 1024, 48000.0)));
    ASSERT_EQ(first.size(), 940u);
    EXPECT_EQ(first[1], shapedAt(1, 1));
    EXPECT_EQ(first[939], shapedAt(939, 1022));
    const auto second = copied(r.process(ramp.block(1024, 1024, 48000.0)));
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second[0], shapedAt(940, 1023));
}

// Upsampled, the frames past a block's last input frame wait for the next
// block and lean toward it, where the per-block form held the last value.
TEST(Positions, FramesPastTheLastInputWaitForTheNextBlock) {
    Signal s = constant({0.0f}, 2048);
    s.data[0][1023] = 0.1f;
    Resampler r(44100.0);
    const auto first = copied(r.process(s.block(0, 1024, 16000.0)));
    ASSERT_EQ(first.size(), 2820u);  // frame 2820 lies at 1023.13
    const auto second = copied(r.process(s.block(1024, 1024, 16000.0)));
    ASSERT_GE(second.size(), 3u);
    EXPECT_GT(second[0], second[1]);
    EXPECT_GT(second[1], second[2]);
    EXPECT_LT(second[0], 0.5f);
}

TEST(Positions, NaNReachesOnlyTheFramesThatReadIt) {
    // At 16 kHz frame k reads input frames 3k and 3k + 1; frame 1023, the
    // first block's last, is read by the second block's first frame.
    Signal s = constant({0.0f, 0.0f}, 2048);
    const uint32_t nan[] = {300, 1023, 1500};
    for (uint32_t i : nan) s.data[1][i] = NAN;
    Resampler r(16000.0);
    auto out = copied(r.process(s.block(0, 1024, 48000.0)));
    const auto more = r.process(s.block(1024, 1024, 48000.0));
    out.insert(out.end(), more.begin(), more.end());
    ASSERT_EQ(out.size(), 683u);
    for (size_t k = 0; k < out.size(); ++k) {
        bool readsNaN = false;
        for (uint32_t i : nan) readsNaN = readsNaN || 3 * k == i || 3 * k + 1 == i;
        EXPECT_EQ(out[k], readsNaN ? 0.95f : 0.0f) << k;
    }
}

struct LevelCase {
    std::vector<float> channels;
    float expected;
};

void PrintTo(const LevelCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.channels);
}

class ShapedLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(ShapedLevel, At44kEveryFrameIsTheShapedMean) {
    Signal s = constant(GetParam().channels, 1024);
    Resampler r(44100.0);
    const auto out = r.process(s.whole(44100.0));
    ASSERT_EQ(out.size(), 1023u);  // the last frame waits for its successor
    for (float v : out) ASSERT_EQ(v, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShapedLevel,
    ::testing::Values(LevelCase{{0.1f, 0.1f}, 0.5f}, LevelCase{{0.18f, 0.18f}, 0.9f},
                      LevelCase{{0.2f, 0.2f}, (1.0f - 0.9f) * 0.2f + 0.9f},
                      LevelCase{{0.3f, 0.3f}, 0.95f}, LevelCase{{-1.0f, -1.0f}, -0.95f},
                      LevelCase{{0.4f, -0.4f}, 0.0f}, LevelCase{{0.1f}, 0.5f},
                      LevelCase{{0.3f, 0.0f, 0.0f}, 0.5f}, LevelCase{{NAN, 0.1f}, 0.95f}));

TEST(ShapedLevel, PointTwoIsAboutPointNineTwo) {
    Signal s = constant({0.2f, 0.2f}, 4);
    Resampler r(44100.0);
    EXPECT_NEAR(r.process(s.whole(44100.0))[0], 0.92f, 1e-6);
}

// Output of a fresh resampler fed the blocks [offset, offset + length) in turn.
std::vector<float> fresh(Signal& s, double outputRate,
                         std::initializer_list<std::pair<uint32_t, uint32_t>> blocks,
                         double rate = 48000.0) {
    Resampler r(outputRate);
    std::vector<float> out;
    for (auto [offset, length] : blocks) {
        const auto got = r.process(s.block(offset, length, rate));
        out.insert(out.end(), got.begin(), got.end());
    }
    return out;
}

TEST(Count, ANewRateStartsANewCountAtItsBlock) {
    Signal s = noisy(2, 4096, 5);
    Resampler r(44100.0);
    r.process(s.block(0, 1024, 48000.0));
    r.process(s.block(1024, 1000, 48000.0));
    const int64_t before = r.framesProduced();
    // As if a recording began at frame 2024: nothing pending carries over.
    const auto switched = copied(r.process(s.block(2024, 1024, 44100.0)));
    Signal rest;
    for (auto& ch : s.data) rest.data.emplace_back(ch.begin() + 2024, ch.end());
    EXPECT_TRUE(sameBits(switched, fresh(rest, 44100.0, {{0, 1024}}, 44100.0)));
    // And back again.
    const auto back = copied(r.process(s.block(3048, 1024, 48000.0)));
    Signal last;
    for (auto& ch : s.data) last.data.emplace_back(ch.begin() + 3048, ch.end());
    EXPECT_TRUE(sameBits(back, fresh(last, 44100.0, {{0, 1024}})));
    EXPECT_EQ(r.framesProduced(), before + static_cast<int64_t>(switched.size() + back.size()));
}

TEST(Count, ResetStartsAnew) {
    Signal s = noisy(2, 3072, 6);
    Resampler r(16000.0);
    r.process(s.block(0, 1024, 48000.0));
    r.process(s.block(1024, 1000, 48000.0));
    r.reset();
    EXPECT_EQ(r.framesProduced(), 0);
    EXPECT_TRUE(sameBits(copied(r.process(s.block(2048, 1024, 48000.0))),
                         fresh(s, 16000.0, {{2048, 1024}})));
    EXPECT_EQ(r.framesProduced(), 341);
}

struct UnusableCase {
    std::string name;
    double rate;
    uint32_t channels;
};

class UnusableBlock : public ::testing::TestWithParam<UnusableCase> {};

// An unusable block between two blocks gives nothing and changes nothing:
// the blocks either side join as if it had never come.
TEST_P(UnusableBlock, GivesNothingAndLeavesTheState) {
    Signal s = noisy(2, 2048, 8);
    Resampler r(44100.0);
    auto out = copied(r.process(s.block(0, 1000, 48000.0)));
    const int64_t produced = r.framesProduced();
    InputBlock bad = s.block(1000, 24, GetParam().rate);
    bad.channelCount = GetParam().channels;
    EXPECT_TRUE(r.process(bad).empty());
    EXPECT_EQ(r.framesProduced(), produced);
    const auto more = r.process(s.block(1000, 1048, 48000.0));
    out.insert(out.end(), more.begin(), more.end());
    EXPECT_TRUE(sameBits(out, fresh(s, 44100.0, {{0, 2048}})));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnusableBlock,
    ::testing::Values(UnusableCase{"zeroRate", 0.0, 2}, UnusableCase{"negativeRate", -48000.0, 2},
                      UnusableCase{"nanRate", NAN, 2}, UnusableCase{"infiniteRate", INFINITY, 2},
                      UnusableCase{"tinyRate", 1e-310, 2}, UnusableCase{"noChannels", 48000.0, 0}),
    [](const auto& named) { return named.param.name; });

}  // namespace
}  // namespace marrowfen
