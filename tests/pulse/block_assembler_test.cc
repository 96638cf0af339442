#include "capture/pulse/block_assembler.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

namespace marrowfen {
namespace {

constexpr uint32_t kFrames = 1024;

// A piece of input: bytes of the signal, or a hole of that many bytes.
struct Piece {
    size_t bytes;
    bool hole = false;
};

// The name becomes the end of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
struct Case {
    std::string name;
    uint32_t channels;
    std::vector<Piece> pieces;
};

// Every sample distinct, with a negative zero and a NaN payload that only a
// bit-exact copy keeps.
float sampleAt(size_t index) {
    if (index == 5) return -0.0f;
    if (index == 7) return std::bit_cast<float>(0x7fc01234u);
    // Steps of a quarter are exact in a float at these sizes, so no two samples round to the same
    // value.
    return static_cast<float>(index) * 0.25f - 1000.0f;
}

// Cycles through the sizes until the total is reached and cuts the last piece to fit. With 232,
// 8184, 4096 and 1024 and a total of 82720, six rounds cover 81216 bytes, then come 232 and a cut
// 1272. The sizes must not be empty or all zero, or the loop cannot work.
std::vector<Piece> repeat(std::vector<size_t> sizes, size_t totalBytes) {
    std::vector<Piece> pieces;
    size_t sum = 0;
    for (size_t i = 0; sum < totalBytes; ++i) {
        const size_t n = std::min(sizes[i % sizes.size()], totalBytes - sum);
        pieces.push_back({n});
        sum += n;
    }
    return pieces;
}

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class BlockAssemblerTest : public testing::TestWithParam<Case> {};

TEST_P(BlockAssemblerTest, EmitsWholeDeinterleavedBlocksInOrder) {
    const Case& c = GetParam();
    const size_t frameBytes = c.channels * sizeof(float);

    // What the server sent, holes as zeros, laid out as it arrives.
    size_t total = 0;
    for (const Piece& p : c.pieces) total += p.bytes;
    ASSERT_EQ(total % frameBytes, 0u) << "a case must end on a frame";
    std::vector<float> signal(total / sizeof(float));
    for (size_t i = 0; i < signal.size(); ++i) signal[i] = sampleAt(i);
    std::vector<float> expected = signal;
    size_t at = 0;
    for (const Piece& p : c.pieces) {
        // Zeroes by byte, not by sample, because a hole may start inside a frame: after a 4-byte
        // piece in stereo, frame 0 keeps its left sample and loses its right one.
        if (p.hole) std::memset(reinterpret_cast<uint8_t*>(expected.data()) + at, 0, p.bytes);
        at += p.bytes;
    }

    BlockAssembler assembler(c.channels, kFrames);
    std::vector<BlockAssembler::Block> blocks;
    // Where each block ends, told as the whole frames of its chunk after it:
    // the capture places a block in time by it.
    size_t chunkEnd = 0;
    std::vector<size_t> ends;
    const BlockAssembler::Emit emit = [&](BlockAssembler::Block&& b) {
        blocks.push_back(std::move(b));
        // Must be read inside the callback, while the assembler still stands at this block. In
        // HoleStartingMidFrame the hole ends at byte 8196, which is 1024 whole frames; the half
        // frame left over is not counted, so the block ends at 1024.
        ends.push_back(chunkEnd - assembler.framesAfterEmitted());
    };
    at = 0;
    for (const Piece& p : c.pieces) {
        // Set before the append, since the callback runs within it and reads this value.
        chunkEnd = (at + p.bytes) / frameBytes;
        if (p.hole) {
            assembler.appendSilence(p.bytes, emit);
        } else {
            assembler.append(reinterpret_cast<const uint8_t*>(signal.data()) + at, p.bytes, emit);
        }
        at += p.bytes;
    }

    const size_t frames = total / frameBytes;
    // Frames short of a whole block are held back, not emitted: 10340 frames give ten blocks and
    // 100 pending.
    ASSERT_EQ(blocks.size(), frames / kFrames);
    for (size_t b = 0; b < ends.size(); ++b) EXPECT_EQ(ends[b], (b + 1) * kFrames) << b;
    EXPECT_EQ(assembler.pendingFrames(), frames % kFrames);
    for (size_t b = 0; b < blocks.size(); ++b) {
        ASSERT_EQ(blocks[b].size(), c.channels);
        for (uint32_t ch = 0; ch < c.channels; ++ch) {
            ASSERT_EQ(blocks[b][ch].size(), kFrames);
            for (uint32_t f = 0; f < kFrames; ++f) {
                const float want = expected[(b * kFrames + f) * c.channels + ch];
                ASSERT_EQ(std::bit_cast<uint32_t>(BlockAssembler::sample(blocks[b], ch, f)),
                          std::bit_cast<uint32_t>(want))
                    << "block " << b << " channel " << ch << " frame " << f;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Chunkings, BlockAssemblerTest,
    testing::Values(
        Case{"ExactlyOneBlock", 2, {{kFrames * 8}}},
        // Chunk sizes the server was seen to hand over.
        Case{"ServerSizedChunks", 2, repeat({232, 8184, 4096, 1024}, 10 * kFrames * 8 + 800)},
        Case{"FramesSplitAcrossChunks", 2, repeat({3, 5, 13, 8191, 1, 7}, 4 * kFrames * 8)},
        Case{"OneFrameAtATime", 2, repeat({8}, 2 * kFrames * 8 + 16)},
        Case{"HoleBecomesSilence",
             2,
             {{1000 * 8}, {600 * 8, true}, {3 * 8}, {5, true}, {3 * 8 + 3}}},
        Case{"HoleStartingMidFrame", 2, {{4}, {8 * kFrames, true}, {4}}},
        Case{"Mono", 1, repeat({12, 4092}, 3 * kFrames * 4)},
        Case{"SixChannels", 6, repeat({24 * 7, 5}, 2 * kFrames * 24 + 24)}),
    [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

TEST(BlockAssemblerReset, DropsThePartialBlockAndFrame) {
    BlockAssembler assembler(2, kFrames);
    std::vector<BlockAssembler::Block> blocks;
    const BlockAssembler::Emit emit = [&](BlockAssembler::Block&& b) {
        blocks.push_back(std::move(b));
    };
    const std::vector<float> stale(2 * kFrames, 9.0f);
    // Leaves 1000 whole frames and 3 bytes of the next. If the frames outlived the reset, the new
    // block would start with 9.0; if the 3 bytes did, every later sample would be shifted.
    assembler.append(stale.data(), 1000 * 8 + 3, emit);
    assembler.reset();
    EXPECT_EQ(assembler.pendingFrames(), 0u);

    std::vector<float> fresh(2 * kFrames);
    for (size_t i = 0; i < fresh.size(); ++i) fresh[i] = static_cast<float>(i);
    assembler.append(fresh.data(), fresh.size() * sizeof(float), emit);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(BlockAssembler::sample(blocks[0], 0, 0), 0.0f);
    EXPECT_EQ(BlockAssembler::sample(blocks[0], 1, 0), 1.0f);
    EXPECT_EQ(BlockAssembler::sample(blocks[0], 0, kFrames - 1),
              static_cast<float>(2 * kFrames - 2));
}

// A flush hands over the frames gathered so far as a short block; a frame
// split between chunks waits for its rest, and what follows keeps its order.
TEST(BlockAssemblerFlush, EmitsThePartialBlockAndKeepsTheSplitFrame) {
    BlockAssembler assembler(2, kFrames);
    std::vector<BlockAssembler::Block> blocks;
    const BlockAssembler::Emit emit = [&](BlockAssembler::Block&& b) {
        blocks.push_back(std::move(b));
    };
    // With nothing gathered, a flush must not hand over an empty block.
    assembler.flushPartial(emit);
    EXPECT_TRUE(blocks.empty());

    std::vector<float> signal(2 * 2048);
    for (size_t i = 0; i < signal.size(); ++i) signal[i] = sampleAt(i);
    const auto* bytes = reinterpret_cast<const uint8_t*>(signal.data());
    assembler.append(bytes, 1000 * 8 + 3, emit);
    assembler.flushPartial(emit);
    ASSERT_EQ(blocks.size(), 1u);
    ASSERT_EQ(blocks[0][0].size(), 1000u);
    ASSERT_EQ(blocks[0][1].size(), 1000u);
    EXPECT_EQ(std::bit_cast<uint32_t>(BlockAssembler::sample(blocks[0], 1, 999)),
              std::bit_cast<uint32_t>(signal[1999]));
    // The 3 bytes of the split frame are still held, but pending counts whole frames only.
    EXPECT_EQ(assembler.pendingFrames(), 0u);

    // The first 5 bytes complete frame 1000, and 1023 more frames fill a block of 1024, so the
    // second block covers frames 1000 to 2023.
    assembler.append(bytes + 1000 * 8 + 3, 5 + 1023 * 8, emit);
    ASSERT_EQ(blocks.size(), 2u);
    ASSERT_EQ(blocks[1][0].size(), kFrames);
    for (uint32_t f = 0; f < kFrames; ++f) {
        for (uint32_t ch = 0; ch < 2; ++ch) {
            ASSERT_EQ(std::bit_cast<uint32_t>(BlockAssembler::sample(blocks[1], ch, f)),
                      std::bit_cast<uint32_t>(signal[(1000 + f) * 2 + ch]))
                << "frame " << f << " channel " << ch;
        }
    }
}

// One block per chunk: the next block takes the length asked for, and only
// the next; the samples run on across blocks of any length.
TEST(BlockAssemblerFlush, NextBlockTakesTheLengthAskedFor) {
    BlockAssembler assembler(2, kFrames);
    std::vector<BlockAssembler::Block> blocks;
    const BlockAssembler::Emit emit = [&](BlockAssembler::Block&& b) {
        blocks.push_back(std::move(b));
    };
    std::vector<float> signal(2 * 3000);
    for (size_t i = 0; i < signal.size(); ++i) signal[i] = sampleAt(i);
    const auto* bytes = reinterpret_cast<const uint8_t*>(signal.data());
    // Each length is set while no frames are pending, and each of the first two appends brings
    // just enough to fill its block.
    assembler.setNextBlockFrames(300);
    assembler.append(bytes, 300 * 8, emit);
    assembler.setNextBlockFrames(0);  // at least a frame
    assembler.append(bytes + 300 * 8, 8, emit);
    assembler.setNextBlockFrames(5000);  // at most a whole block
    assembler.append(bytes + 301 * 8, (3000 - 301) * 8, emit);
    ASSERT_EQ(blocks.size(), 4u);
    const std::vector<size_t> lengths{300, 1, kFrames, kFrames};
    size_t frame = 0;
    for (size_t b = 0; b < blocks.size(); ++b) {
        ASSERT_EQ(blocks[b][0].size(), lengths[b]) << "block " << b;
        for (size_t f = 0; f < lengths[b]; ++f, ++frame) {
            ASSERT_EQ(std::bit_cast<uint32_t>(BlockAssembler::sample(blocks[b], 1, f)),
                      std::bit_cast<uint32_t>(signal[frame * 2 + 1]));
        }
    }
    // The four blocks take 300 + 1 + 1024 + 1024 = 2349 frames, which leaves 651 waiting.
    EXPECT_EQ(assembler.pendingFrames(), 3000u - frame);
}

// Blocks the output is done with come back to be filled again: whatever they
// held before never shows, whether a spare is shortened, grown or passed over
// for new arrays, for silence, audio or a flushed part; one of another
// channel count is not taken.
TEST(BlockAssemblerRecycle, SparesCarryNoneOfTheirOldSamples) {
    BlockAssembler assembler(2, kFrames);
    std::vector<BlockAssembler::Block> blocks;
    const BlockAssembler::Emit emit = [&](BlockAssembler::Block&& b) {
        blocks.push_back(std::move(b));
    };
    auto spent = [](size_t channels, size_t frames) {
        return BlockAssembler::Block(channels, std::vector<float>(frames, 9.0f));
    };
    std::vector<float> signal(2 * 3000);
    for (size_t i = 0; i < signal.size(); ++i) signal[i] = sampleAt(i);
    const auto* bytes = reinterpret_cast<const uint8_t*>(signal.data());

    assembler.recycle(spent(3, kFrames));
    assembler.recycle(spent(2, 10));
    assembler.recycle(spent(2, 20));
    assembler.recycle(spent(2, 2 * kFrames));
    assembler.setNextBlockFrames(100);
    assembler.appendSilence(100 * 8, emit);  // a longer spare, shortened
    assembler.recycle(spent(2, 30));
    assembler.recycle(spent(2, 40));
    assembler.append(bytes, kFrames * 8, emit);  // none fits and no room: one grown
    assembler.append(bytes + kFrames * 8, 50 * 8, emit);
    assembler.flushPartial(emit);  // a part, in new arrays
    assembler.append(bytes + (kFrames + 50) * 8, kFrames * 8, emit);

    ASSERT_EQ(blocks.size(), 4u);
    const std::vector<size_t> lengths{100, kFrames, 50, kFrames};
    size_t frame = 0;
    for (size_t b = 0; b < blocks.size(); ++b) {
        ASSERT_EQ(blocks[b].size(), 2u) << "block " << b;
        for (uint32_t ch = 0; ch < 2; ++ch) {
            ASSERT_EQ(blocks[b][ch].size(), lengths[b]) << "block " << b;
            for (size_t f = 0; f < lengths[b]; ++f) {
                const uint32_t want =
                    b == 0 ? 0u : std::bit_cast<uint32_t>(signal[(frame + f) * 2 + ch]);
                ASSERT_EQ(std::bit_cast<uint32_t>(blocks[b][ch][f]), want)
                    << "block " << b << " frame " << f << " channel " << ch;
            }
        }
        if (b > 0) frame += lengths[b];
    }
}

}  // namespace
}  // namespace marrowfen
