#include "dsp/positions.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>

namespace marrowfen {
namespace {

struct Form {
    std::string name;
    positions::Place place;
};

void PrintTo(const Form& f, std::ostream* os) {
    *os << f.name;
}

class Placement : public ::testing::TestWithParam<Form> {};

// Each form gives the bits of p = k / ratio, trunc(p) and float(p - trunc(p))
// as the scalar definition computes them, at the start of a recording, deep
// into one (positions past 2^31, counts up to 2^52) and for ratios from
// capture's to the edges of what the product form is used for.
TEST_P(Placement, GivesTheDefinitionsBits) {
    if (GetParam().place == positions::byFusedMultiplyAdd && !positions::fmaAvailable()) {
        GTEST_SKIP() << "no fused multiply-add on this processor";
    }
    std::mt19937_64 random(5);
    size_t wrong = 0;
    for (double ratio : {44100.0 / 48000.0, 16000.0 / 48000.0, 44100.0 / 44100.0, 16000.0 / 44100.0,
                         44100.0 / 16000.0, 44100.0 / 96000.0, 16000.0 / 192000.0, 44100.0 / 8000.0,
                         44100.0 / 47999.5, 0x1p-20, 0x1p20, 3.0 / 7.0}) {
        const double reciprocal = 1.0 / ratio;
        for (double top : {0x1p12, 0x1p24, 0x1p36, 0x1p52}) {
            // Far enough from 2^53 that k0 + j stays exact.
            std::uniform_int_distribution<uint64_t> start(0, static_cast<uint64_t>(top) - 512);
            for (int call = 0; call < 2000; ++call) {
                const uint64_t first = call == 0 ? 0 : start(random);
                const double k0 = static_cast<double>(first);
                const double base = std::floor(k0 / ratio);
                int32_t index[positions::kMaxRun];
                float fraction[positions::kMaxRun];
                GetParam().place(k0, positions::kMaxRun, ratio, reciprocal, base, index, fraction);
                for (int32_t j = 0; j < positions::kMaxRun; ++j) {
                    const double p = static_cast<double>(first + static_cast<uint64_t>(j)) / ratio;
                    const double i0 = std::trunc(p);
                    const float f = static_cast<float>(p - i0);
                    wrong += static_cast<double>(index[j]) != i0 - base ||
                             std::bit_cast<uint32_t>(fraction[j]) != std::bit_cast<uint32_t>(f);
                }
            }
        }
    }
    EXPECT_EQ(wrong, 0u);
}

INSTANTIATE_TEST_SUITE_P(Forms, Placement,
                         ::testing::Values(Form{"division", positions::byDivision},
                                           Form{"fusedMultiplyAdd", positions::byFusedMultiplyAdd}),
                         [](const auto& named) { return named.param.name; });

}  // namespace
}  // namespace marrowfen
