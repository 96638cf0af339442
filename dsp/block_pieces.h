#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "dsp/input_block.h"

namespace marrowfen {

// Hands block to take in consecutive pieces of at most pieceFrames frames,
// which bounds the scratch a long block needs. channels is the caller's
// scratch for the pieces' channel pointers.
template <typename Take>
void forEachPiece(const InputBlock& block, uint32_t pieceFrames,
                  std::vector<const float*>& channels, Take&& take) {
    if (block.frameLength <= pieceFrames) {
        take(block);
        return;
    }
    channels.resize(block.channelCount);
    // 64 bits: the last step may pass the largest 32-bit length.
    for (uint64_t offset = 0; offset < block.frameLength; offset += pieceFrames) {
        for (uint32_t c = 0; c < block.channelCount; ++c) channels[c] = block.channels[c] + offset;
        const auto frames =
            static_cast<uint32_t>(std::min<uint64_t>(pieceFrames, block.frameLength - offset));
        take(InputBlock{channels.data(), block.channelCount, frames, block.sampleRate});
    }
}

}  // namespace marrowfen
