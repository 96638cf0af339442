#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "dsp/aligned_sources.h"
#include "dsp/int16.h"
#include "dsp/resampler.h"
#include "dsp/vector_shaping.h"

// The output and the microphone on one timeline, fed as capture feeds them:
// the output in 1024-frame stereo blocks, the microphone in 480-frame mono
// ones, each at its own level.

namespace marrowfen {
namespace {

constexpr float kOutputLevel = 0.05f;
constexpr float kMicrophoneLevel = -0.03f;

struct Feed {
    std::vector<std::vector<float>> data;
    std::vector<const float*> pointers;
    InputBlock block;
    Feed(uint32_t channels, uint32_t frames, float level)
        : data(channels, std::vector<float>(frames, level)) {
        for (auto& channel : data) pointers.push_back(channel.data());
        block = InputBlock{pointers.data(), channels, frames, 48000.0};
    }
};

struct Recorded {
    std::vector<float> frames;  // as given out
    std::vector<float> mono;    // what the mono recording gives for the same output
};

// seconds of both sources; the microphone from micFrom to micUntil (then
// lost, when lostAtEnd), and again from micBackAt with its count carried on,
// as a capture that lost a stretch it never filled.
Recorded run(MicrophoneUse use, double seconds, double micFrom, double micUntil, bool lostAtEnd,
             double micBackAt = INFINITY) {
    AlignedSources sources(ResamplerChoice{.microphone = use}, 44100);
    Resampler mono(44100);
    Feed output(2, 1024, kOutputLevel);
    Feed microphone(1, 480, kMicrophoneLevel);
    Recorded result;
    const auto take = [&result](std::span<const float> frames) {
        result.frames.insert(result.frames.end(), frames.begin(), frames.end());
    };
    double outputAt = 1024 / 48000.0;
    double microphoneAt = micFrom + 480 / 48000.0;
    bool lost = false;
    while (outputAt < seconds) {
        if (microphoneAt >= micUntil && microphoneAt < micBackAt) microphoneAt = micBackAt;
        if (microphoneAt < seconds && microphoneAt <= outputAt) {
            take(sources.addMicrophone(microphone.block, microphoneAt + 0.003));
            microphoneAt += 480 / 48000.0;
            continue;
        }
        if (!lost && lostAtEnd && outputAt > micUntil) {
            take(sources.microphoneLost());
            lost = true;
        }
        take(sources.addOutput(output.block, outputAt + 0.005));
        const auto m = mono.process(output.block);
        result.mono.insert(result.mono.end(), m.begin(), m.end());
        outputAt += 1024 / 48000.0;
    }
    take(sources.drain());
    return result;
}

int16_t bits(float sample) {
    return floatToInt16(sample);
}

TEST(AlignedSources, OwnChannelHoldsEachSourceAtTodaysValue) {
    const Recorded r = run(MicrophoneUse::ownChannel, 3.0, 0.2, 10.0, false);
    ASSERT_EQ(r.frames.size(), r.mono.size() * 2);
    const int16_t microphone = bits(vector_shaping::amplify(kMicrophoneLevel));
    size_t heard = 0;
    size_t between = 0;
    for (size_t k = 0; k < r.mono.size(); ++k) {
        // The output's channel is the mono recording, bit for bit.
        ASSERT_EQ(r.frames[2 * k], r.mono[k]) << k;
        const int16_t mic = bits(r.frames[2 * k + 1]);
        heard += mic == microphone;
        between += mic != microphone && mic != 0;
    }
    // Between the two only where the microphone begins and ends: the one
    // frame whose interpolation reaches past its edge.
    EXPECT_LE(between, 2u);
    // Silent only before the microphone began (0.2 s) and at its edge.
    EXPECT_GT(heard, r.mono.size() - static_cast<size_t>(0.25 * 44100));
}

TEST(AlignedSources, MixedIsTheSumBeforeTheShaping) {
    const Recorded r = run(MicrophoneUse::mixed, 3.0, 0.2, 10.0, false);
    ASSERT_EQ(r.frames.size(), r.mono.size());
    const int16_t sum = bits(vector_shaping::amplify(kOutputLevel + kMicrophoneLevel));
    const int16_t alone = bits(vector_shaping::amplify(kOutputLevel));
    size_t summed = 0;
    size_t between = 0;
    for (size_t k = 0; k < r.frames.size(); ++k) {
        const int16_t v = bits(r.frames[k]);
        summed += v == sum;
        between += v != sum && v != alone;
    }
    EXPECT_LE(between, 2u);
    EXPECT_GT(summed, r.frames.size() - static_cast<size_t>(0.25 * 44100));
}

// A lost microphone holds nothing back: its channel is silence at once, and
// the output's channel goes on as the mono recording.
TEST(AlignedSources, LostMicrophoneIsSilenceAndHoldsNothing) {
    const Recorded r = run(MicrophoneUse::ownChannel, 3.0, 0.2, 1.5, true);
    ASSERT_EQ(r.frames.size(), r.mono.size() * 2);
    for (size_t k = 0; k < r.mono.size(); ++k) ASSERT_EQ(r.frames[2 * k], r.mono[k]) << k;
    for (size_t k = static_cast<size_t>(1.6 * 44100); k < r.mono.size(); ++k) {
        ASSERT_EQ(r.frames[2 * k + 1], 0.0f) << k;
    }
    EXPECT_EQ(bits(r.frames[2 * static_cast<size_t>(1.0 * 44100) + 1]),
              bits(vector_shaping::amplify(kMicrophoneLevel)));
}

// A microphone that stops for longer than the hold and comes back with its
// count short by the stretch (a capture that reopened its input and never
// filled the gap) is placed again by its arrivals: its channel is heard
// again at once, not silent for the rest of the recording.
TEST(AlignedSources, MicrophoneBackFromALongSilenceIsPlacedAgain) {
    const Recorded r = run(MicrophoneUse::ownChannel, 5.0, 0.2, 1.5, false, 2.5);
    ASSERT_EQ(r.frames.size(), r.mono.size() * 2);
    for (size_t k = 0; k < r.mono.size(); ++k) ASSERT_EQ(r.frames[2 * k], r.mono[k]) << k;
    const int16_t microphone = bits(vector_shaping::amplify(kMicrophoneLevel));
    size_t heard = 0;
    const auto from = static_cast<size_t>(2.5 * 44100);
    for (size_t k = from; k < r.mono.size(); ++k) heard += bits(r.frames[2 * k + 1]) == microphone;
    // All but its first moments, which place it.
    EXPECT_GT(heard, r.mono.size() - from - static_cast<size_t>(0.3 * 44100));
}

// No microphone block ever: the output waits at most the hold, then goes
// out with a silent channel beside it.
TEST(AlignedSources, AbsentMicrophoneHoldsTheOutputBriefly) {
    AlignedSources sources(ResamplerChoice{.microphone = MicrophoneUse::ownChannel}, 44100);
    Feed output(2, 1024, kOutputLevel);
    size_t given = 0;
    double at = 0;
    for (int i = 0; i < 200; ++i) {
        at += 1024 / 48000.0;
        given += sources.addOutput(output.block, at).size() / 2;
        const auto produced = static_cast<size_t>(at * 44100);
        ASSERT_LE(produced - given, static_cast<size_t>(AlignedSources::kHoldSeconds * 44100) + 941)
            << i;
    }
}

// One click into both sources at one instant, the microphone's clock 1000 ppm
// fast and its capture begun later: the clicks land within 5 ms of each other
// on the two channels.
TEST(AlignedSources, OneClickLandsAtOneInstantOnBothChannels) {
    constexpr double kClickAt = 2.5;  // seconds
    AlignedSources sources(ResamplerChoice{.microphone = MicrophoneUse::ownChannel}, 44100);
    const double outputRate = 48000;
    const double microphoneRate = 48000 * 1.001;  // true frames per second
    const double microphoneBegan = 0.3;
    std::vector<float> frames;
    const auto take = [&frames](std::span<const float> given) {
        frames.insert(frames.end(), given.begin(), given.end());
    };
    // A block of silence, holding the click if its instant falls within.
    const auto block = [](std::vector<float>& data, int64_t first, double clickFrame) {
        std::fill(data.begin(), data.end(), 0.0f);
        const auto at = static_cast<int64_t>(std::llround(clickFrame)) - first;
        if (at >= 0 && at < static_cast<int64_t>(data.size())) data[static_cast<size_t>(at)] = 0.1f;
    };
    std::vector<float> out(1024), mic(480);
    const float* outChannels[] = {out.data()};
    const float* micChannels[] = {mic.data()};
    int64_t outDone = 0, micDone = 0;
    for (;;) {
        const double outArrives = static_cast<double>(outDone + 1024) / outputRate + 0.005;
        const double micArrives =
            microphoneBegan + static_cast<double>(micDone + 480) / microphoneRate + 0.005;
        if (std::min(outArrives, micArrives) > 4.0) break;
        if (micArrives <= outArrives) {
            block(mic, micDone, (kClickAt - microphoneBegan) * microphoneRate);
            take(sources.addMicrophone(InputBlock{micChannels, 1, 480, 48000}, micArrives));
            micDone += 480;
        } else {
            block(out, outDone, kClickAt * outputRate);
            take(sources.addOutput(InputBlock{outChannels, 1, 1024, 48000}, outArrives));
            outDone += 1024;
        }
    }
    take(sources.drain());
    const auto loudest = [&frames](size_t channel) {
        size_t best = 0;
        for (size_t k = 0; k < frames.size() / 2; ++k) {
            if (std::abs(frames[2 * k + channel]) > std::abs(frames[2 * best + channel])) best = k;
        }
        return static_cast<double>(best);
    };
    const double outputClick = loudest(0);
    const double microphoneClick = loudest(1);
    EXPECT_NEAR(outputClick, kClickAt * 44100, 2);
    EXPECT_NEAR(microphoneClick, outputClick, 0.005 * 44100);
    std::printf("  clicks %.1f ms apart\n", (microphoneClick - outputClick) / 44.1);
}

}  // namespace
}  // namespace marrowfen

