#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace marrowfen {

// Turns interleaved native float32 audio, arriving in chunks of any size, into
// blocks of a fixed number of frames with one array per channel. The server
// hands over whatever it has; the recorder wants steady blocks.
//
// Each sample is copied once, from the chunk into the block handed over: a
// block's arrays are the ones an AudioBlock takes by move.
class BlockAssembler {
  public:
    // One array per channel.
    using Block = std::vector<std::vector<float>>;
    using Emit = std::function<void(Block&&)>;

    BlockAssembler(uint32_t channels, uint32_t framesPerBlock);

    // Emits every block completed by the chunk, in order. A frame split
    // between chunks is carried over.
    void append(const void* interleaved, size_t bytes, const Emit& emit);
    // The same for a gap in the data: bytes of silence.
    void appendSilence(size_t bytes, const Emit& emit);
    // The next block to be started holds this many frames (at most
    // framesPerBlock), for a caller that wants one block per chunk. Only the
    // next one: the blocks after it are whole again.
    void setNextBlockFrames(uint32_t frames);
    // Emits the frames of the block being filled, if any, as a shorter block.
    // A frame split between chunks stays for the next one.
    void flushPartial(const Emit& emit);
    // Drops a partial block and frame: a new run starts clean.
    void reset();
    // A block the output is done with, to be filled again: a steady stream
    // then allocates nothing, and zeroes nothing it writes over anyway. A
    // few are kept; one of another channel count is let go.
    void recycle(Block&& spent);

    uint32_t channels() const { return channels_; }
    uint32_t framesPerBlock() const { return framesPerBlock_; }
    // Whole frames waiting for their block to fill.
    uint32_t pendingFrames() const { return filled_; }
    // While a block is emitted: the whole frames of the chunk being appended
    // that come after it, so that the caller can tell when it ended.
    size_t framesAfterEmitted() const { return framesAfter_; }

  private:
    // data null means silence.
    void feed(const uint8_t* data, size_t bytes, const Emit& emit);
    void pushFrame(const uint8_t* frame, const Emit& emit);
    void pushFrames(const uint8_t* frames, size_t count, const Emit& emit);
    void startBlock();

    const uint32_t channels_;
    const uint32_t framesPerBlock_;
    const size_t frameBytes_;
    Block block_;               // allocated when its first frame comes
    uint32_t blockFrames_ = 0;  // the length of block_
    uint32_t nextBlockFrames_ = 0;
    uint32_t filled_ = 0;
    size_t framesFollowing_ = 0;    // of the chunk, after the frames being pushed
    size_t framesAfter_ = 0;        // of the chunk, after the block being emitted
    std::vector<uint8_t> partial_;  // the start of a frame split between chunks
    static constexpr size_t kSpares = 4;
    std::vector<Block> spares_;  // spent blocks, their arrays at their old length

  public:
    // A sample of a block, for reading one back.
    static float sample(const Block& block, uint32_t channel, size_t frame);
};

}  // namespace marrowfen
