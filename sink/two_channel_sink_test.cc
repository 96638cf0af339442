/*
 * Feeds interleaved two-channel ramps to the WAV file sink and the PCM stream sink and checks the
 * samples, frame counts and transcript lines that come out. The expected 16-bit values are made
 * with floatToInt16, sample by sample, so the tests check order and completeness, not the
 * conversion itself.
 */
#include <gtest/gtest.h>

#include <sndfile.h>

#include <string>
#include <vector>

#include "dsp/int16.h"
#include "sink/pcm_stream_sink.h"
#include "sink/wav_file_sink.h"
#include "test_support.h"

// The sinks with the microphone on a channel of its own: frames are pairs,
// and every count, line and drop is in frames, not samples.

namespace marrowfen {
namespace {

using testing::CapturedBytes;
using testing::CapturedLines;

// Output and microphone apart: the output rises, the microphone falls.
std::vector<float> interleavedPairs(size_t frames) {
    std::vector<float> samples;
    for (size_t i = 0; i < frames; ++i) {
        samples.push_back(0.001f * static_cast<float>(i));
        samples.push_back(-0.002f * static_cast<float>(i));
    }
    return samples;
}

std::vector<int16_t> asInt16(const std::vector<float>& samples) {
    std::vector<int16_t> out;
    for (float sample : samples) out.push_back(floatToInt16(sample));
    return out;
}

// The sinks take only the frame length and rate from the source block, for the first-block line,
// so it needs no real channel data.
const float* const kNoChannels[] = {nullptr};
const InputBlock kSource{kNoChannels, 2, 1024, 48000.0};

TEST(TwoChannelSink, FileHoldsBothChannelsAndCountsFrames) {
    testing::TempDir dir;
    CapturedLines lines;
    Transcript transcript(lines);
    WavFileSink sink(dir.path("meeting.wav"), transcript, 2);
    const std::vector<float> first = interleavedPairs(300);
    // From frame 501 on the falling channel is below -1.0, so values outside the nominal range
    // pass through the rewrite too.
    const std::vector<float> second = interleavedPairs(641);
    sink.write(first, kSource);
    sink.write(second, kSource);
    // 941 frames are far below kMaxHeldFrames, so the sink has only held them until now; without
    // this call the total would still be 0.
    sink.endOfBatch();
    EXPECT_EQ(sink.totalFrames(), 941);
    // Before the rewrite: float, both channels, the header current.
    auto wav = testing::readWav(dir.path("meeting.wav"));
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_EQ(wav->channels, 2);
    EXPECT_EQ(wav->samples.size(), 941u * 2);

    sink.finish();
    EXPECT_FALSE(sink.failed());
    wav = testing::readWav(dir.path("meeting.wav"));
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(wav->channels, 2);
    EXPECT_EQ(wav->sampleRate, 44100);
    std::vector<float> all = first;
    all.insert(all.end(), second.begin(), second.end());
    EXPECT_EQ(wav->shorts, asInt16(all));
    const auto said = lines.lines();
    // Both blocks reached the disk in one write of 941 frames, yet the line tells of the first
    // block's 300.
    EXPECT_NE(std::find(said.begin(), said.end(),
                        "First buffer written: 300 frames (from 1024 @ 48000.0Hz)\n"),
              said.end());
    EXPECT_NE(std::find(said.begin(), said.end(), "Converted to Int16: 941 frames\n"), said.end());
}

// A reader that lagged lost whole frames: the total counts what went out.
class DroppingBytes final : public ByteSink {
  public:
    void writeAll(const uint8_t* data, size_t size) override {
        bytes.insert(bytes.end(), data, data + size);
    }
    uint64_t settle(std::chrono::milliseconds) override {
        return 40;
    }  // ten frames of two channels
    std::vector<uint8_t> bytes;
};

TEST(TwoChannelSink, StreamInterleavesAndCountsFrames) {
    CapturedLines lines;
    Transcript transcript(lines);
    DroppingBytes out;
    PcmStreamSink sink(out, transcript, 2);
    const std::vector<float> samples = interleavedPairs(341);
    sink.write(samples, kSource);
    EXPECT_EQ(sink.totalFrames(), 341);
    const std::vector<int16_t> shorts = asInt16(samples);
    ASSERT_EQ(out.bytes.size(), shorts.size() * 2);
    for (size_t i = 0; i < shorts.size(); ++i) {
        // Low byte first; the cast brings the sign back: bytes FE FF make 0xFFFE, which is -2.
        const auto sample = static_cast<int16_t>(out.bytes[2 * i] | (out.bytes[2 * i + 1] << 8));
        ASSERT_EQ(sample, shorts[i]) << i;
    }
    EXPECT_EQ(lines.lines().at(0),
              "Stream: first PCM chunk 341 frames (from 1024 @ 48000.0Hz -> 16kHz)\n");
    sink.finish();
    // 341 frames less the 40 / (2 * 2) = 10 that settle reports.
    EXPECT_EQ(sink.totalFrames(), 331);
}

}  // namespace
}  // namespace marrowfen