namespace marrowfen {
namespace {

// The microphone hearing the output 40 ms late and 6 dB down, both at 48 kHz
// on one clock: with echo cancelling the output's channel is still the mono
// recording, no frame is added or lost, and the echo is gone from the
// microphone's share, on its own channel or in the sum.
TEST(AlignedSources, EchoCancellingTakesOnlyTheEcho) {
    constexpr double kSeconds = 6;
    const auto record = [&](MicrophoneUse use, bool cancel) {
        AlignedSources sources(ResamplerChoice{.microphone = use, .echoCancel = cancel}, 44100);
        Resampler mono(44100);
        std::mt19937 random(3);
        std::normal_distribution<float> noise(0.0f, 0.03f);
        std::vector<float> played;
        Recorded result;
        const auto take = [&result](std::span<const float> frames) {
            result.frames.insert(result.frames.end(), frames.begin(), frames.end());
        };
        Feed output(2, 1024, 0);
        Feed microphone(1, 480, 0);
        size_t heard = 0;
        const size_t lag = 1920;
        for (double at = 1024 / 48000.0; at < kSeconds; at += 1024 / 48000.0) {
            for (uint32_t j = 0; j < 1024; ++j) {
                played.push_back(noise(random));
                output.data[0][j] = output.data[1][j] = played.back();
            }
            take(sources.addOutput(output.block, at + 0.001));
            const auto m = mono.process(output.block);
            result.mono.insert(result.mono.end(), m.begin(), m.end());
            while (heard + 480 <= played.size()) {
                for (uint32_t j = 0; j < 480; ++j) {
                    const size_t n = heard + j;
                    microphone.data[0][j] = n >= lag ? 0.5f * played[n - lag] : 0.0f;
                }
                heard += 480;
                take(sources.addMicrophone(microphone.block, double(heard) / 48000.0 + 0.001));
            }
        }
        take(sources.drain());
        EXPECT_EQ(sources.echoReduction().has_value(), cancel);
        return result;
    };
    // The microphone's share over the last 2 s: its channel, or the sum less
    // the output.
    const auto echoLevel = [](const Recorded& r, MicrophoneUse use) {
        const size_t channels = use == MicrophoneUse::ownChannel ? 2 : 1;
        double sum = 0;
        for (size_t k = r.mono.size() - 2 * 44100; k < r.mono.size(); ++k) {
            const double share =
                use == MicrophoneUse::ownChannel ? r.frames[2 * k + 1] : r.frames[k] - r.mono[k];
            sum += share * share;
        }
        EXPECT_EQ(r.frames.size(), r.mono.size() * channels);
        return 10 * std::log10(sum + 1e-30);
    };
    for (const MicrophoneUse use : {MicrophoneUse::ownChannel, MicrophoneUse::mixed}) {
        SCOPED_TRACE(use == MicrophoneUse::ownChannel ? "own channel" : "mixed");
        const Recorded plain = record(use, false);
        const Recorded cancelled = record(use, true);
        if (use == MicrophoneUse::ownChannel) {
            for (size_t k = 0; k < cancelled.mono.size(); ++k) {
                ASSERT_EQ(cancelled.frames[2 * k], cancelled.mono[k]) << k;
            }
        }
        EXPECT_LT(echoLevel(cancelled, use), echoLevel(plain, use) - 20);
    }
}

}  // namespace
}  // namespace marrowfen

