#include "capture/pulse/server_position.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace marrowfen {
namespace {

constexpr double kRate = 48000;

struct Report {
    double seconds;
    int64_t writeIndex;
    int64_t readIndex;
    int64_t ourFrames;
};

struct Case {
    std::string name;
    std::optional<Report> report;
    double arrivedAt;
    int64_t ourFrames;
    double expected;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// At 10.0 s the server had written 48,512 frames; we had read 48,000.
const Report kHeld{10.0, 48512, 48000, 48000};

class ReadEnd : public ::testing::TestWithParam<Case> {};

TEST_P(ReadEnd, IsTheEarlierBound) {
    const Case& c = GetParam();
    ServerPosition position(kRate);
    if (c.report) {
        position.report(c.report->seconds, c.report->writeIndex, c.report->readIndex,
                        c.report->ourFrames);
    }
    EXPECT_NEAR(position.readEnd(c.arrivedAt, c.ourFrames), c.expected, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadEnd,
    ::testing::Values(
        Case{"noReportYet", std::nullopt, 10.02, 48960, 10.02},
        // The read ends 448 frames short of what the server had written.
        Case{"framesHeldBack", kHeld, 10.02, 48064, 10.0 - 448 / kRate},
        // The read goes past the report: carried on from it at the rate.
        Case{"readPastTheReport", kHeld, 10.03, 49472, 10.0 + 960 / kRate},
        // Frames in flight when the report was made count as read: the
        // report's bound comes out later than the arrival, which stands.
        Case{"arrivalEarlier", Report{10.0, 48512, 48960, 48000}, 10.005, 48512, 10.005},
        // The server dropped 4,800 frames we never saw: its index, not ours.
        Case{"serverDropped", Report{10.0, 53312, 52800, 48000}, 10.02, 48064, 10.0 - 448 / kRate},
        Case{"reportTooOld", kHeld, 10.6, 48064, 10.6},
        Case{"heldImplausiblyLong", Report{10.0, 48000 + 48000, 48000, 48000}, 10.02, 48064, 10.02},
        // Far past the report: what the source did meanwhile is not known.
        Case{"readFarPastTheReport", kHeld, 10.3, 48512 + 14400, 10.3}),
    [](const ::testing::TestParamInfo<Case>& tested) { return tested.param.name; });

TEST(ServerPosition, RestartForgetsTheReport) {
    ServerPosition position(kRate);
    position.report(kHeld.seconds, kHeld.writeIndex, kHeld.readIndex, kHeld.ourFrames);
    position.restart();
    EXPECT_EQ(position.readEnd(10.02, 64), 10.02);
}

// The source stalls for 0.2 s after the report: carried on from it, the read
// after the stall would be placed 0.2 s before it was captured.
TEST(ServerPosition, AReportServesTheReadAfterItOnly) {
    ServerPosition position(kRate);
    position.report(kHeld.seconds, kHeld.writeIndex, kHeld.readIndex, kHeld.ourFrames);
    EXPECT_NEAR(position.readEnd(10.02, 48064), 10.0 - 448 / kRate, 1e-9);
    EXPECT_EQ(position.readEnd(10.24, 49472), 10.24);
}

// Reads every 30 ms (no read lands on either bound): a report at each for
// the first two seconds of a stream, then at most one every half second; a
// new stream starts again.
TEST(ServerPosition, ReportsAtEveryReadWhileALineIsPlacedThenSparsely) {
    ServerPosition position(kRate);
    const auto asked = [&position](double from, double to) {
        int count = 0;
        for (int read = 0; from + read * 0.03 < to; ++read) {
            count += position.wantsReport(from + read * 0.03) ? 1 : 0;
        }
        return count;
    };
    EXPECT_EQ(asked(5.0, 7.0), 67);
    EXPECT_EQ(asked(7.01, 9.0), 3);
    position.restart();
    EXPECT_EQ(asked(9.0, 10.0), 34);
}

// A server that captures in cycles of 512 frames and sends whole fragments
// of 960, holding one cycle back besides, as pipewire-pulse can from a
// stream's start on. Each fragment reaches us 0.2 ms after its cycle; the
// report asked for at a read comes 0.3 ms later. By arrival alone the reads
// are 10 ms late or more; with the reports every read's last frame is placed
// at its capture or at most a fraction of a millisecond after, never before.
TEST(ServerPosition, FramesTheServerHoldsBackDoNotMakeReadsLate) {
    constexpr int64_t kCycle = 512;
    constexpr int64_t kFragment = 960;
    ServerPosition position(kRate);
    int64_t written = 0;  // frame k is captured at k / kRate
    int64_t sent = 0;
    int64_t ours = 0;
    double worstArrival = 0;
    double worstLate = 0;
    int reads = 0;
    for (int cycle = 1; cycle <= 200; ++cycle) {
        written += kCycle;
        const double now = static_cast<double>(written) / kRate;
        while (written - sent >= kFragment + kCycle) {
            sent += kFragment;
            const double arrivedAt = now + 0.0002;
            ours += kFragment;
            const double captured = static_cast<double>(ours) / kRate;
            const double stamp = position.readEnd(arrivedAt, ours);
            worstArrival = std::max(worstArrival, arrivedAt - captured);
            if (reads++ > 0) {
                ASSERT_GE(stamp, captured - 1e-9) << cycle;
                worstLate = std::max(worstLate, stamp - captured);
            }
            position.report(arrivedAt + 0.0003, written, ours, ours);
        }
    }
    EXPECT_GT(worstArrival, 0.010);
    EXPECT_LT(worstLate, 0.0006);
}

}  // namespace
}  // namespace marrowfen
