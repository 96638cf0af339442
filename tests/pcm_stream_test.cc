/*
 * Checks the mode that writes 16-bit samples to an output stream and makes no file. Tests feed
 * float blocks through the harness; the recorder resamples them to 16 kHz, applies the gain and
 * holds loud levels down, and the tests read back bytes, log lines and frame totals. The mode is
 * set before the warm-up, and the warm-up comes before the start.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "test_support.h"

namespace marrowfen {
namespace {

using testing::Harness;

class PcmStream : public ::testing::Test {
  protected:
    // Clearing the log last leaves only the lines the fed blocks cause, so tests can compare the
    // whole log.
    void SetUp() override {
        h.recorder().setStreamPCMMode(true);
        ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
        h.recorder().startRecording();
        h.log().clear();
    }
    Harness h;
};

struct ByteCase {
    float mean;
    int16_t value;
    uint8_t low, high;
};

void PrintTo(const ByteCase& c, std::ostream* os) {
    *os << c.mean;
}

class PcmBytes : public ::testing::TestWithParam<ByteCase> {};

TEST_P(PcmBytes, EveryFrameCarriesTheShapedMean) {
    Harness h;
    h.recorder().setStreamPCMMode(true);
    ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
    h.recorder().startRecording();
    h.feedLevel(48000.0, 2, 1024, GetParam().mean);
    const auto bytes = h.out().bytes();
    // One 1024-frame block at 48 kHz gives 341 output frames of two bytes each, a single channel
    // although two went in.
    ASSERT_EQ(bytes.size(), 682u);
    for (size_t i = 0; i < bytes.size(); i += 2) {
        ASSERT_EQ(bytes[i], GetParam().low) << i;
        ASSERT_EQ(bytes[i + 1], GetParam().high) << i;
    }
    EXPECT_EQ(static_cast<int16_t>(bytes[0] | (bytes[1] << 8)), GetParam().value);
}

// With the gain of 5, 0.1 becomes 0.5, and 0.5 * 32767 is cut to 16383, low byte first. Louder
// input is bent: 0.2 would reach full scale but gives 30145, and 0.3, -1.0 and NaN all end at a
// magnitude of 31128.
INSTANTIATE_TEST_SUITE_P(
    Table, PcmBytes,
    ::testing::Values(ByteCase{0.0f, 0, 0x00, 0x00}, ByteCase{0.05f, 8191, 0xFF, 0x1F},
                      ByteCase{0.1f, 16383, 0xFF, 0x3F}, ByteCase{-0.1f, -16383, 0x01, 0xC0},
                      ByteCase{0.2f, 30145, 0xC1, 0x75}, ByteCase{0.3f, 31128, 0x98, 0x79},
                      ByteCase{-1.0f, -31128, 0x68, 0x86}, ByteCase{0.000001f, 0, 0x00, 0x00},
                      ByteCase{NAN, 31128, 0x98, 0x79}));

TEST_F(PcmStream, FirstChunkIsReportedOnceAndFlushed) {
    const int flushesBefore = h.log().flushes();
    h.feedLevel(48000.0, 2, 1024, 0.1f);
    h.feedLevel(48000.0, 2, 1024, 0.1f);
    EXPECT_EQ(h.log().lines(),
              (std::vector<std::string>{
                  "Stream: first PCM chunk 341 frames (from 1024 @ 48000.0Hz -> 16kHz)\n"}));
    EXPECT_EQ(h.log().flushes(), flushesBefore + 1);
    EXPECT_TRUE(h.log().unflushed().empty());
    EXPECT_EQ(h.out().writes(), 2u);                     // one write per block
    // Output frame 341 sits at input position 1023, the block's last frame, and waits for the one
    // after it, so the second block yields the extra frame.
    EXPECT_EQ(h.recorder().totalFrames(), 683);          // 341, then 342
    EXPECT_FALSE(std::filesystem::exists(h.outPath()));  // no file in this mode
}

TEST_F(PcmStream, BlockWithoutAFrameWritesNothing) {
    h.feedLevel(48000.0, 2, 1, 0.1f);  // its one frame waits for the next
    EXPECT_EQ(h.out().writes(), 0u);
    EXPECT_TRUE(h.log().lines().empty());
    EXPECT_EQ(h.recorder().totalFrames(), 0);
    h.feedLevel(48000.0, 2, 1024, 0.1f);
    EXPECT_EQ(h.log().lines().size(), 1u);  // the first-chunk line waited for this one
}

TEST_F(PcmStream, At44kInterpolates) {
    std::vector<std::vector<float>> ramp(1, std::vector<float>(1024));
    for (size_t i = 0; i < 1024; ++i) ramp[0][i] = static_cast<float>(i) * 0.0001f;
    h.feedChannels(44100.0, ramp);
    const auto bytes = h.out().bytes();
    ASSERT_EQ(bytes.size(), 2u * 372);
    EXPECT_EQ(h.log().lines(),
              (std::vector<std::string>{
                  "Stream: first PCM chunk 372 frames (from 1024 @ 44100.0Hz -> 16kHz)\n"}));
    // Frame 1 sits at input position 2.75625: between frames 2 and 3.
    const int16_t frame1 = static_cast<int16_t>(bytes[2] | (bytes[3] << 8));
    // p is 2.75625, so frame 3 weighs 0.75625. The ramp there is about 0.000276; times 5 and 32767
    // that is about 45.2, cut to 45, too quiet for the level limit to matter.
    const double p = 1.0 / (16000.0 / 44100.0);
    const float f = static_cast<float>(p - 2.0);
    const float v = ((1.0f - f) * ramp[0][2] + ramp[0][3] * f) * 5.0f;
    EXPECT_EQ(frame1, static_cast<int16_t>(v * 32767.0f));
}

}  // namespace
}  // namespace marrowfen
