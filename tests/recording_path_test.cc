#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>

#include "dsp/resampler.h"
#include "sink/wav_file_sink.h"
#include "test_support.h"

namespace marrowfen {
namespace {

using testing::Harness;

class RecordingPath : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
        h.recorder().startRecording();
        h.log().clear();
    }
    Harness h;
};

TEST_F(RecordingPath, WritesShapedMonoAndCountsFrames) {
    h.feedLevel(48000.0, 2, 1024, 0.1f);
    h.feedLevel(44100.0, 2, 1024, 0.3f);  // rate taken afresh per block
    h.feedLevel(16000.0, 1, 1024, -1.0f);
    EXPECT_EQ(h.recorder().totalFrames(),
              940 + 1023 + 2820);  // the count restarts at each new rate
    // Only the first block is reported.
    EXPECT_EQ(h.log().lines(), (std::vector<std::string>{
                                   "Output file opened: " + h.outPath() + "\n",
                                   "First buffer written: 940 frames (from 1024 @ 48000.0Hz)\n"}));
    // The float file is readable while still open: its header is kept current.
    const auto wav = testing::readWav(h.outPath());
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_EQ(wav->channels, 1);
    EXPECT_EQ(wav->sampleRate, 44100);
    ASSERT_EQ(wav->samples.size(), size_t{940 + 1023 + 2820});
    EXPECT_EQ(wav->samples[0], 0.5f);
    EXPECT_EQ(wav->samples[939], 0.5f);
    EXPECT_EQ(wav->samples[940], 0.95f);
    EXPECT_EQ(wav->samples.back(), -0.95f);
}

// The blocks of a batch reach the disk together at the batch's end: none
// before, all or none of them then, and a failed batch costs only itself.
// Held back too long (no batch end), they go at a second's worth.
TEST_F(RecordingPath, BatchIsWrittenWholeOrNotAtAll) {
    const auto block = AudioBlock::fromChannels(48000.0, testing::constantChannels(2, 1024, 0.1f));
    const auto frames = [](int64_t blocks) {
        return Resampler::completeFrames(44100.0 / 48000.0, blocks * 1024);
    };
    for (int i = 0; i < 3; ++i) h.capture().deliver(block);
    h.capture().drainDeliveries();
    const auto emptySize = std::filesystem::file_size(h.outPath());
    EXPECT_EQ(h.recorder().totalFrames(), 0);

    // Room for half the batch: none of it is kept.
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    limited.rlim_cur = emptySize + static_cast<rlim_t>(frames(3) / 2 * 4);
    ::setrlimit(RLIMIT_FSIZE, &limited);
    h.capture().endBatch();
    h.capture().drainDeliveries();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(h.recorder().totalFrames(), 0);
    EXPECT_EQ(std::filesystem::file_size(h.outPath()), emptySize);
    ASSERT_FALSE(h.log().lines().empty());
    EXPECT_TRUE(h.log().lines().back().starts_with("Write error: ")) << h.log().lines().back();

    for (int i = 0; i < 2; ++i) h.capture().deliver(block);
    h.capture().endBatch();
    h.capture().drainDeliveries();
    EXPECT_EQ(h.recorder().totalFrames(), frames(5) - frames(3));

    const int64_t before = h.recorder().totalFrames();
    int delivered = 0;
    while (h.recorder().totalFrames() == before && delivered < 100) {
        h.capture().deliver(block);
        h.capture().drainDeliveries();
        ++delivered;
    }
    EXPECT_EQ(frames(5 + delivered) - frames(5), h.recorder().totalFrames() - before);
    EXPECT_GE(h.recorder().totalFrames() - before, int64_t{WavFileSink::kMaxHeldFrames});
    EXPECT_LT(h.recorder().totalFrames() - before, int64_t{WavFileSink::kMaxHeldFrames + 941});
}

TEST_F(RecordingPath, BlockTooShortForAFrameStillCountsAsWritten) {
    h.feedLevel(48000.0, 2, 1, 0.1f);
    EXPECT_EQ(h.recorder().totalFrames(), 0);
    EXPECT_EQ(h.log().lines().back(), "First buffer written: 0 frames (from 1 @ 48000.0Hz)\n");
}

// A write that fails is reported, not counted, and the next block is written
// normally; the first-block line waits for the first write that succeeds.
TEST_F(RecordingPath, FailedWriteIsReportedAndNotCounted) {
    h.feedLevel(44100.0, 1, 1, 0.1f);  // creates the file; its one frame waits for the next
    const auto size = std::filesystem::file_size(h.outPath());
    h.log().clear();

    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    limited.rlim_cur = size;
    ::setrlimit(RLIMIT_FSIZE, &limited);
    h.feedLevel(44100.0, 2, 1024, 0.1f);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    auto lines = h.log().lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Write error: ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("\n"));
    EXPECT_EQ(h.recorder().totalFrames(), 0);  // a failed block leaves nothing

    h.feedLevel(44100.0, 2, 16, 0.1f);
    EXPECT_EQ(h.recorder().totalFrames(), 16);
}

TEST(RecordingPathFirstLine, WaitsForTheFirstSuccessfulWrite) {
    Harness h({}, "missing-dir/out.wav");
    ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
    h.recorder().startRecording();
    h.log().clear();
    h.feedLevel(48000.0, 2, 1024, 0.1f);
    h.feedLevel(48000.0, 2, 1024, 0.1f);
    auto lines = h.log().lines();
    ASSERT_EQ(lines.size(), 1u);  // the same failure again is held back
    EXPECT_TRUE(lines[0].starts_with("Failed to create output file: ")) << lines[0];
    std::filesystem::create_directory(h.dir().path("missing-dir"));
    h.feedLevel(48000.0, 2, 1024, 0.1f);
    // The time base ran on through the lost blocks: this one completes 941.
    EXPECT_EQ(h.log().lines().back(), "First buffer written: 941 frames (from 1024 @ 48000.0Hz)\n");
    EXPECT_EQ(h.recorder().totalFrames(), 941);
}

TEST(RecordingPathRestart, SecondStartResetsCountAndFirstLine) {
    Harness h;
    ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
    h.recorder().startRecording();
    h.feedLevel(48000.0, 2, 1024, 0.1f);
    h.recorder().startRecording();
    EXPECT_EQ(h.recorder().totalFrames(), 0);
    h.log().clear();
    h.feedLevel(48000.0, 2, 1024, 0.1f);
    EXPECT_EQ(
        h.log().lines(),
        (std::vector<std::string>{"First buffer written: 940 frames (from 1024 @ 48000.0Hz)\n"}));
    EXPECT_EQ(h.recorder().totalFrames(), 940);
    // The file is not re-created: both blocks are in it.
    h.recorder().stopRecording();
    EXPECT_EQ(testing::readWav(h.outPath())->samples.size(), 1880u);
}

}  // namespace
}  // namespace marrowfen
