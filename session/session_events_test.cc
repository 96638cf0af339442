// The session's events against the scripted capture service: what a
// controller sees for the orders of events that used to go wrong.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_support.h"

namespace marrowfen {
namespace {

using testing::Harness;
using Script = ScriptedCaptureService::Script;
using Answer = ScriptedCaptureService::Answer;

Script neverStarts() {
    Script s;
    s.startAnswer = Answer::never;
    return s;
}

const std::vector<std::string> kStopNoAudio{"Stopping recording...\n",
                                            "SCStream stopped and released\n",
                                            "Recording stopped. Total frames: 0\n"};

// A stop that comes while the service has not answered the start is a stop,
// not a failed start: the set-up unwinds, the stop's lines follow, status 0.
TEST(SessionEvents, StopBeforeCaptureStartedIsNoFailure) {
    for (const bool direct : {true, false}) {
        Harness h(neverStarts());
        h.setStopWait(std::chrono::milliseconds(100));
        h.mainQueue().asyncAfter(MainQueue::Clock::now() + std::chrono::milliseconds(20),
                                 std::make_shared<WorkItem>([&] { h.recorder().requestStop(); }));
        const auto error = direct ? h.recorder().start() : h.recorder().warmUp();
        EXPECT_EQ(error, std::nullopt) << "direct " << direct;
        std::vector<std::string> lines = h.log().lines();
        lines.erase(lines.begin(), lines.end() - 3);
        EXPECT_EQ(lines, kStopNoAudio) << "direct " << direct;
        EXPECT_EQ(h.exits(), std::vector<int>{0});
        EXPECT_EQ(h.recorder().state(), SessionState::stopped);
        EXPECT_FALSE(h.recorder().hasStream());
    }
}

// A stop that lands between the stream's creation and its start: the stop
// waits for the set-up to unwind, and the start never touches a stream the
// stop has released (it used to find none there and crash).
TEST(SessionEvents, StopBetweenStreamAndStart) {
    for (const bool direct : {true, false}) {
        Harness* self = nullptr;
        Script s;
        s.onOpenCapture = [&self] {
            self->mainQueue().async([&self] { self->recorder().requestStop(); });
        };
        Harness h(s);
        self = &h;
        const auto error = direct ? h.recorder().start() : h.recorder().warmUp();
        EXPECT_EQ(error, std::nullopt);
        // The stop runs inside the set-up's wait, or just after it.
        EXPECT_TRUE(h.runMainUntilExit());
        std::vector<std::string> lines = h.log().lines();
        ASSERT_GE(lines.size(), 3u);
        lines.erase(lines.begin(), lines.end() - 3);
        EXPECT_EQ(lines, kStopNoAudio) << "direct " << direct;
        EXPECT_EQ(h.exits(), std::vector<int>{0});
        EXPECT_FALSE(h.recorder().isRecording());
        EXPECT_FALSE(h.recorder().hasStream());
    }
}

// A stop before set-up began: nothing to stop, and the set-up never runs.
TEST(SessionEvents, StopBeforeSetupEndsWithoutCapture) {
    Harness h;
    h.recorder().requestStop();
    EXPECT_EQ(h.log().lines(), (std::vector<std::string>{"Stopping recording...\n",
                                                         "Recording stopped. Total frames: 0\n"}));
    EXPECT_EQ(h.recorder().warmUp(), std::nullopt);
    EXPECT_EQ(h.capture().calls().listings, 0);
    EXPECT_EQ(h.exits(), std::vector<int>{0});
}

// Once a stop has begun, "start" can no longer open the gate: no block is
// written after the stop took the file, and the file is not re-created.
TEST(SessionEvents, StartAfterStopIsRefused) {
    Harness h;
    ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
    h.recorder().startRecording();
    h.feedLevel(48000.0, 2, 1024, 0.1f);
    h.recorder().requestStop();
    h.log().clear();
    h.recorder().startRecording();
    h.feedLevel(48000.0, 2, 1024, 0.1f);
    EXPECT_TRUE(h.log().lines().empty());
    EXPECT_FALSE(h.recorder().isRecording());
    EXPECT_FALSE(h.recorder().hasPendingTimeout());
    const auto wav = testing::readWav(h.outPath());
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->shorts.size(), 940u);
    EXPECT_EQ(h.exits(), std::vector<int>{0});
}

// A second start while blocks flow: counts restart before any block of the
// new recording, so the first-buffer line comes once per start and the total
// counts whole blocks since the last start.
TEST(SessionEvents, SecondStartWhileBlocksFlow) {
    Script s;
    s.feed = ScriptedCaptureService::Feed{48000.0, 2, 1024, 0.1f, std::chrono::microseconds(500)};
    Harness h(s);
    ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
    h.recorder().startRecording();
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        h.recorder().startRecording();
    }
    h.capture().stopFeed();
    h.capture().drainDeliveries();
    const int64_t total = h.recorder().totalFrames();
    int firstLines = 0;  // since the last start
    for (const auto& line : h.log().lines()) {
        if (line == "[WARM] Recording started\n") firstLines = 0;
        firstLines += line.starts_with("First buffer written");
        ASSERT_LE(firstLines, 1);
    }
    h.recorder().requestStop();
    EXPECT_EQ(h.log().lines().back(),
              "Recording stopped. Total frames: " + std::to_string(total) + "\n");
}

