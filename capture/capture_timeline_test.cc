#include "capture/capture_timeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <utility>
#include <vector>

namespace marrowfen {
namespace {

constexpr double kRate = 48000;
constexpr uint64_t kPiece = 48000;  // what a caller takes at a time

// A source whose clock runs ppm off the monotonic one, read every 100 ms with
// some jitter, delivering what it produced up to a fixed latency before the
// read, less what the server dropped.
class SimulatedSource {
  public:
    explicit SimulatedSource(double ppm, double jitter = 0.005, uint32_t seed = 7)
        : sourceRate_(kRate * (1 + ppm * 1e-6)), jitter_(jitter), random_(seed) {
        timeline_.start(at(0));
    }

    // Reads every 100 ms up to `until`, as a client does.
    void runUntil(double until) {
        for (; static_cast<double>(next_) * 0.1 <= until + 1e-9; ++next_) {
            std::uniform_real_distribution<double> late(0, jitter_);
            readAt(static_cast<double>(next_) * 0.1 + late(random_));
        }
    }
    // One read at t, with all the source produced up to heldBack before
    // then.
    void readAt(double t, double heldBack = 0) {
        const auto produced =
            static_cast<uint64_t>(std::max(0.0, sourceRate_ * (t - kLatency - heldBack)));
        // The server calls back only when it has something.
        if (produced <= consumed_) return;
        timeline_.arrived(at(t), produced - consumed_);
        take();  // a gap's silence goes before the frames
        delivered_ += produced - consumed_;
        consumed_ = produced;
        timeline_.caughtUp(at(t));
        take();
    }
    // The server drops this much of the source's audio, say while we lag:
    // the next read brings what followed it.
    void drop(double seconds) { consumed_ += static_cast<uint64_t>(sourceRate_ * seconds); }
    void skipTo(double t) { next_ = std::lround(t * 10); }
    void take() {
        while (uint64_t n = timeline_.takeSilence(kPiece)) {
            EXPECT_LE(n, kPiece);
            silence_ += n;
            ++pieces_;
        }
        while (auto lost = timeline_.takeLoss()) losses_.push_back(*lost);
    }

    static CaptureTimeline::Time at(double t) {
        return CaptureTimeline::Time{} +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(t));
    }

    CaptureTimeline& timeline() { return timeline_; }
    uint64_t silence() const { return silence_; }
    size_t pieces() const { return pieces_; }
    const std::vector<double>& losses() const { return losses_; }
    // Seconds of audio in the recording, at the nominal rate.
    double recorded() const { return static_cast<double>(delivered_ + silence_) / kRate; }

    static constexpr double kLatency = 0.1;

