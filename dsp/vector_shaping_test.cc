#include "dsp/vector_shaping.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

namespace marrowfen {
namespace {

// The min-max form must take shapeSample's branch on every value, NaN and
// the infinities included, most of all next to the knee and the clamp. Every
// v = a × gain is reached through a with f = 0; a spread of all floats, and
// every float near the edges.
TEST(VectorShaping, ShapeIsShapeSampleBitForBit) {
    size_t wrong = 0;
    const auto check = [&](float a, float b, float f) {
        const float want = shapeSample(a, b, f);
        const float got = vector_shaping::shape(a, b, f);
        wrong += std::bit_cast<uint32_t>(got) != std::bit_cast<uint32_t>(want);
        // What every caller relies on: a shaped sample lies within the clamp.
        wrong += !(got >= -kClamp && got <= kClamp);
    };
    for (uint64_t bits = 0; bits < (uint64_t{1} << 32); bits += 4099) {
        check(std::bit_cast<float>(static_cast<uint32_t>(bits)), 0.0f, 0.0f);
    }
    const float edges[] = {kKneeThreshold, kClamp,
                           (kClamp - kKneeThreshold) / kKneeSlope + kKneeThreshold};
    for (float edge : edges) {
        for (float sign : {1.0f, -1.0f}) {
            const uint32_t centre = std::bit_cast<uint32_t>(edge / kGain);
            for (uint32_t d = 0; d < 1u << 14; ++d) {
                check(sign * std::bit_cast<float>(centre + d), 0.0f, 0.0f);
                check(sign * std::bit_cast<float>(centre - d), 0.0f, 0.0f);
            }
        }
    }
    const float special[] = {NAN, -NAN, INFINITY, -INFINITY, 0.0f, -0.0f, 1e-45f, 3e38f, -3e38f};
    std::mt19937 random(1);
    std::uniform_real_distribution<float> level(-0.4f, 0.4f);
    std::uniform_real_distribution<float> fraction(0.0f, 1.0f);
    for (float a : special) {
        for (float b : special) check(a, b, fraction(random));
        check(a, level(random), fraction(random));
        check(level(random), a, fraction(random));
        check(a, level(random), 0.0f);
        check(level(random), a, 0.0f);
    }
    for (int n = 0; n < 1 << 20; ++n) check(level(random), level(random), fraction(random));
    EXPECT_EQ(wrong, 0u);
}

// The vector means take channelMean's bits for each channel count, with
// its special cases for two channels and powers of two.
TEST(VectorShaping, ChannelMeansAreChannelMean) {
    std::mt19937 random(2);
    std::uniform_real_distribution<float> level(-1.0f, 1.0f);
    for (uint32_t channels : {1u, 2u, 3u, 4u, 5u, 6u, 8u}) {
        std::vector<std::vector<float>> data(channels, std::vector<float>(257));
        std::vector<const float*> pointers;
        for (auto& ch : data) {
            for (auto& v : ch) v = level(random);
            pointers.push_back(ch.data());
        }
        data[0][1] = -0.0f;
        data[channels - 1][2] = NAN;
        data[0][3] = INFINITY;
        data[channels - 1][3] = -INFINITY;
        data[0][4] = 3e38f;
        data[channels - 1][4] = 3e38f;
        std::vector<float> means(257);
        vector_shaping::channelMeans(InputBlock{pointers.data(), channels, 257, 48000.0},
                                     means.data());
        for (uint32_t i = 0; i < 257; ++i) {
            ASSERT_EQ(std::bit_cast<uint32_t>(means[i]),
                      std::bit_cast<uint32_t>(channelMean(pointers.data(), channels, i)))
                << channels << " channels, frame " << i;
        }
    }
}

}  // namespace
}  // namespace marrowfen
