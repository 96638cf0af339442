#include "dsp/positions.h"

#include <cmath>

#include "dsp/vectorise.h"

namespace marrowfen::positions {

namespace {

// 0, 1, ... as doubles: loading them is cheaper than converting the loop
// counter.
struct Offsets {
    double value[kMaxRun];
    constexpr Offsets() : value() {
        for (int32_t j = 0; j < kMaxRun; ++j) value[j] = static_cast<double>(j);
    }
};
constexpr Offsets kOffsets;

}  // namespace

// p - base is exact (both are multiples of p's ulp, and the difference is
// below 2^31), and so are index and fraction taken from it.
MARROWFEN_VECTORISE void byDivision(double k0, int32_t n, double ratio, double /*reciprocal*/,
                                    double base, int32_t* __restrict index,
                                    float* __restrict fraction) {
    for (int32_t j = 0; j < n; ++j) {
        const double p = (k0 + kOffsets.value[j]) / ratio;
        const double local = p - base;
        const auto i = static_cast<int32_t>(local);
        index[j] = i;
        fraction[j] = static_cast<float>(local - static_cast<double>(i));
    }
}

#if defined(__x86_64__) && defined(__GNUC__)

// The divider takes two cycles a frame however wide the vectors; this takes
// three multiply-adds and four lanes.
MARROWFEN_VECTORISE __attribute__((target("avx2,fma"))) void byFusedMultiplyAdd(
    double k0, int32_t n, double ratio, double reciprocal, double base, int32_t* __restrict index,
    float* __restrict fraction) {
    for (int32_t j = 0; j < n; ++j) {
        const double k = k0 + kOffsets.value[j];
        const double q = k * reciprocal;
        const double remainder = __builtin_fma(-q, ratio, k);
        const double p = __builtin_fma(remainder, reciprocal, q);
        const double local = p - base;
        const auto i = static_cast<int32_t>(local);
        index[j] = i;
        fraction[j] = static_cast<float>(local - static_cast<double>(i));
    }
}

bool fmaAvailable() {
    static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return available;
}

#else

void byFusedMultiplyAdd(double k0, int32_t n, double ratio, double reciprocal, double base,
                        int32_t* index, float* fraction) {
    byDivision(k0, n, ratio, reciprocal, base, index, fraction);
}

bool fmaAvailable() {
    return false;
}

#endif

Place choose(double ratio) {
    // The theorem wants no overflow or underflow on the way; capture's
    // ratios are nowhere near these bounds.
    const bool tame = ratio >= 0x1p-20 && ratio <= 0x1p20;
    return tame && fmaAvailable() && !kSanitizerBuild ? byFusedMultiplyAdd : byDivision;
}

}  // namespace marrowfen::positions
