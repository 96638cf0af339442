#include "capture/pulse/block_assembler.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace marrowfen {

namespace {

// Copies n interleaved frames into one array per channel. Only loads, stores
// and shuffles: every sample keeps its bits, NaN payloads included.
void deinterleave(const uint8_t* in, size_t n, uint32_t channels, size_t frameBytes,
                  std::vector<std::vector<float>>& block, size_t offset) {
    if (channels == 1) {
        std::memcpy(block[0].data() + offset, in, n * sizeof(float));
        return;
    }
    // Counts frames the vector loop has finished; the plain loop below does the rest. With 10
    // stereo frames, the first takes 8 and the second 2.
    size_t done = 0;
#if defined(__SSE2__)
    // Stereo, as nearly every server sends it: four frames a step.
    if (channels == 2) {
        float* left = block[0].data() + offset;
        float* right = block[1].data() + offset;
        const auto* frames = reinterpret_cast<const float*>(in);
        for (; done + 4 <= n; done += 4) {
            const __m128 a = _mm_loadu_ps(frames + 2 * done);
            const __m128 b = _mm_loadu_ps(frames + 2 * done + 4);
            // From L0 R0 L1 R1 and L2 R2 L3 R3 this picks L0 L1 L2 L3; the next line picks the
            // right samples.
            _mm_storeu_ps(left + done, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
            _mm_storeu_ps(right + done, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
        }
    }
#endif
    for (uint32_t c = 0; c < channels; ++c) {
        auto* out = reinterpret_cast<uint8_t*>(block[c].data() + offset);
        const uint8_t* from = in + size_t{c} * sizeof(float);
        for (size_t i = done; i < n; ++i)
            std::memcpy(out + i * sizeof(float), from + i * frameBytes, sizeof(float));
    }
}

}  // namespace

BlockAssembler::BlockAssembler(uint32_t channels, uint32_t framesPerBlock)
    : channels_(channels),
      framesPerBlock_(framesPerBlock),
      frameBytes_(size_t{channels} * sizeof(float)) {
    reset();
}

// Drops an unfinished block and a split frame without emitting them.
void BlockAssembler::reset() {
    block_.clear();
    blockFrames_ = 0;
    nextBlockFrames_ = framesPerBlock_;
    filled_ = 0;
    partial_.clear();
}

// Applies to the next block opened, not one being filled, and only once. With a limit of 8192,
// 20000 becomes 8192 and 0 becomes 1.
void BlockAssembler::setNextBlockFrames(uint32_t frames) {
    nextBlockFrames_ = std::clamp<uint32_t>(frames, 1, std::max<uint32_t>(1, framesPerBlock_));
}

void BlockAssembler::append(const void* interleaved, size_t bytes, const Emit& emit) {
    feed(static_cast<const uint8_t*>(interleaved), bytes, emit);
}

// Null data stands for silence all the way down to pushFrames.
void BlockAssembler::appendSilence(size_t bytes, const Emit& emit) {
    feed(nullptr, bytes, emit);
}

// Works in three steps: complete the split frame, push whole frames, keep the rest. With 8-byte
// frames and 3 bytes held, 22 new bytes give 5 to the held frame, 16 as two whole frames and 1 to
// keep.
void BlockAssembler::feed(const uint8_t* data, size_t bytes, const Emit& emit) {
    // A zero size would divide by zero below or keep pushFrames looping without progress.
    if (frameBytes_ == 0 || framesPerBlock_ == 0) return;
    // One frame of zeros is enough, as take is asked for at most a frame at a time.
    const std::vector<uint8_t> silentFrame(data == nullptr ? frameBytes_ : 0, 0);
    auto take = [&](size_t n) {
        const uint8_t* at = data == nullptr ? silentFrame.data() : data;
        if (data != nullptr) data += n;
        bytes -= n;
        return at;
    };

    if (!partial_.empty()) {
        const size_t n = std::min(frameBytes_ - partial_.size(), bytes);
        const uint8_t* at = take(n);
        partial_.insert(partial_.end(), at, at + n);
        if (partial_.size() < frameBytes_) return;
        // Whole frames still to come in this call, so that framesAfter_ is right if the completed
        // frame fills a block.
        framesFollowing_ = bytes / frameBytes_;
        pushFrame(partial_.data(), emit);
        partial_.clear();
    }
    if (bytes >= frameBytes_) {
        const size_t whole = bytes / frameBytes_;
        framesFollowing_ = 0;
        pushFrames(data, whole, emit);
        if (data != nullptr) data += whole * frameBytes_;
        bytes -= whole * frameBytes_;
    }
    if (bytes > 0) {
        const size_t n = bytes;
        const uint8_t* at = take(n);
        partial_.assign(at, at + n);
    }
}

void BlockAssembler::pushFrame(const uint8_t* frame, const Emit& emit) {
    pushFrames(frame, 1, emit);
}

// De-interleaves count frames (silence when frames is null) a block's worth
// at a time. memcpy keeps every sample's bits, NaN payloads included.
void BlockAssembler::pushFrames(const uint8_t* frames, size_t count, const Emit& emit) {
    while (count > 0) {
        if (filled_ == 0 && blockFrames_ == 0) {
            blockFrames_ = nextBlockFrames_;
            nextBlockFrames_ = framesPerBlock_;
            startBlock();
        }
        const size_t n = std::min<size_t>(count, blockFrames_ - filled_);
        const size_t offset = filled_;
        if (frames == nullptr) {
            for (auto& channel : block_) std::fill_n(channel.data() + offset, n, 0.0f);
        } else {
            deinterleave(frames, n, channels_, frameBytes_, block_, offset);
        }
        if (frames != nullptr) frames += n * frameBytes_;
        count -= n;
        filled_ += static_cast<uint32_t>(n);
        if (filled_ < blockFrames_) continue;
        Block full = std::move(block_);
        block_.clear();
        blockFrames_ = 0;
        filled_ = 0;
        framesAfter_ = count + framesFollowing_;
        emit(std::move(full));
    }
}

// Every frame of the block is written before it goes out, so a spare's old
// samples never show. Only growing an array zeroes anything: the spare taken
// is the shortest that is long enough; while there is room for more spares
// a block none fits gets new arrays, so that reads of a few recurring
// lengths (PulseAudio splits each read in two) each find theirs.
void BlockAssembler::startBlock() {
    auto length = [](const Block& b) { return b.empty() ? size_t{0} : b.front().size(); };
    auto better = [&](const Block& a, const Block& b) {
        const bool aFits = length(a) >= blockFrames_;
        if (aFits != (length(b) >= blockFrames_)) return aFits;
        return aFits ? length(a) < length(b) : length(a) > length(b);
    };
    const auto best = std::min_element(spares_.begin(), spares_.end(), better);
    if (best != spares_.end() && (length(*best) >= blockFrames_ || spares_.size() >= kSpares)) {
        block_ = std::move(*best);
        spares_.erase(best);
    } else {
        block_.assign(channels_, {});
    }
    for (auto& channel : block_) channel.resize(blockFrames_);
}

void BlockAssembler::recycle(Block&& spent) {
    if (spent.size() != channels_ || spares_.size() >= kSpares) return;
    spares_.push_back(std::move(spent));
}

// Emits nothing when no whole frame is waiting. Bytes of a split frame stay in partial_ for the
// next append.
void BlockAssembler::flushPartial(const Emit& emit) {
    if (filled_ == 0) return;
    Block part = std::move(block_);
    // Shrinking keeps the arrays where they are: no copy.
    for (auto& channel : part) channel.resize(filled_);
    block_.clear();
    blockFrames_ = 0;
    filled_ = 0;
    framesAfter_ = 0;
    emit(std::move(part));
}

// Both lookups are checked: a channel or frame out of range throws std::out_of_range.
float BlockAssembler::sample(const Block& block, uint32_t channel, size_t frame) {
    return block.at(channel).at(frame);
}

}  // namespace marrowfen
