#include "reference/block_resample.h"

#include "dsp/vector_shaping.h"
#include "dsp/vectorise.h"

#include <algorithm>
#include <cmath>

namespace marrowfen {

namespace {

// Output frame j sits at p = j / ratio in the input: index trunc(p) and the
// fraction p - index. That depends on the ratio alone, and capture keeps one
// rate for a whole recording, so each thread keeps the positions of the last
// ratio it saw rather than repeat the divisions for every block.
struct Positions {
    double ratio = 0.0;  // 0: none kept
    size_t limit = 0;    // positions kept at most: p stays below kIndexLimit
    std::vector<int32_t> index;
    std::vector<float> fraction;
};

// Kept positions stay below this so that the truncation fits int32, which
// vectorises; frames beyond take the exact path.
constexpr double kIndexLimit = 2147483647.0;
// And there are at most this many, which bounds what a thread keeps.
constexpr size_t kMaxKept = size_t{1} << 20;

// The number of leading j below kMaxKept whose p = j / ratio is below
// kIndexLimit; p never decreases with j.
size_t keptLimit(double ratio) {
    size_t lo = 0, hi = kMaxKept;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (static_cast<double>(mid) / ratio < kIndexLimit) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

MARROWFEN_VECTORISE const Positions& positionsFor(double ratio, size_t count) {
    thread_local Positions kept;
    if (kept.ratio != ratio) {
        kept.ratio = ratio;
        kept.limit = keptLimit(ratio);
        kept.index.clear();
        kept.fraction.clear();
    }
    const size_t want = std::min(count, kept.limit);
    const size_t have = kept.index.size();
    if (have < want) {
        kept.index.resize(want);
        kept.fraction.resize(want);
        int32_t* __restrict index = kept.index.data();
        float* __restrict fraction = kept.fraction.data();
        for (auto j = static_cast<int32_t>(have); j < static_cast<int32_t>(want); ++j) {
            const double p = static_cast<double>(j) / ratio;
            const auto i = static_cast<int32_t>(p);
            index[j] = i;
            fraction[j] = static_cast<float>(p - static_cast<double>(i));
        }
    }
    return kept;
}

// Frames are gathered and shaped this many at a time, on the stack.
constexpr size_t kChunk = 256;

}  // namespace

MARROWFEN_VECTORISE void resampleBlock(const InputBlock& block, double ratio, float* out,
                                       size_t count, std::vector<float>& scratch) {
    const uint32_t frames = block.frameLength;
    scratch.resize(frames);
    float* __restrict means = scratch.data();
    vector_shaping::channelMeans(block, means);

    // Frames whose two input frames both lie in the block. Indices never
    // decrease with j, so these form a prefix of the kept positions.
    size_t direct = 0;
    if (std::isfinite(ratio) && ratio > 0) {
        const Positions& kept = positionsFor(ratio, count);
        const int32_t* __restrict index = kept.index.data();
        const float* __restrict fraction = kept.fraction.data();
        const auto limit = static_cast<int32_t>(std::min<int64_t>(int64_t{frames} - 1, INT32_MAX));
        const auto known =
            kept.index.begin() + static_cast<ptrdiff_t>(std::min(count, kept.index.size()));
        direct = static_cast<size_t>(std::lower_bound(kept.index.begin(), known, limit) -
                                     kept.index.begin());
        float a[kChunk];
        float b[kChunk];
        for (size_t start = 0; start < direct; start += kChunk) {
            const size_t n = std::min(kChunk, direct - start);
            for (size_t k = 0; k < n; ++k) {
                const int32_t i = index[start + k];
                a[k] = means[i];
                b[k] = means[i + 1];
            }
            const float* __restrict f = fraction + start;
            float* __restrict to = out + start;
            for (size_t k = 0; k < n; ++k) to[k] = vector_shaping::shape(a[k], b[k], f[k]);
        }
    }

    for (size_t j = direct; j < count; ++j) {
        const double p = static_cast<double>(j) / ratio;
        const uint64_t i0 = static_cast<uint64_t>(p);
        const uint64_t i1 = i0 + 1;
        const float a = i0 < frames ? means[i0] : 0.0f;
        const float b = i1 < frames ? means[i1] : a;
        const float f = static_cast<float>(p - static_cast<double>(i0));
        out[j] = shapeSample(a, b, f);
    }
}

int64_t outputFrameCount(double ratio, uint32_t frameLength) {
    const double n = ratio * static_cast<double>(frameLength);
    if (!std::isfinite(ratio) || !(ratio > 0) || !(n < 9.0e18)) return -1;
    return static_cast<int64_t>(n);
}

}  // namespace marrowfen
