/*
 * Checks the exact text of the rates and seconds that the transcript's lines carry.
 */
#include <gtest/gtest.h>

#include "transcript/number_format.h"

namespace marrowfen {
namespace {

TEST(FormatRate, ShortestWithFraction) {
    EXPECT_EQ(formatRate(48000.0), "48000.0");
    EXPECT_EQ(formatRate(44100.0), "44100.0");
    EXPECT_EQ(formatRate(16000.0), "16000.0");
    EXPECT_EQ(formatRate(22050.5), "22050.5");
    // 0.1 has no exact double, yet its shortest text that reads back is 0.1.
    EXPECT_EQ(formatRate(0.1), "0.1");
}

TEST(FormatSeconds, ThreeDecimals) {
    EXPECT_EQ(formatSeconds(0.0), "0.000");
    EXPECT_EQ(formatSeconds(0.0424), "0.042");
    EXPECT_EQ(formatSeconds(2.0), "2.000");
}

}  // namespace
}  // namespace marrowfen
