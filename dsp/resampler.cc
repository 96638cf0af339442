#include "dsp/resampler.h"

#include <algorithm>
#include <cmath>

#include "dsp/block_pieces.h"
#include "dsp/positions.h"
#include "dsp/vector_shaping.h"
#include "dsp/vectorise.h"

namespace marrowfen {

namespace {

// Longer blocks are taken in pieces of this many frames: it bounds the
// scratch and keeps indices within a piece in int32, which vectorises. The
// output does not depend on how the input is cut.
constexpr uint32_t kPieceFrames = uint32_t{1} << 16;

// A block that would give more frames than this is refused: only an absurd
// rate (under about 1 Hz for capture's blocks) gets there.
constexpr int64_t kMaxBlockOutput = int64_t{1} << 26;

// Frames are placed, gathered and shaped this many at a time, on the stack.
constexpr size_t kChunk = positions::kMaxRun;

bool usableRatio(double ratio) {
    return std::isfinite(ratio) && ratio > 0;
}

// Output frames [first, first + count) of a count. means[i - base] is the
// channel mean of input frame i, for every frame the outputs read; their
// positions lie at or past base, an integer.
//
// Positions now run on from block to block, so unlike the per-block form
// they cannot be kept per ratio: every block's are worked out afresh.
template <Shaping kShaping>
MARROWFEN_VECTORISE __attribute__((always_inline)) inline void shapeFramesBody(
    const float* __restrict means, double base, double ratio, double reciprocal,
    positions::Place place, int64_t first, size_t count, float gain, float* __restrict out) {
    int32_t index[kChunk];
    float fraction[kChunk];
    float a[kChunk];
    float b[kChunk];
    for (size_t start = 0; start < count; start += kChunk) {
        const auto n = static_cast<int32_t>(std::min(kChunk, count - start));
        // Exact: k stays far below 2^53.
        const auto k0 = static_cast<double>(first + static_cast<int64_t>(start));
        place(k0, n, ratio, reciprocal, base, index, fraction);
        for (int32_t j = 0; j < n; ++j) {
            a[j] = means[index[j]];
            b[j] = means[index[j] + 1];
        }
        float* __restrict to = out + start;
        if constexpr (kShaping == Shaping::applied) {
            for (int32_t j = 0; j < n; ++j)
                to[j] = vector_shaping::shape(a[j], b[j], fraction[j], gain);
        } else {
            for (int32_t j = 0; j < n; ++j)
                to[j] = vector_shaping::interpolate(a[j], b[j], fraction[j]);
        }
    }
}

using ShapeFrames = void (*)(const float*, double, double, double, positions::Place, int64_t,
                             size_t, float, float*);

template <Shaping kShaping>
MARROWFEN_VECTORISE void shapeFrames(const float* __restrict means, double base, double ratio,
                                     double reciprocal, positions::Place place, int64_t first,
                                     size_t count, float gain, float* __restrict out) {
    shapeFramesBody<kShaping>(means, base, ratio, reciprocal, place, first, count, gain, out);
}

// Where the processor has AVX2 the same code, built for it: eight lanes
// instead of four, and gather instructions. The arithmetic and so the bits
// are the same. (Chosen at run time rather than by the loader: an ifunc
// resolver runs before the thread sanitizer is ready.) Sanitizer builds take
// the plain build, so that their test runs cover it.
#if defined(__x86_64__) && defined(__GNUC__)
template <Shaping kShaping>
MARROWFEN_VECTORISE __attribute__((target("avx2"))) void shapeFramesAvx2(
    const float* __restrict means, double base, double ratio, double reciprocal,
    positions::Place place, int64_t first, size_t count, float gain, float* __restrict out) {
    shapeFramesBody<kShaping>(means, base, ratio, reciprocal, place, first, count, gain, out);
}

template <Shaping kShaping>
ShapeFrames chooseShapeFramesFor() {
    static const ShapeFrames chosen = __builtin_cpu_supports("avx2") && !positions::kSanitizerBuild
                                          ? shapeFramesAvx2<kShaping>
                                          : shapeFrames<kShaping>;
    return chosen;
}
#else
template <Shaping kShaping>
ShapeFrames chooseShapeFramesFor() {
    return shapeFrames<kShaping>;
}
#endif

ShapeFrames chooseShapeFrames(Shaping shaping) {
    return shaping == Shaping::applied ? chooseShapeFramesFor<Shaping::applied>()
                                       : chooseShapeFramesFor<Shaping::deferred>();
}

}  // namespace

Resampler::Resampler(double outputRate, float gain, Shaping shaping)
    : outputRate_(outputRate), gain_(gain), shaping_(shaping) {}

void Resampler::reset() {
    inputRate_ = 0;
    ratio_ = 0;
    reciprocal_ = 0;
    place_ = positions::byDivision;
    consumed_ = 0;
    next_ = 0;
    lastMean_ = 0;
    produced_ = 0;
}

std::span<const float> Resampler::drain() {
    reset();
    return {};
}

int64_t Resampler::completeFrames(double ratio, int64_t inputFrames) {
    if (!usableRatio(ratio) || inputFrames <= 1) return 0;
    const auto limit = static_cast<double>(inputFrames - 1);
    const double estimate = std::ceil(limit * ratio);
    // Counts this large are refused by process() in any case.
    if (!(estimate < 0x1p53)) return static_cast<int64_t>(std::min(estimate, 0x1p62));
    // The estimate is off by at most one either way; the positions decide.
    auto count = static_cast<int64_t>(estimate);
    while (count > 0 && static_cast<double>(count - 1) / ratio >= limit) --count;
    while (static_cast<double>(count) / ratio < limit) ++count;
    return count;
}

std::span<const float> Resampler::process(const InputBlock& block) {
    if (block.channelCount == 0 || block.channels == nullptr) return {};
    const double rate = block.sampleRate;
    const double ratio = outputRate_ / rate;
    if (!(std::isfinite(rate) && rate > 0) || !usableRatio(ratio)) return {};

    // A new rate starts a new count at this block.
    const bool restart = rate != inputRate_;
    const int64_t consumed = restart ? 0 : consumed_;
    const int64_t next = restart ? 0 : next_;
    if (completeFrames(ratio, consumed + block.frameLength) - next > kMaxBlockOutput) return {};
    if (restart) {
        inputRate_ = rate;
        ratio_ = ratio;
        reciprocal_ = 1.0 / ratio;
        place_ = positions::choose(ratio);
        consumed_ = 0;
        next_ = 0;
    }

    outLength_ = 0;
    forEachPiece(block, kPieceFrames, pieceChannels_,
                 [this](const InputBlock& piece) { processPiece(piece); });
    return {out_.data(), outLength_};
}

void Resampler::processPiece(const InputBlock& piece) {
    const uint32_t frames = piece.frameLength;
    if (frames == 0) return;
    const int64_t total = consumed_ + frames;
    const int64_t end = completeFrames(ratio_, total);
    const auto count = static_cast<size_t>(end - next_);

    // Scratch only grows: resizing down and up again would zero it each time.
    if (means_.size() < size_t{frames} + 1) means_.resize(size_t{frames} + 1);
    means_[0] = lastMean_;
    vector_shaping::channelMeans(piece, means_.data() + 1);
    // The first piece of a count has no frame before it; later ones may
    // reach back to the last frame of the piece before.
    const bool first = consumed_ == 0;
    const float* means = first ? means_.data() + 1 : means_.data();
    const double base = first ? 0.0 : static_cast<double>(consumed_ - 1);

    const size_t start = outLength_;
    if (out_.size() < start + count) out_.resize(start + count);
    outLength_ = start + count;
    chooseShapeFrames(shaping_)(means, base, ratio_, reciprocal_, place_, next_, count, gain_,
                                out_.data() + start);

    lastMean_ = means_[frames];
    consumed_ = total;
    next_ = end;
    produced_ += static_cast<int64_t>(count);
}

}  // namespace marrowfen
