/*
 * Drives the mixer by hand with tiny buffers, so each expected output can be worked out from the
 * cushion, the cap and the frames pushed.
 */
#include "capture/application_mixer.h"

#include <gtest/gtest.h>

#include <vector>

namespace marrowfen {
namespace {

std::vector<float> level(float value, size_t frames) {
    return std::vector<float>(frames, value);  // one channel
}

TEST(ApplicationMixer, SumsStreamsOnceEachHoldsItsCushion) {
    ApplicationMixer mixer(1, 4, 100);
    mixer.add(1);
    mixer.add(2);
    mixer.push(1, level(0.25f, 8).data(), 8);
    mixer.push(2, level(0.125f, 3).data(), 3);  // below its cushion: not yet mixed
    std::vector<float> out;
    mixer.mix(2, out);
    EXPECT_EQ(out, level(0.25f, 2));
    // Stream 2 now holds 6 frames, past its cushion of 4, and stream 1 has 6 left: 0.25 + 0.125
    // gives 0.375.
    mixer.push(2, level(0.125f, 3).data(), 3);
    mixer.mix(4, out);
    EXPECT_EQ(out, level(0.375f, 4));
}

TEST(ApplicationMixer, ADryStreamIsSilentUntilItsCushionIsBack) {
    ApplicationMixer mixer(1, 4, 100);
    mixer.add(1);
    mixer.push(1, level(0.5f, 4).data(), 4);
    std::vector<float> out;
    mixer.mix(6, out);
    EXPECT_EQ(out, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, 0, 0}));
    // Two frames are below the cushion of 4, so the mix is silent and they stay held.
    mixer.push(1, level(0.5f, 2).data(), 2);
    mixer.mix(2, out);
    EXPECT_EQ(out, level(0.0f, 2));
    mixer.push(1, nullptr, 2);  // a hole counts as audio held
    mixer.mix(2, out);
    EXPECT_EQ(out, (std::vector<float>{0.5f, 0.5f}));
}

TEST(ApplicationMixer, AnEndedStreamPlaysOutThenGoes) {
    // The cushion of 100 is far beyond the 2 frames pushed, so only the end lets them play.
    ApplicationMixer mixer(2, 100, 200);
    mixer.add(7);
    const std::vector<float> frames{0.1f, 0.2f, 0.3f, 0.4f};
    mixer.push(7, frames.data(), 2);
    mixer.end(7);
    std::vector<float> out;
    mixer.mix(3, out);
    EXPECT_EQ(out, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0, 0}));
    EXPECT_FALSE(mixer.has(7));
}

TEST(ApplicationMixer, AStreamAheadOfTheClockKeepsOnlyItsNewest) {
    // With a cap of 3, pushing 5 frames discards 1 and 2; the fourth mixed frame finds nothing
    // left and stays zero.
    ApplicationMixer mixer(1, 1, 3);
    mixer.add(1);
    const std::vector<float> frames{1, 2, 3, 4, 5};
    mixer.push(1, frames.data(), 5);
    std::vector<float> out;
    mixer.mix(4, out);
    EXPECT_EQ(out, (std::vector<float>{3, 4, 5, 0}));
}

}  // namespace
}  // namespace marrowfen
