#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "test_support.h"

namespace marrowfen {
namespace {

using testing::Harness;

std::vector<uint8_t> floatBytes(size_t count, float level) {
    std::vector<uint8_t> bytes(count * sizeof(float));
    for (size_t i = 0; i < count; ++i) std::memcpy(&bytes[i * 4], &level, 4);
    return bytes;
}

OwnedSampleBuffer stereo(uint32_t frames, float level) {
    return OwnedSampleBuffer::fromChannels(48000.0, testing::constantChannels(2, frames, level));
}

struct DropCase {
    const char* name;
    std::function<OwnedSampleBuffer()> make;
    StreamOutputType type = StreamOutputType::audio;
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
    h.log().clear();
    const OwnedSampleBuffer buffer = GetParam().make();
    h.feed(buffer, GetParam().type);
    EXPECT_TRUE(h.log().lines().empty());
    EXPECT_EQ(h.recorder().totalFrames(), 0);
    EXPECT_FALSE(h.recorder().hasAudioFile());
    EXPECT_FALSE(std::filesystem::exists(h.outPath()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Intake,
    ::testing::Values(
        DropCase{"ScreenOutput", [] { return stereo(1024, 0.1f); }, StreamOutputType::screen},
        DropCase{"NotReady",
                 [] {
                     auto b = stereo(1024, 0.1f);
                     b.setDataReady(false);
                     return b;
                 }},
        DropCase{"NotRecording", [] { return stereo(1024, 0.1f); }, StreamOutputType::audio, false},
        DropCase{"NoFormatDescription",
                 [] {
                     auto b = stereo(1024, 0.1f);
                     b.setHasFormatDescription(false);
                     return b;
                 }},
        DropCase{"NoStreamDescription",
                 [] {
                     auto b = stereo(1024, 0.1f);
                     b.setHasStreamDescription(false);
                     return b;
                 }},
        DropCase{"ZeroSamples", [] { return stereo(0, 0.1f); }},
        DropCase{"NegativeSamples",
                 [] {
                     auto b = stereo(16, 0.1f);
                     b.setNumSamples(-1);
                     return b;
                 }},
        DropCase{"TooManySamplesForA32BitCount",
                 [] {
                     auto b = stereo(16, 0.1f);
                     b.setNumSamples(int64_t{1} << 32);
                     return b;
                 }},
        DropCase{"Int16Samples",
                 [] {
                     return OwnedSampleBuffer(
                         StreamBasicDescription::int16NonInterleaved(48000, 2), 1024,
                         {std::vector<uint8_t>(2048, 0x10), std::vector<uint8_t>(2048, 0x10)});
                 }},
        DropCase{"InterleavedFloat",
                 [] {
                     auto d = StreamBasicDescription::float32NonInterleaved(48000, 2);
                     d.formatFlags &= ~kAudioFormatFlagIsNonInterleaved;
                     d.bytesPerFrame = 8;
                     return OwnedSampleBuffer(d, 1024, {floatBytes(2048, 0.1f)});
                 }},
        DropCase{"NoChannels",
                 [] {
                     return OwnedSampleBuffer(
                         StreamBasicDescription::float32NonInterleaved(48000, 0), 1024, {});
                 }},
        DropCase{"ZeroRate",
                 [] {
                     return OwnedSampleBuffer::fromChannels(
                         0.0, testing::constantChannels(2, 1024, 0.1f));
                 }},
        DropCase{"EmptyBufferList",
                 [] {
                     return OwnedSampleBuffer(
                         StreamBasicDescription::float32NonInterleaved(48000, 2), 1024, {});
                 }}),
    [](const auto& p) { return p.param.name; });

// Buffer lists that do not match the block's own layout are copied as far as
// they overlap; the rest of the block stays silent.
struct CopyCase {
    const char* name;
    std::vector<std::vector<uint8_t>> buffers;  // for a stereo 1024-frame block
    std::vector<float> expectedFirstLast;       // output frames 0 and the last
};

void PrintTo(const CopyCase& c, std::ostream* os) {
    *os << c.name;
}

class IntakeCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(IntakeCopy, CopiesTheOverlap) {
    Harness h;
    ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
    h.recorder().startRecording();
    auto buffers = GetParam().buffers;
    const OwnedSampleBuffer buffer(StreamBasicDescription::float32NonInterleaved(44100, 2), 1024,
                                   buffers);
    h.feed(buffer);
    ASSERT_EQ(h.recorder().totalFrames(), 1023);  // the last waits for the next block
    h.recorder().stopRecording();                 // the header is complete once the file is closed
    const auto wav = testing::readWav(h.outPath());
    ASSERT_TRUE(wav);
    ASSERT_EQ(wav->samples.size(), 1023u);
    // Read back from the 16-bit file: within one step of 16-bit PCM.
    EXPECT_NEAR(wav->samples.front(), GetParam().expectedFirstLast[0], 1.0 / 32768);
    EXPECT_NEAR(wav->samples.back(), GetParam().expectedFirstLast[1], 1.0 / 32768);
}

INSTANTIATE_TEST_SUITE_P(
    Table, IntakeCopy,
    ::testing::Values(
        // Levels 0.04 on both channels shape to 0.2.
        CopyCase{"Matching", {floatBytes(1024, 0.04f), floatBytes(1024, 0.04f)}, {0.2f, 0.2f}},
        CopyCase{"OneSourceBuffer", {floatBytes(1024, 0.08f)}, {0.2f, 0.2f}},
        CopyCase{"ThreeSourceBuffers",
                 {floatBytes(1024, 0.04f), floatBytes(1024, 0.04f), floatBytes(1024, 0.9f)},
                 {0.2f, 0.2f}},
        CopyCase{
            "SourceLargerIsCut", {floatBytes(4096, 0.04f), floatBytes(4096, 0.04f)}, {0.2f, 0.2f}},
        CopyCase{"SourceSmallerFillsItsOwnSize",
                 {floatBytes(512, 0.04f), floatBytes(512, 0.04f)},
                 {0.2f, 0.0f}},
        CopyCase{"NullSourceSkipped", {{}, floatBytes(1024, 0.08f)}, {0.2f, 0.2f}}),
    [](const auto& p) { return p.param.name; });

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