  private:
    const double sourceRate_;
    const double jitter_;
    std::mt19937 random_;
    CaptureTimeline timeline_{kRate};
    long next_ = 1;          // tenths of a second
    uint64_t consumed_ = 0;  // delivered or dropped
    uint64_t delivered_ = 0;
    uint64_t silence_ = 0;
    size_t pieces_ = 0;
    std::vector<double> losses_;
};

class TimelineDriftTest : public testing::TestWithParam<double> {};

// A card up to 0.5 % off the system clock, for ten minutes: its steady drift
// is never taken for loss, and the estimate finds its rate.
TEST_P(TimelineDriftTest, DriftIsNeverLoss) {
    const double ppm = GetParam();
    SimulatedSource source(ppm, 0.03);
    source.runUntil(600);
    EXPECT_TRUE(source.losses().empty()) << source.losses().front();
    EXPECT_EQ(source.silence(), 0u);
    EXPECT_NEAR(source.timeline().sourceRate(), kRate * (1 + ppm * 1e-6), kRate * 50e-6);
}

INSTANTIATE_TEST_SUITE_P(Ppm, TimelineDriftTest, testing::Values(-5000.0, -1000.0, 0.0, 5000.0));

// Reads late by up to the jitter bound, and a stall after which the server
// still had everything: nothing is lost.
TEST(TimelineTest, LateReadsAndACaughtUpStallAreNotLoss) {
    SimulatedSource source(-3000, 0.2);
    source.runUntil(30);
    source.skipTo(32.5);  // two and a half seconds without a read
    source.runUntil(90);
    EXPECT_TRUE(source.losses().empty());
    EXPECT_EQ(source.silence(), 0u);
}

struct GapCase {
    const char* name;
    double ppm;
    bool afterMove;
    double gap;
    bool reported;
};

class TimelineGapTest : public testing::TestWithParam<GapCase> {};

// Audio the server dropped, mid-stream or as a source changed, becomes silence
// of its length; only a gap above the jitter bound is reported.
TEST_P(TimelineGapTest, GapBecomesSilenceOfItsLength) {
    const GapCase& c = GetParam();
    SimulatedSource source(c.ppm);
    source.runUntil(60);
    if (c.afterMove) source.timeline().sourceChanged(SimulatedSource::at(60.05));
    source.drop(c.gap);
    source.runUntil(90);
    const double sourceSeconds = (1 + c.ppm * 1e-6) * (90 - SimulatedSource::kLatency);
    EXPECT_NEAR(source.recorded(), sourceSeconds, 0.02);
    if (c.reported) {
        ASSERT_EQ(source.losses().size(), 1u);
        EXPECT_NEAR(source.losses()[0], c.gap, 0.02);
    } else {
        EXPECT_TRUE(source.losses().empty());
    }
    EXPECT_GE(source.pieces(), static_cast<size_t>(c.gap));  // at most a second a piece
}

INSTANTIATE_TEST_SUITE_P(Gaps, TimelineGapTest,
                         testing::Values(GapCase{"MidStream", 0, false, 1.5, true},
                                         GapCase{"MidStreamSlowCard", -5000, false, 2.5, true},
                                         GapCase{"MidStreamFastCard", 5000, false, 0.6, true},
                                         GapCase{"AfterAMove", 0, true, 0.5, true},
                                         GapCase{"AfterAMoveSlowCard", -5000, true, 3.0, true},
                                         GapCase{"SmallAfterAMove", 0, true, 0.01, false}),
                         [](const testing::TestParamInfo<GapCase>& p) { return p.param.name; });

// Many moves in quick succession, each losing a little: none is taken for a
// loss, and what they lost is not made up twice.
TEST(TimelineTest, RapidMovesAreNoLoss) {
    SimulatedSource source(0);
    source.runUntil(5);
    for (double t = 5; t < 17; t += 0.2) {
        source.timeline().sourceChanged(SimulatedSource::at(t));
        source.drop(0.003);
        source.runUntil(t + 0.2);
    }
    source.runUntil(20);
    EXPECT_NEAR(source.recorded(), 20 - SimulatedSource::kLatency - 60 * 0.003, 0.02);
    EXPECT_TRUE(source.losses().empty());
}

struct ReturnCase {
    const char* name;
    double firstHeldBack;  // of the first read after each return
    double stallAfterFirst;
};

class TimelineReturnTest : public testing::TestWithParam<ReturnCase> {};

// A source gone for 0.15 s thirty times, the first read after each return
// off: its first chunk comes late (frames held back), or the source stalls
// after it. Measured by the first read alone each gap would be off by that
// much, thirty times over: the reads after it correct it, and the recording
// keeps wall time.
TEST_P(TimelineReturnTest, ReturnsKeepWallTime) {
    const ReturnCase& c = GetParam();
    SimulatedSource source(0);
    source.runUntil(5);
    double t = 5;
    for (int i = 0; i < 30; ++i, t += 0.4) {
        source.runUntil(t);
        source.timeline().sourceGone(SimulatedSource::at(t + 0.01),
                                     CaptureTimeline::GapReport::silent);
        source.drop(0.15);
        source.timeline().sourceChanged(SimulatedSource::at(t + 0.16));
        source.readAt(t + 0.2, c.firstHeldBack);
        source.drop(c.stallAfterFirst);
        source.skipTo(t + 0.3);
    }
    source.runUntil(t + 2);
    // At the stop, whatever is still owed.
    source.timeline().finish(SimulatedSource::at(t + 2));
    source.take();
    EXPECT_NEAR(source.recorded(), t + 2 - SimulatedSource::kLatency, 0.01);
    EXPECT_TRUE(source.losses().empty());
}

INSTANTIATE_TEST_SUITE_P(Returns, TimelineReturnTest,
                         testing::Values(ReturnCase{"Steady", 0, 0},
                                         ReturnCase{"FirstChunkLate", 0.005, 0},
                                         ReturnCase{"StallAfterFirstChunk", 0, 0.05}),
                         [](const testing::TestParamInfo<ReturnCase>& p) { return p.param.name; });

struct OutageCase {
    const char* name;
    CaptureTimeline::GapReport report;
    bool comesBack;
};

class TimelineOutageTest : public testing::TestWithParam<OutageCase> {};

// A source gone for ten seconds: silence comes as time passes, a second at most
// at a time, and the recording keeps wall time whether the source comes back
// or the stop comes first.
TEST_P(TimelineOutageTest, OutageIsSilenceOfItsLength) {
    const OutageCase& c = GetParam();
    SimulatedSource source(0);
    source.runUntil(20);
    source.timeline().sourceGone(SimulatedSource::at(20.05), c.report);
    uint64_t before = source.silence();
    for (double t = 20.3; t < 30; t += 0.25) {
        source.timeline().tick(SimulatedSource::at(t));
        source.take();
        EXPECT_LE(source.silence() - before, kPiece / 2);  // owed as time passes
        before = source.silence();
    }
    double end = 30;
    if (c.comesBack) {
        source.timeline().sourceChanged(SimulatedSource::at(30));
        source.drop(10);  // the source's time passed with nothing sent
        source.skipTo(30.1);
        source.runUntil(40);
        end = 40;
    } else {
        source.timeline().finish(SimulatedSource::at(30));
        source.take();
        end = 30;
    }
    EXPECT_NEAR(source.recorded(), end - SimulatedSource::kLatency, 0.03);
    if (c.report == CaptureTimeline::GapReport::report) {
        ASSERT_EQ(source.losses().size(), 1u);
        EXPECT_NEAR(source.losses()[0], 10, 0.1);
    } else {
        EXPECT_TRUE(source.losses().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outages, TimelineOutageTest,
    testing::Values(OutageCase{"SuspendedThenResumed", CaptureTimeline::GapReport::report, true},
                    OutageCase{"SuspendedUntilTheStop", CaptureTimeline::GapReport::report, false},
                    OutageCase{"ServerBackAnnouncedElsewhere", CaptureTimeline::GapReport::silent,
                               true}),
    [](const testing::TestParamInfo<OutageCase>& p) { return p.param.name; });

}  // namespace
}  // namespace marrowfen
