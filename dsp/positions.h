#pragma once

#include <cstdint>

// Where output frames sit in the input, for the resampler's inner loop.
// Output frame k sits at p = k / ratio, in double; the loop needs its input
// frame trunc(p) and the fraction p - trunc(p) as a float.

namespace marrowfen::positions {

// Frames placed per call at most.
inline constexpr int32_t kMaxRun = 256;

// For j in [0, n), n ≤ kMaxRun, with p = (k0 + j) / ratio: index[j] =
// trunc(p) - base and fraction[j] = float(p - trunc(p)). k0 and base are
// integers, k0 + n ≤ 2^53, and base ≤ p < base + 2^31 for every p.
using Place = void (*)(double k0, int32_t n, double ratio, double reciprocal, double base,
                       int32_t* index, float* fraction);

// By one division per frame; reciprocal is unused.
void byDivision(double k0, int32_t n, double ratio, double reciprocal, double base, int32_t* index,
                float* fraction);

// The same bits without dividing: q = k × reciprocal, then one correction
// with the exact remainder k − q × ratio from a fused multiply-add. With
// reciprocal = 1 / ratio rounded to nearest, q is within an ulp of k / ratio,
// and q + remainder × reciprocal rounds to exactly k / ratio (Markstein's
// theorem). Only where fmaAvailable() says the processor has the
// instructions.
void byFusedMultiplyAdd(double k0, int32_t n, double ratio, double reciprocal, double base,
                        int32_t* index, float* fraction);
bool fmaAvailable();

// The fastest form for ratio. Sanitizer builds take the division, so that
// their test runs cover it end to end.
Place choose(double ratio);

// Whether the build is one of the sanitizer builds.
inline constexpr bool kSanitizerBuild =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

}  // namespace marrowfen::positions
