#include "dsp/band_limited_resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

#include "dsp/block_pieces.h"
#include "dsp/vector_shaping.h"

namespace marrowfen {

namespace {

// Means are worked out this many frames at a time: it bounds the scratch.
constexpr uint32_t kPieceFrames = uint32_t{1} << 16;

// A block that would give more frames than this is refused, as the linear
// form does: only an absurd rate gets there.
constexpr double kMaxBlockOutput = 0x1p26;

// Room the library may use beyond the frames a piece completes: what it
// held back from earlier pieces comes out in bursts.
constexpr size_t kSlack = 4096;

}  // namespace

void BandLimitedResampler::Deleter::operator()(soxr* filter) const {
    soxr_delete(filter);
}

BandLimitedResampler::BandLimitedResampler(double outputRate, float gain, Shaping shaping)
    : outputRate_(outputRate), gain_(gain), shaping_(shaping) {}

BandLimitedResampler::~BandLimitedResampler() = default;

BandLimitedResampler::Filter BandLimitedResampler::makeFilter(double rate) const {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    // Linear phase, so that the library can take the delay out exactly.
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_LINEAR_PHASE);
    // One thread: the filter runs on the caller's.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    Filter filter(soxr_create(rate, outputRate_, 1, &error, &io, &quality, &runtime));
    if (error != nullptr) return nullptr;
    return filter;
}

void BandLimitedResampler::feed(const float* means, size_t count) {
    // A null input with no frames is the library's end of input; it gives
    // what it holds a piece at a time.
    const bool ending = means == nullptr;
    for (;;) {
        const size_t start = out_.size();
        const size_t room =
            static_cast<size_t>(std::ceil(static_cast<double>(count) * ratio_)) + kSlack;
        out_.resize(start + room);
        size_t taken = 0;
        size_t given = 0;
        soxr_process(filter_.get(), means, count, &taken, out_.data() + start, room, &given);
        out_.resize(start + given);
        float* shaped = out_.data() + start;
        if (shaping_ == Shaping::applied) {
            for (size_t j = 0; j < given; ++j)
                shaped[j] = vector_shaping::amplify(shaped[j], gain_);
        }
        if (ending) {
            if (given == 0) return;
            continue;
        }
        means += taken;
        count -= taken;
        if (count == 0 || (taken == 0 && given == 0)) return;
    }
}

void BandLimitedResampler::flush() {
    if (!filter_) return;
    if (fed_) feed(nullptr, 0);
    soxr_clear(filter_.get());
    fed_ = false;
}

void BandLimitedResampler::reset() {
    out_.clear();
    flush();
    pending_.insert(pending_.end(), out_.begin(), out_.end());
    out_.clear();
    produced_ = 0;
}

std::span<const float> BandLimitedResampler::drain() {
    out_.swap(pending_);
    pending_.clear();
    flush();
    produced_ = 0;
    return out_;
}

std::span<const float> BandLimitedResampler::process(const InputBlock& block) {
    if (block.channelCount == 0 || block.channels == nullptr) return {};
    const double rate = block.sampleRate;
    const double ratio = outputRate_ / rate;
    if (!(std::isfinite(rate) && rate > 0) || !(std::isfinite(ratio) && ratio > 0)) return {};
    if (static_cast<double>(block.frameLength) * ratio > kMaxBlockOutput) return {};

    out_.swap(pending_);
    pending_.clear();
    if (rate != inputRate_) {
        Filter next = makeFilter(rate);
        if (!next) {
            pending_.swap(out_);
            return {};
        }
        flush();
        filter_ = std::move(next);
        inputRate_ = rate;
        ratio_ = ratio;
        fed_ = false;
    }

    forEachPiece(block, kPieceFrames, pieceChannels_, [this](const InputBlock& piece) {
        means_.resize(piece.frameLength);
        vector_shaping::channelMeans(piece, means_.data());
        for (float& mean : means_) {
            if (!std::isfinite(mean)) mean = 0.0f;
        }
        feed(means_.data(), means_.size());
        fed_ = true;
    });
    produced_ += static_cast<int64_t>(out_.size());
    return out_;
}

}  // namespace marrowfen