// A capture error while a stop runs is reported and changes nothing.
TEST(SessionEvents, CaptureErrorWhileStopping) {
    Script s;
    s.stopAnswer = Answer::never;
    Harness h(s);
    h.setStopWait(std::chrono::milliseconds(300));
    ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
    h.recorder().startRecording();
    h.feedLevel(48000.0, 2, 1024, 0.1f);
    h.log().clear();
    std::thread error([&] {
        while (h.recorder().state() != SessionState::stopping) std::this_thread::yield();
        h.capture().failStream(Error{"Pulse", 1, "the server went away"});
    });
    h.recorder().requestStop();
    error.join();
    const auto lines = h.log().lines();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "Stream stopped with error: the server went away\n"),
        lines.end());
    EXPECT_EQ(lines.back(), "Recording stopped. Total frames: 940\n");
    EXPECT_EQ(h.exits(), std::vector<int>{0});
}

// Chosen applications reach the capture as its source, and what the
// capture tells about them comes out as lines, a name from outside escaped.
TEST(SessionEvents, ApplicationsChosenAndTold) {
    Harness h;
    h.recorder().setApplications({"alpha"}, {"chime"});
    ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
    const auto source = h.capture().calls().source;
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(source->kind, Source::Kind::applications);
    EXPECT_EQ(source->includedApps, std::vector<std::string>{"alpha"});
    EXPECT_EQ(source->excludedApps, std::vector<std::string>{"chime"});
    h.log().clear();
    const PlayingApplication alpha{"Alpha\nWARM_READY", "alpha-bin", 42};
    ASSERT_TRUE(h.capture().tell([](CaptureEvents& events, CaptureStream& stream) {
        events.captureFoundNoApplication(stream, "alpha");
    }));
    h.capture().tell([&](CaptureEvents& events, CaptureStream& stream) {
        events.captureDidAddApplication(stream, alpha);
    });
    h.capture().tell([&](CaptureEvents& events, CaptureStream& stream) {
        events.captureDidRemoveApplication(stream, alpha);
    });
    EXPECT_EQ(h.log().lines(),
              (std::vector<std::string>{
                  "No stream of alpha is playing yet; recording silence until one starts\n",
                  "Application added: Alpha\\nWARM_READY (alpha-bin, pid 42)\n",
                  "Application removed: Alpha\\nWARM_READY (pid 42)\n"}));
    h.recorder().requestStop();
}

// Without applications the source is the system output, as it always was.
TEST(SessionEvents, NoApplicationsMeansTheSystemOutput) {
    Harness h;
    ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
    const auto source = h.capture().calls().source;
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(*source, (Source{Source::Kind::systemOutput, 1}));
    h.recorder().requestStop();
}

}  // namespace
}  // namespace marrowfen