namespace marrowfen {
namespace {

// Blocks observed while a warm recorder waits teach both clocks: the first
// output block of the recording comes out at once, beside the microphone
// (its level, not silence, from the first frame). Without them it waits for
// the microphone's placement.
TEST(AlignedSources, ObservedBeforeTheStartPlacesTheMicrophoneAtOnce) {
    for (const bool observed : {false, true}) {
        SCOPED_TRACE(observed ? "observed while waiting" : "nothing before the start");
        AlignedSources sources(ResamplerChoice{.microphone = MicrophoneUse::ownChannel}, 44100);
        Feed output(2, 1024, kOutputLevel);
        Feed microphone(1, 1024, kMicrophoneLevel);
        double at = 0;
        if (observed) {
            for (; at < 2.0; at += 1024 / 48000.0) {
                sources.observeMicrophone(microphone.block, at + 0.002);
                sources.observeOutput(output.block, at + 0.003);
            }
        }
        sources.reset();
        at += 1024 / 48000.0;
        // The microphone's block alone releases nothing: no output waits.
        EXPECT_TRUE(sources.addMicrophone(microphone.block, at + 0.002).empty());
        const auto frames = sources.addOutput(output.block, at + 0.003);
        if (!observed) {
            EXPECT_TRUE(frames.empty());
            continue;
        }
        // All but the last few, which read the microphone's next frames.
        ASSERT_GT(frames.size(), 2 * 850u);
        const int16_t mic = bits(vector_shaping::amplify(kMicrophoneLevel));
        for (size_t k = 0; k < frames.size() / 2; ++k) {
            ASSERT_EQ(bits(frames[2 * k]), bits(vector_shaping::amplify(kOutputLevel))) << k;
            ASSERT_EQ(bits(frames[2 * k + 1]), mic) << k;
        }
    }
}

}  // namespace
}  // namespace marrowfen
