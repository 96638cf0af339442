// The microphone beside the output, against the scripted capture service:
// what the session opens, the lines a controller sees as the input comes and
// goes, and which channel each source lands on.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace marrowfen {
namespace {

using testing::Harness;
using Script = ScriptedCaptureService::Script;

constexpr ResamplerChoice kOwnChannel{.gain = 1.0f, .microphone = MicrophoneUse::ownChannel};
constexpr ResamplerChoice kMixed{.gain = 1.0f, .microphone = MicrophoneUse::mixed};

Script withInputs() {
    Script s;
    s.inputs = {Device{7, "usb-headset", "USB Headset"}, Device{8, "built-in", "Built-in Mic"}};
    s.defaultInput = 8;
    return s;
}

// What happens to the input while a warm recording waits, as the lines it
// gives; the session goes on recording whatever the input does.
struct InputCase {
    const char* name;
    std::function<void(ScriptedCaptureService&)> happen;
    std::vector<std::string> lines;
};

TEST(MicrophoneSession, InputEventsAreTheMicrophonesOwnLines) {
    const Error gone{"Pulse", 5, "The sound server ended the capture"};
    const std::vector<InputCase> cases{
        {"default input switched",
         [](ScriptedCaptureService& c) {
             c.tellMicrophone(
                 [](CaptureEvents& e, CaptureStream& s) { e.captureDidMove(s, "USB Headset"); });
         },
         {"Microphone moved to USB Headset\n"}},
        {"input removed, none left",
         [&](ScriptedCaptureService& c) {
             c.tellMicrophone(
                 [&](CaptureEvents& e, CaptureStream& s) { e.captureDidStop(s, gone); });
         },
         {"Microphone lost; its channel is silent until an input returns\n"}},
        {"input removed, then one returns",
         [&](ScriptedCaptureService& c) {
             c.tellMicrophone(
                 [&](CaptureEvents& e, CaptureStream& s) { e.captureDidStop(s, gone); });
             c.tellMicrophone(
                 [](CaptureEvents& e, CaptureStream& s) { e.captureDidMove(s, "Dock Mic\n"); });
         },
         {"Microphone lost; its channel is silent until an input returns\n",
          "Microphone moved to Dock Mic\\n\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(withInputs(), "out.wav", 180, kOwnChannel);
        ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
        h.recorder().startRecording();
        h.log().clear();
        c.happen(h.capture());
        EXPECT_EQ(h.log().lines(), c.lines);
        EXPECT_EQ(h.recorder().state(), SessionState::recording);
        h.recorder().requestStop();
        EXPECT_EQ(h.exits(), std::vector<int>{0});
    }
}

// The default input is recorded (the first when none is the default), told
// at set-up; without inputs the start fails before any recording.
TEST(MicrophoneSession, SetUpChoosesTheDefaultInputOrFails) {
    struct SetUpCase {
        const char* name;
        std::vector<Device> inputs;
        std::optional<uint32_t> defaultInput;
        std::optional<uint32_t> recorded;  // none: the start fails
        const char* line;
    };
    const std::vector<SetUpCase> cases{
        {"the default",
         {Device{7, "a", "USB Headset"}, Device{8, "b", "Built-in"}},
         8,
         8,
         "Microphone: Built-in\n"},
        {"no default: the first",
         {Device{7, "a", "USB Headset"}},
         std::nullopt,
         7,
         "Microphone: USB Headset\n"},
        {"no input", {}, std::nullopt, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        script.inputs = c.inputs;
        script.defaultInput = c.defaultInput;
        Harness h(script, "out.wav", 180, kOwnChannel);
        const auto error = h.recorder().warmUp();
        const auto calls = h.capture().calls();
        if (!c.recorded) {
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->userDescription(), "No microphone found");
            EXPECT_EQ(calls.capturesOpened, 0);
            EXPECT_FALSE(h.recorder().hasAudioFile());
            continue;
        }
        ASSERT_EQ(error, std::nullopt);
        ASSERT_TRUE(calls.microphoneSource.has_value());
        EXPECT_EQ(*calls.microphoneSource, (Source{Source::Kind::microphone, *c.recorded}));
        EXPECT_EQ(calls.source, (Source{Source::Kind::systemOutput, 1}));
        // Both are placed by their times: each capture asks for them exact.
        ASSERT_TRUE(calls.format && calls.microphoneFormat);
        EXPECT_TRUE(calls.format->exactTimes);
        EXPECT_EQ(*calls.microphoneFormat, *calls.format);
        EXPECT_EQ(calls.starts, 2);
        const auto lines = h.log().lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end());
        h.recorder().requestStop();
        EXPECT_EQ(calls.capturesOpened, 2);
        EXPECT_EQ(h.capture().calls().stops, 2);
    }
}

// Both sources fed as a live capture would, a block each every 21.3 ms, for
// a second: the aligned sources need both clocks' history before they give
// out frames. lostAfter: the microphone goes away after that many blocks.
void feedBoth(Harness& h, float output, float microphone, int blocks, int lostAfter = -1) {
    const auto interval = std::chrono::microseconds(21333);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < blocks; ++i) {
        h.capture().deliver(
            AudioBlock::fromChannels(48000, testing::constantChannels(2, 1024, output)));
        if (i == lostAfter) {
            h.capture().tellMicrophone([](CaptureEvents& e, CaptureStream& s) {
                e.captureDidStop(s, Error{"Pulse", 5, "gone"});
            });
        }
        if (lostAfter < 0 || i < lostAfter) {
            h.capture().deliverMicrophone(
                AudioBlock::fromChannels(48000, testing::constantChannels(1, 1024, microphone)));
        }
        next += interval;
        std::this_thread::sleep_until(next);
    }
    h.capture().drainDeliveries();
}

// Counts the samples of one channel (of channels) at value, as 16-bit.
size_t countAt(const testing::WavContents& wav, int channel, int16_t value) {
    size_t n = 0;
    for (size_t i = static_cast<size_t>(channel); i < wav.shorts.size();
         i += static_cast<size_t>(wav.channels)) {
        if (wav.shorts[i] == value) ++n;
    }
    return n;
}

// Levels at unity gain: 0.125 is 4095 and 0.25 is 8191 as 16-bit, their sum 12287.
TEST(MicrophoneSession, EachSourceOnItsChannelOrSummed) {
    for (const bool mixed : {false, true}) {
        SCOPED_TRACE(mixed ? "mixed" : "own channel");
        Harness h(withInputs(), "out.wav", 180, mixed ? kMixed : kOwnChannel);
        ASSERT_EQ(h.recorder().start(), std::nullopt);
        feedBoth(h, 0.125f, 0.25f, 47);
        h.recorder().requestStop();
        const auto wav = testing::readWav(h.outPath());
        ASSERT_TRUE(wav.has_value());
        EXPECT_EQ(wav->channels, mixed ? 1 : 2);
        EXPECT_EQ(wav->sampleRate, 44100);
        const size_t frames = wav->shorts.size() / static_cast<size_t>(wav->channels);
        ASSERT_GT(frames, 40000u);
        if (mixed) {
            // All but the edges, where one source has no frames yet or any more.
            EXPECT_GT(countAt(*wav, 0, 12287), frames * 9 / 10);
            EXPECT_EQ(countAt(*wav, 0, 8191), 0u);
        } else {
            EXPECT_EQ(countAt(*wav, 0, 4095), frames);
            EXPECT_GT(countAt(*wav, 1, 8191), frames * 9 / 10);
        }
    }
}

// A lost input leaves its channel silent at once; the output's goes on whole.
TEST(MicrophoneSession, LostInputIsSilenceBesideTheWholeOutput) {
    Harness h(withInputs(), "out.wav", 180, kOwnChannel);
    ASSERT_EQ(h.recorder().start(), std::nullopt);
    feedBoth(h, 0.125f, 0.25f, 47, 23);
    h.recorder().requestStop();
    const auto wav = testing::readWav(h.outPath());
    ASSERT_TRUE(wav.has_value());
    ASSERT_EQ(wav->channels, 2);
    const size_t frames = wav->shorts.size() / 2;
    EXPECT_EQ(countAt(*wav, 0, 4095), frames);
    // The second half is silence on the microphone's channel, its end too.
    EXPECT_GT(countAt(*wav, 1, 0), frames * 4 / 10);
    EXPECT_EQ(wav->shorts.back(), 0);
    EXPECT_GT(countAt(*wav, 1, 8191), frames * 3 / 10);
}

}  // namespace
}  // namespace marrowfen

namespace marrowfen {
namespace {

// The canceller's figure comes at the stop, just before the total, and only
// with echo cancelling: without it every line is as before.
TEST(MicrophoneSession, EchoReductionToldAtTheStop) {
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "echo cancelled" : "plain");
        ResamplerChoice choice = kOwnChannel;
        choice.echoCancel = cancel;
        Harness h(withInputs(), "out.wav", 180, choice);
        ASSERT_EQ(h.recorder().start(), std::nullopt);
        feedBoth(h, 0.125f, 0.25f, 47);
        h.log().clear();
        h.recorder().requestStop();
        const auto lines = h.log().lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.back().rfind("Recording stopped. Total frames: ", 0), 0u);
        const std::string& before = lines[lines.size() - 2];
        EXPECT_EQ(before.rfind("Echo reduction: ", 0) == 0, cancel) << before;
        const auto wav = testing::readWav(h.outPath());
        ASSERT_TRUE(wav.has_value());
        EXPECT_EQ(countAt(*wav, 0, 4095), wav->shorts.size() / 2);
    }
}

}  // namespace
}  // namespace marrowfen
