#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "dsp/drift_follower.h"

// The follower against simulated devices whose clocks run off the monotonic
// clock by up to ±1000 ppm, for twelve minutes, with blocks that arrive late
// by a random few milliseconds and now and then in a burst after a stall.
// What is measured is what a listener hears: for every timeline frame, the
// instant the microphone's sample was captured against the instant the
// output's was.

namespace marrowfen {
namespace {

struct DriftCase {
    double outputPpm;
    double microphonePpm;
};

void PrintTo(const DriftCase& c, std::ostream* os) {
    *os << "output " << c.outputPpm << " ppm, microphone " << c.microphonePpm << " ppm";
}

// A capture device: blocks of a fixed length at its own clock's rate,
// arriving late by jitter.
struct Device {
    double rate;   // true frames per second of the monotonic clock
    double start;  // when its first frame was captured
    uint32_t blockFrames;
    int64_t delivered = 0;
    double lastArrival = 0;

    double capturedAt(double frame) const { return start + frame / rate; }
    double nextArrival(std::mt19937& random) {
        std::uniform_real_distribution<double> jitter(0.0, 0.010);
        std::bernoulli_distribution stall(0.01);
        const double ready = capturedAt(static_cast<double>(delivered + blockFrames));
        double arrival = ready + 0.002 + jitter(random) + (stall(random) ? 0.040 : 0.0);
        arrival = std::max(arrival, lastArrival);  // blocks come in order
        return arrival;
    }
};

struct Outcome {
    double worstStartMs = 0;  // the first second of the microphone
    double worstMs = 0;
    double worstSlew = 0;  // relative change of the step from one chunk to the next
    double smallestStep = 1e9;
    double largestStep = 0;
    int64_t heldTooLong = 0;  // chunks that found the microphone's frames missing
};

Outcome simulate(const DriftCase& c, double minutes, uint32_t seed) {
    constexpr double kTimeline = 44100;
    constexpr double kNominal = 48000;
    std::mt19937 random(seed);
    Device output{kNominal * (1 + c.outputPpm * 1e-6), 0.0, 1024};
    Device microphone{kNominal * (1 + c.microphonePpm * 1e-6), 0.3, 480};
    DriftFollower follower(
        DriftFollower::Settings{.timelineRate = kTimeline, .microphoneRate = kNominal});

    Outcome outcome;
    int64_t emitted = 0;  // timeline frames given out
    double position = 0;  // where the microphone is read for timeline frame `emitted`
    double step = 0;
    bool positioned = false;
    double microphoneBegan = -1;
    double outputArrival = output.nextArrival(random);
    double microphoneArrival = microphone.nextArrival(random);
    const double end = minutes * 60;
    while (std::min(outputArrival, microphoneArrival) < end) {
        if (microphoneArrival <= outputArrival) {
            microphone.delivered += microphone.blockFrames;
            microphone.lastArrival = microphoneArrival;
            follower.observeMicrophone(microphoneArrival,
                                       static_cast<double>(microphone.delivered));
            microphoneArrival = microphone.nextArrival(random);
            continue;
        }
        output.delivered += output.blockFrames;
        output.lastArrival = outputArrival;
        const double now = outputArrival;
        const double timelineFrames = static_cast<double>(output.delivered) * kTimeline / kNominal;
        follower.observeOutput(now, timelineFrames);
        outputArrival = output.nextArrival(random);
        if (!follower.ready()) {
            // Held back for half a second at most; beyond, silence for the
            // microphone.
            emitted = std::max(emitted, static_cast<int64_t>(timelineFrames - kTimeline / 2));
            continue;
        }
        if (!positioned) {
            position = follower.target(static_cast<double>(emitted));
            positioned = true;
            microphoneBegan = now;
        }
        const auto count = static_cast<size_t>(static_cast<int64_t>(timelineFrames) - emitted);
        if (count == 0) continue;
        const double next = follower.step(static_cast<double>(emitted), position, count, step);
        if (step > 0) outcome.worstSlew = std::max(outcome.worstSlew, std::abs(next / step - 1));
        step = next;
        outcome.smallestStep = std::min(outcome.smallestStep, step);
        outcome.largestStep = std::max(outcome.largestStep, step);
        // The chunk's last frame needs the microphone's frame after it.
        const double needed = position + static_cast<double>(count) * step + 1;
        if (position >= 0 && needed > static_cast<double>(microphone.delivered)) {
            ++outcome.heldTooLong;
        }
        for (const size_t j : {size_t{0}, count - 1}) {
            const double k = static_cast<double>(emitted + static_cast<int64_t>(j));
            const double heard = microphone.capturedAt(position + static_cast<double>(j) * step);
            const double meant = output.capturedAt(k * kNominal / kTimeline);
            const double errorMs = std::abs(heard - meant) * 1000;
            outcome.worstMs = std::max(outcome.worstMs, errorMs);
            if (now - microphoneBegan < 1.0)
                outcome.worstStartMs = std::max(outcome.worstStartMs, errorMs);
        }
        position += static_cast<double>(count) * step;
        emitted += static_cast<int64_t>(count);
    }
    return outcome;
}

class DriftFollowing : public ::testing::TestWithParam<DriftCase> {};

TEST_P(DriftFollowing, StaysWithinFiveMillisecondsAndBendsSmoothly) {
    const DriftCase& c = GetParam();
    for (const uint32_t seed : {7u, 11u, 13u}) {
        const Outcome o = simulate(c, 12, seed);
        std::printf(
            "  %+.0f/%+.0f ppm: worst %.3f ms (first second %.3f ms), step %.6f..%.6f, "
            "slew %.2e\n",
            c.outputPpm, c.microphonePpm, o.worstMs, o.worstStartMs, o.smallestStep, o.largestStep,
            o.worstSlew);
        EXPECT_LE(o.worstStartMs, 5.0);
        EXPECT_LE(o.worstMs, 5.0);
        // Never a jump: every step reads on by about one ratio's worth, so no
        // stretch of the microphone is skipped or read twice.
        const double ratio =
            (1 + c.microphonePpm * 1e-6) / (1 + c.outputPpm * 1e-6) * 48000 / 44100;
        EXPECT_GT(o.smallestStep, ratio * 0.995);
        EXPECT_LT(o.largestStep, ratio * 1.005);
        EXPECT_LT(o.worstSlew, 1e-4);
    }
}

INSTANTIATE_TEST_SUITE_P(Clocks, DriftFollowing,
                         ::testing::Values(DriftCase{0, 0}, DriftCase{0, 1000}, DriftCase{0, -1000},
                                           DriftCase{1000, -1000}, DriftCase{-1000, 1000}));

}  // namespace
}  // namespace marrowfen
