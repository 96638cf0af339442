#include "session/level_meter.h"

#include <gtest/gtest.h>

#include <vector>

namespace marrowfen {
namespace {

struct Reading {
    int64_t frame;
    std::vector<float> peak;
    std::vector<float> rms;
    bool operator==(const Reading&) const = default;
};

// The same samples in blocks of any size give the same readings, one per
// window, each of its own window's samples only.
TEST(LevelMeter, ReadingsFollowWindowsNotBlocks) {
    // Two channels, windows of 4 frames: a full-scale square wave on the
    // first, digital silence then a half-scale frame on the second.
    std::vector<float> frames;
    for (int i = 0; i < 10; ++i) {
        frames.push_back(i % 2 ? -1.0f : 1.0f);
        frames.push_back(i == 5 ? 0.5f : 0.0f);
    }
    const std::vector<Reading> expected{{4, {0.0f, -100.0f}, {0.0f, -100.0f}},
                                        {8, {0.0f, -6.0206f}, {0.0f, -12.0412f}}};
    for (const size_t block : {1, 3, 4, 7, 10}) {
        SCOPED_TRACE(block);
        LevelMeter meter(2, 4);
        std::vector<Reading> got;
        for (size_t at = 0; at < frames.size(); at += 2 * block) {
            const size_t size = std::min(2 * block, frames.size() - at);
            meter.add(
                std::span(frames).subspan(at, size),
                [&](int64_t frame, std::span<const float> peak, std::span<const float> rms) {
                    got.push_back({frame, {peak.begin(), peak.end()}, {rms.begin(), rms.end()}});
                });
        }
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].frame, expected[i].frame);
            for (size_t c = 0; c < 2; ++c) {
                EXPECT_NEAR(got[i].peak[c], expected[i].peak[c], 1e-3);
                EXPECT_NEAR(got[i].rms[c], expected[i].rms[c], 1e-3);
            }
        }
        EXPECT_EQ(meter.frames(), 10);
    }
}

}  // namespace
}  // namespace marrowfen
