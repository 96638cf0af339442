/*
 * Feeds the band-limited form noise, pulses, tones and steady levels, in places beside the linear
 * form, and checks timing, spectrum, shaping and independence from the block lengths. run() passes
 * a signal through process() and collects the frames; what the filter still holds comes out only
 * through drained(), so comparisons of whole outputs need both, in that order. For the tone tests
 * levelDb() measures one frequency over middle(), which leaves out the filter's start and the
 * cut-off end. Each case makes its own resamplers, so no filter state passes between them.
 */
#include "dsp/band_limited_resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "dsp/resampler.h"

namespace marrowfen {
namespace {

constexpr double kCapture = 48000.0;

// Mono input, handed over in blocks of the lengths given in turn.
std::vector<float> run(ShapedResampler& r, const std::vector<float>& x, double rate,
                       const std::vector<uint32_t>& cuts) {
    std::vector<float> out;
    size_t turn = 0;
    for (size_t at = 0; at < x.size();) {
        // The lengths in cuts are used in rotation, and the last block is shortened to what is
        // left: 48000 frames with {1024} make 46 full blocks and one of 896. cuts must not be
        // empty, and needs a length above zero or the loop would never end.
        const auto n =
            static_cast<uint32_t>(std::min<size_t>(cuts[turn++ % cuts.size()], x.size() - at));
        const float* channels[] = {x.data() + at};
        const auto got = r.process(InputBlock{channels, 1, n, rate});
        // Copied before the next call, since the band-limited form returns a view of its out_,
        // which that call reuses.
        out.insert(out.end(), got.begin(), got.end());
        at += n;
    }
    return out;
}

std::vector<float> drained(ShapedResampler& r, std::vector<float> out) {
    const auto tail = r.drain();
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

std::vector<float> tone(double hz, double amplitude, size_t frames, double rate = kCapture) {
    std::vector<float> x(frames);
    for (size_t i = 0; i < frames; ++i) {
        x[i] = static_cast<float>(
            amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    }
    return x;
}

// The level of the component at hz in x (sampled at rate), against full
// scale, in dB; a Hann window over the whole of x.
double levelDb(const std::vector<float>& x, double hz, double rate) {
    const size_t n = x.size();
    double re = 0;
    double im = 0;
    double windowSum = 0;
    for (size_t i = 0; i < n; ++i) {
        // The window fades both ends to nothing, so a strong tone elsewhere leaks little into the
        // component being measured.
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                              static_cast<double>(n));
        const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / rate;
        re += w * x[i] * std::cos(phase);
        im += w * x[i] * std::sin(phase);
        windowSum += w;
    }
    // A sine of amplitude A correlates to about A / 2 times windowSum, hence the factor of 2:
    // amplitude 0.5 reads as -6.02 dB. The floor of 1e-12 keeps silence at -240 dB instead of
    // minus infinity.
    return 20 * std::log10(std::max(2 * std::hypot(re, im) / windowSum, 1e-12));
}

std::vector<float> middle(const std::vector<float>& x, size_t frames) {
    // x must hold at least this many frames: the subtraction is unsigned and would wrap.
    const size_t from = (x.size() - frames) / 2;
    return {x.begin() + static_cast<std::ptrdiff_t>(from),
            x.begin() + static_cast<std::ptrdiff_t>(from + frames)};
}

size_t loudest(const std::vector<float>& x) {
    return static_cast<size_t>(
        std::max_element(x.begin(), x.end(),
                         [](float a, float b) { return std::fabs(a) < std::fabs(b); }) -
        x.begin());
}

TEST(BandLimitedResampler, OutputDoesNotDependOnHowTheInputIsCut) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> level(-0.15f, 0.15f);
    std::vector<float> x(3 * 48000);
    for (auto& v : x) v = level(random);
    for (const double rate : {16000.0, 44100.0}) {
        BandLimitedResampler whole(rate);
        // The 144000 input frames should come to 48000 at 16 kHz and 132300 at 44.1 kHz, give or
        // take one, which holds only with the drained tail included.
        const auto reference = drained(whole, run(whole, x, kCapture, {1024}));
        // These run from single frames to 70000, which is longer than the 65536-frame piece, so
        // process() itself splits that block into 65536 and 4464.
        for (const std::vector<uint32_t>& cuts :
             std::vector<std::vector<uint32_t>>{{1}, {1, 2, 3, 1021}, {7, 4096, 333}, {70000}}) {
            BandLimitedResampler cutUp(rate);
            const auto got = drained(cutUp, run(cutUp, x, kCapture, cuts));
            ASSERT_EQ(got.size(), reference.size()) << rate << " Hz, first cut " << cuts[0];
            // The library works in blocks of its own, whatever it is given.
            EXPECT_TRUE(got == reference) << rate << " Hz, first cut " << cuts[0];
        }
        // All of the input comes out once drained: no frame lost or made up.
        EXPECT_NEAR(static_cast<double>(reference.size()),
                    static_cast<double>(x.size()) * rate / kCapture, 1.0);
    }
}

// A sound lands where the linear form puts it, within 1 ms: in a first
// count, after a count at another rate, and after a restart (reset).
TEST(BandLimitedResampler, SoundSitsWhereTheLinearFormPutsIt) {
    for (const double rate : {16000.0, 44100.0}) {
        for (const double input : {48000.0, 44100.0, 96000.0}) {
            // A 2 ms pulse: wide enough for the linear form to see whole.
            std::vector<float> x(static_cast<size_t>(input / 2), 0.0f);
            // At 48000 Hz this is 96 frames, so the raised cosine starts at 0, peaks at 0.1 for i
            // = 48 and returns to 0. The single peak is what loudest() finds.
            const auto width = static_cast<size_t>(input * 0.002);
            for (size_t i = 0; i <= width; ++i) {
                x[x.size() / 2 + 17 + i] = static_cast<float>(
                    0.05 - 0.05 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                           static_cast<double>(width)));
            }
            // Silent, so that it moves the pulse along without competing with it for the loudest
            // frame.
            const std::vector<float> before(static_cast<size_t>(kCapture * 0.3), 0.0f);
            enum class Before { nothing, count, restart };
            // For count at 44100 or 96000 Hz the pulse comes at a new rate, so process() flushes
            // the old filter and makes another; at 48000 Hz the same filter simply carries on.
            for (const Before stage : {Before::nothing, Before::count, Before::restart}) {
                Resampler linear(rate);
                BandLimitedResampler band(rate);
                std::vector<float> a;
                std::vector<float> b;
                if (stage != Before::nothing) {
                    a = run(linear, before, kCapture, {1024});
                    b = run(band, before, kCapture, {1024});
                }
                if (stage == Before::restart) {
                    linear.reset();
                    // The tail drained here waits in pending_ and leads the next process() output.
                    // Were it dropped, b would be short and its pulse would land early.
                    band.reset();
                }
                const auto la = run(linear, x, input, {1024});
                a.insert(a.end(), la.begin(), la.end());
                const auto bb = drained(band, run(band, x, input, {1024}));
                b.insert(b.end(), bb.begin(), bb.end());
                const double apart =
                    std::fabs(static_cast<double>(loudest(a)) - static_cast<double>(loudest(b))) /
                    rate;
                EXPECT_LE(apart, 0.001)
                    << input << " Hz to " << rate << " Hz, stage " << static_cast<int>(stage);
            }
        }
    }
}

TEST(BandLimitedResampler, SuppressesWhatWouldFoldIntoTheStream) {
    // Where each tone folds to at 16 kHz.
    for (const auto& [hz, alias] :
         {std::pair{9000.0, 7000.0}, std::pair{12000.0, 4000.0}, std::pair{20000.0, 4000.0}}) {
        // With a gain of 1 this stays below the knee, so the shaping adds no distortion of its own
        // to the measurement.
        const double amplitude = 0.5;
        const auto x = tone(hz, amplitude, 2 * 48000);
        BandLimitedResampler band(16000.0, 1.0f);
        const auto out = middle(run(band, x, kCapture, {1024}), 16000);
        // Taken relative to the input tone: an alias at full strength would read 0 dB here, not
        // -6.02.
        const double below = levelDb(out, alias, 16000.0) - 20 * std::log10(amplitude);
        EXPECT_LE(below, -90.0) << hz << " Hz folds to " << alias << " Hz";

        Resampler linear(16000.0, 1.0f);  // the fault it mends
        const auto folded = middle(run(linear, x, kCapture, {1024}), 16000);
        // The linear form must show the alias almost undiminished, which proves that the tone and
        // the measurement would reveal a fold.
        EXPECT_GE(levelDb(folded, alias, 16000.0) - 20 * std::log10(amplitude), -1.0);
    }
}

TEST(BandLimitedResampler, KeepsThePassbandFlat) {
    // The top tones lie close to the passband's edge: 7000 is 87.5 % of the 8000 Hz Nyquist
    // frequency, and 20000 is about 90.7 % of 22050.
    for (const auto& [rate, top] : {std::pair{16000.0, 7000.0}, std::pair{44100.0, 20000.0}}) {
        for (const double hz : {100.0, 1000.0, top}) {
            BandLimitedResampler band(rate, 1.0f);
            const auto out = middle(run(band, tone(hz, 0.5, 48000), kCapture, {1024}),
                                    static_cast<size_t>(rate / 2));
            EXPECT_NEAR(levelDb(out, hz, rate), 20 * std::log10(0.5), 0.1) << hz << " Hz";
        }
    }
}

// The gain, knee and clamp come after the filter; a value that is not
// finite goes in as silence.
TEST(BandLimitedResampler, ShapesAfterTheFilter) {
    // 5 × 0.1 passes straight through, 5 × 0.3 = 1.5 stops at the clamp of 0.95, and 0.93 is bent
    // by the knee to 0.906.
    struct Case {
        float gain;
        float level;
        float expected;
    } const cases[] = {{5.0f, 0.1f, 0.5f}, {5.0f, 0.3f, 0.95f},   {5.0f, -1.0f, -0.95f},
                       {1.0f, 0.5f, 0.5f}, {1.0f, 0.93f, 0.906f}, {5.0f, NAN, 0.0f}};
    for (const Case& c : cases) {
        BandLimitedResampler band(16000.0, c.gain);
        const auto out = run(band, std::vector<float>(48000, c.level), kCapture, {1024});
        ASSERT_FALSE(out.empty());
        // Read at the middle, away from the ripple the filter makes where the level sets in.
        EXPECT_NEAR(out[out.size() / 2], c.expected, 1e-4) << c.gain << " × " << c.level;
    }
}

TEST(BandLimitedResampler, AnUnusableBlockLeavesTheStateAsItWas) {
    const auto x = tone(440.0, 0.1, 48000);
    BandLimitedResampler plain(16000.0);
    const auto reference = drained(plain, run(plain, x, kCapture, {1024}));

    BandLimitedResampler disturbed(16000.0);
    std::vector<float> out;
    for (size_t at = 0; at < x.size(); at += 1024) {
        const float* channels[] = {x.data() + at};
        const auto n = static_cast<uint32_t>(std::min<size_t>(1024, x.size() - at));
        // 1e-300 passes the checks for a finite, positive rate and ratio, and is refused only
        // because the block would give more than 2^26 frames.
        for (const double bad : {0.0, -48000.0, double(NAN), double(INFINITY), 1e-300}) {
            EXPECT_TRUE(disturbed.process(InputBlock{channels, 1, n, bad}).empty());
        }
        EXPECT_TRUE(disturbed.process(InputBlock{channels, 0, n, kCapture}).empty());
        const auto got = disturbed.process(InputBlock{channels, 1, n, kCapture});
        out.insert(out.end(), got.begin(), got.end());
    }
    // Empty results alone would not show that the state was kept; equality with the undisturbed
    // run, tail included, does.
    EXPECT_TRUE(drained(disturbed, out) == reference);
}

}  // namespace
}  // namespace marrowfen
