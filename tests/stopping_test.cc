#include <gtest/gtest.h>

#include <sndfile.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "dsp/resampler.h"
#include "test_support.h"

namespace marrowfen {
namespace {

using testing::Harness;
using Script = ScriptedCaptureService::Script;
using Answer = ScriptedCaptureService::Answer;

Script stopAnswering(Answer answer) {
    Script s;
    s.stopAnswer = answer;
    return s;
}

void recordBlocks(Harness& h, int blocks) {
    ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
    h.recorder().startRecording();
    for (int i = 0; i < blocks; ++i) h.feedLevel(48000.0, 2, 1024, 0.1f);
    h.log().clear();
}

void stopAsync(Harness& h) {
    std::atomic<bool> done{false};
    h.recorder().stop([&] {
        done = true;
        h.mainQueue().wake();
    });
    h.mainQueue().runUntil([&] { return done.load(); });
}

struct StopCase {
    const char* name;
    bool synchronous;
    Answer stopAnswer;
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class StopLines : public ::testing::TestWithParam<StopCase> {};

// Whatever the service answers, or if it never does, the lines are the same.
TEST_P(StopLines, InOrderAndFinalised) {
    Harness h(stopAnswering(GetParam().stopAnswer));
    recordBlocks(h, 2);
    if (GetParam().synchronous) {
        h.recorder().stopRecording();
    } else {
        stopAsync(h);
    }
    std::vector<std::string> expected;
    if (GetParam().synchronous) {
        expected = {"Stopping recording...\n", "SCStream stopped and released\n"};
    } else {
        expected = {"Stopping...\n"};
    }
    expected.push_back("Converted to Int16: 1881 frames\n");
    expected.push_back("Recording stopped. Total frames: 1881\n");
    EXPECT_EQ(h.log().lines(), expected);
    EXPECT_FALSE(h.recorder().isRecording());
    EXPECT_FALSE(h.recorder().hasStream());
    EXPECT_FALSE(h.recorder().hasAudioFile());
    EXPECT_FALSE(h.recorder().hasPendingTimeout());
    EXPECT_EQ(h.capture().calls().stops, 1);
    const auto wav = testing::readWav(h.outPath());
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(wav->shorts.size(), 1881u);
    EXPECT_EQ(wav->shorts.front(), 16383);
}

INSTANTIATE_TEST_SUITE_P(Table, StopLines,
                         ::testing::Values(StopCase{"StopRecording", true, Answer::success},
                                           StopCase{"StopRecordingFails", true, Answer::error},
                                           StopCase{"StopRecordingNeverAnswered", true,
                                                    Answer::never},
                                           StopCase{"Stop", false, Answer::success},
                                           StopCase{"StopFails", false, Answer::error},
                                           StopCase{"StopNeverAnswered", false, Answer::never}),
                         [](const auto& p) { return p.param.name; });

TEST(Stopping, NeverAnsweredStopReturnsAfterTheBoundedWait) {
    Harness h(stopAnswering(Answer::never));
    h.setStopWait(std::chrono::seconds(2));
    recordBlocks(h, 1);
    const auto begin = std::chrono::steady_clock::now();
    h.recorder().stopRecording();
    const auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_LT(waited, std::chrono::seconds(30));
    EXPECT_EQ(h.log().lines().back(), "Recording stopped. Total frames: 940\n");
}

// The capture holds back the audio of its next batch. A start asks for it
// once the gate is open, so the recording begins at once; a stop asks for it
// before it closes the gate, so the recording keeps its last moments, the
// short block being filled included. Only a recording asks.
TEST(Stopping, AudioHeldForTheBatchIsRecorded) {
    auto held = [](uint32_t frames) {
        return AudioBlock::fromChannels(48000.0, testing::constantChannels(2, frames, 0.1f));
    };
    for (const bool recording : {true, false}) {
        Script s;
        s.heldBack = {held(1024), held(1024), held(300)};
        Harness h(s);
        ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
        if (recording) {
            h.recorder().startRecording();
            h.feedLevel(48000.0, 2, 1024, 0.1f);
        }
        h.recorder().stopRecording();
        // At the start and at the stop, around the one block fed.
        const int64_t expected =
            recording ? Resampler::completeFrames(44100.0 / 48000.0, 5 * 1024 + 2 * 300) : 0;
        EXPECT_EQ(h.log().lines().back(),
                  "Recording stopped. Total frames: " + std::to_string(expected) + "\n")
            << "recording " << recording;
        EXPECT_EQ(h.capture().calls().flushes, recording ? 2 : 0);
        if (recording) {
            const auto wav = testing::readWav(h.outPath());
            ASSERT_TRUE(wav);
            EXPECT_EQ(static_cast<int64_t>(wav->shorts.size()), expected);
        }
    }
}

// A flush stuck behind the capture's lock (a batch held up by a stalled disk)
// holds neither the start nor the stop: both go on once the flush wait has
// passed, while the flush is still stuck.
TEST(Stopping, StuckFlushHoldsNeitherStartNorStop) {
    std::promise<void> unstick;
    std::shared_future<void> stuck = unstick.get_future().share();
    auto inside = std::make_shared<std::atomic<int>>(0);
    Script s;
    s.onFlush = [stuck, inside] {
        ++*inside;
        stuck.wait_for(std::chrono::seconds(20));
        --*inside;
    };
    Harness h(s);
    ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
    h.recorder().startRecording();
    EXPECT_EQ(inside->load(), 1) << "the start waited for the flush";
    h.feedLevel(48000.0, 2, 1024, 0.1f);
    h.recorder().stopRecording();
    EXPECT_EQ(inside->load(), 2) << "the stop waited for the flush";
    EXPECT_EQ(h.log().lines().back(),
              "Recording stopped. Total frames: " +
                  std::to_string(Resampler::completeFrames(44100.0 / 48000.0, 1024)) + "\n");
    unstick.set_value();
}

// The direct mode's stop, on a pool worker, is not held by a stop request
// stuck on the capture's lock: it finishes once the stop wait has passed.
TEST(Stopping, StuckStopRequestHoldsNotTheDirectStop) {
    std::promise<void> unstick;
    std::shared_future<void> stuck = unstick.get_future().share();
    Script s;
    s.onStopCapture = [stuck] { stuck.wait_for(std::chrono::seconds(20)); };
    Harness h(s);
    ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
    h.recorder().startRecording();
    h.feedLevel(48000.0, 2, 1024, 0.1f);
    std::promise<void> stopped;
    h.recorder().stop([&stopped] { stopped.set_value(); });
    EXPECT_EQ(stopped.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the stop waited for the stuck request";
    unstick.set_value();
}

// The end of a batch brings the float file's header up to every frame
// written, without waiting for the next refresh: a recorder killed in a pause
// of the writes loses nothing that reached the file.
TEST(Stopping, BatchEndCountsEveryFrameInTheHeader) {
    Harness h;
    ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
    h.recorder().startRecording();
    h.feedLevel(48000.0, 2, 1024, 0.1f);
    h.feedLevel(48000.0, 2, 1024, 0.1f);
    ASSERT_TRUE(h.capture().endBatch());
    h.capture().drainDeliveries();
    const auto wav = testing::readWav(h.outPath());
    ASSERT_TRUE(wav);
    EXPECT_EQ(static_cast<int64_t>(wav->samples.size()),
              Resampler::completeFrames(44100.0 / 48000.0, 2 * 1024));
    h.recorder().stopRecording();
}

TEST(Stopping, WithoutStreamSkipsTheCaptureStop) {
    Harness h;
    h.recorder().stopRecording();
    EXPECT_EQ(h.log().lines(), (std::vector<std::string>{"Stopping recording...\n",
                                                         "Recording stopped. Total frames: 0\n"}));
}

TEST(Stopping, WarmWithoutRecordingReleasesTheStreamAndWritesNoFile) {
    Harness h;
    ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
    h.log().clear();
    h.recorder().stopRecording();
    EXPECT_EQ(h.log().lines(), (std::vector<std::string>{"Stopping recording...\n",
                                                         "SCStream stopped and released\n",
                                                         "Recording stopped. Total frames: 0\n"}));
    EXPECT_FALSE(std::filesystem::exists(h.outPath()));
}

// Stream mode writes no file, so there is nothing to finalise, and a file an
// earlier run left at the output path is not touched.
TEST(Stopping, StreamModeLeavesTheOutputPathAlone) {
    Harness h;
    {
        std::ofstream old(h.outPath());
        old << "earlier run";
    }
    h.recorder().setStreamPCMMode(true);
    recordBlocks(h, 2);
    h.recorder().stopRecording();
    EXPECT_EQ(h.log().lines(), (std::vector<std::string>{
                                   "Stopping recording...\n", "SCStream stopped and released\n",
                                   "Recording stopped. Total frames: 683\n"}));
    std::ifstream in(h.outPath());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier run");
}

TEST(Stopping, TimeLimitNeverFiresAfterAStop) {
    Harness h({}, "out.wav", 1);
    recordBlocks(h, 1);
    h.recorder().stopRecording();
    h.log().clear();
    EXPECT_FALSE(h.runMainUntilExit(std::chrono::milliseconds(1500)));
    EXPECT_TRUE(h.log().lines().empty());
}

TEST(Stopping, StreamErrorOnlyLogsAndAStopStillCompletes) {
    Harness h;
    recordBlocks(h, 1);
    h.capture().failStream(Error{"PulseAudio", 7, "Connection terminated"});
    EXPECT_EQ(h.log().lines(),
              (std::vector<std::string>{"Stream stopped with error: Connection terminated\n"}));
    EXPECT_TRUE(h.recorder().isRecording());
    h.log().clear();
    h.recorder().stopRecording();
    EXPECT_EQ(h.log().lines().back(), "Recording stopped. Total frames: 940\n");
}

// Two stops at once (a SIGTERM during a stop begun by the time limit): one
// does the work, the other waits for it and adds nothing.
TEST(Stopping, ConcurrentStopsFinaliseOnce) {
    for (int round = 0; round < 5; ++round) {
        Harness h;
        recordBlocks(h, 3);
        std::atomic<bool> asyncDone{false};
        std::thread other([&] { h.recorder().stopRecording(); });
        h.recorder().stop([&] {
            asyncDone = true;
            h.mainQueue().wake();
        });
        h.recorder().stopRecording();
        other.join();
        h.mainQueue().runUntil([&] { return asyncDone.load(); });
        const auto lines = h.log().lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Converted to Int16: 2822 frames\n"), 1);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Recording stopped. Total frames: 2822\n"),
                  1);
        EXPECT_EQ(lines.size(), lines[0] == "Stopping...\n" ? 3u : 4u);
        EXPECT_EQ(testing::readWav(h.outPath())->shorts.size(), 2822u);
    }
}

// Blocks racing a stop never write after the file was released nor re-create
// it: the finished file holds exactly the frames reported.
TEST(Stopping, BlocksRacingAStopNeverTouchTheFinishedFile) {
    for (int round = 0; round < 5; ++round) {
        Harness h;
        ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
        h.recorder().startRecording();
        const auto block =
            AudioBlock::fromChannels(48000.0, testing::constantChannels(2, 1024, 0.1f));
        std::atomic<bool> feeding{true};
        std::thread feeder([&] {
            while (feeding) {
                h.capture().deliver(block);
                h.capture().endBatch();
            }
        });
        // Stop once blocks are flowing into the file.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (h.recorder().totalFrames() < 3 * 940 && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        h.recorder().stopRecording();
        feeding = false;
        feeder.join();
        h.capture().drainDeliveries();
        const auto lines = h.log().lines();
        const std::string total = lines.back();
        ASSERT_TRUE(total.starts_with("Recording stopped. Total frames: "));
        const long frames = std::stol(total.substr(33));
        const auto wav = testing::readWav(h.outPath());
        ASSERT_TRUE(wav);
        EXPECT_EQ(wav->format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        EXPECT_EQ(static_cast<long>(wav->shorts.size()), frames);
        EXPECT_FALSE(std::filesystem::exists(h.dir().path("temp_int16.wav")));
    }
}

}  // namespace
}  // namespace marrowfen
