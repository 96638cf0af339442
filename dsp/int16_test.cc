#include "dsp/int16.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "dsp/shaping.h"

namespace marrowfen {
namespace {

TEST(ToInt16LittleEndian, LowByteFirstForEverySample) {
    const std::vector<float> in = {0.0f,  1.0f,  -1.0f, 0.5f,     -0.5f,     0.95f, -0.95f,
                                   1.5f,  -1.5f, NAN,   INFINITY, -INFINITY, -0.0f, 1.0f / 32767.0f,
                                   -1e-9f};
    const std::vector<uint8_t> want = {0x00, 0x00, 0xff, 0x7f, 0x01, 0x80, 0xff, 0x3f, 0x01, 0xc0,
                                       0x98, 0x79, 0x68, 0x86, 0xff, 0x7f, 0x00, 0x80, 0x00, 0x00,
                                       0xff, 0x7f, 0x00, 0x80, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    std::vector<uint8_t> out(2 * in.size() + 1, 0xaa);
    toInt16LittleEndian(in.data(), in.size(), out.data());
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end() - 1), want);
    EXPECT_EQ(out.back(), 0xaa) << "wrote past 2n bytes";
}

// Runs of every length around the vector and chunk widths, with the values
// that need care (NaN, infinities, the bounds, negative zero) at every place.
TEST(ToInt16LittleEndian, LongRunsMatchFloatToInt16) {
    std::mt19937 random(3);
    std::uniform_real_distribution<float> level(-1.2f, 1.2f);
    const std::vector<float> awkward = {NAN,
                                        -NAN,
                                        INFINITY,
                                        -INFINITY,
                                        -0.0f,
                                        1.0f,
                                        -1.0f,
                                        32768.0f / 32767.0f,
                                        -32768.0f / 32767.0f,
                                        1e30f};
    std::vector<size_t> lengths{511, 512, 513, 4099};
    for (size_t n = 0; n <= 20; ++n) lengths.push_back(n);
    for (size_t n : lengths) {
        std::vector<float> in(n);
        for (auto& v : in) v = level(random);
        for (size_t i = 0; i < n; ++i) {
            if (random() % 3 == 0) in[i] = awkward[random() % awkward.size()];
        }
        std::vector<uint8_t> out(2 * n);
        toInt16LittleEndian(in.data(), n, out.data());
        for (size_t i = 0; i < n; ++i) {
            const auto got = static_cast<int16_t>(out[2 * i] | (out[2 * i + 1] << 8));
            ASSERT_EQ(got, floatToInt16(in[i])) << n << " samples, at " << i;
        }
    }
}

// The stream used to convert with a bare cast. Shaped samples lie within
// ±kClamp and are never NaN, where the cast and floatToInt16 must agree, so
// moving the stream to floatToInt16 changes no byte. Checked on every float
// once; here on a spread of them and on all those near zero and the clamp.
TEST(StreamConversion, CastAndFloatToInt16AgreeOnShapedValues) {
    const uint32_t top = std::bit_cast<uint32_t>(kClamp);
    const auto disagree = [](uint32_t bits) {
        const float v = std::bit_cast<float>(bits);
        return static_cast<int16_t>(v * 32767.0f) != floatToInt16(v) ||
               static_cast<int16_t>(-v * 32767.0f) != floatToInt16(-v);
    };
    size_t wrong = 0;
    for (uint32_t bits = 0; bits <= top; bits += 61) wrong += disagree(bits);
    for (uint32_t bits = 0; bits < 1u << 16; ++bits) wrong += disagree(bits) + disagree(top - bits);
    EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace marrowfen
