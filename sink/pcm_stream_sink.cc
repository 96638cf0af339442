/*
 * Turns each block of float samples into 16-bit little-endian bytes for the output, counting
 * frames as they are handed over and correcting the total at finish.
 */
#include "sink/pcm_stream_sink.h"

#include <algorithm>

#include "dsp/int16.h"

namespace marrowfen {

void PcmStreamSink::write(std::span<const float> frames, const InputBlock& source) {
    if (frames.empty()) return;
    bytes_.resize(frames.size() * 2);
    toInt16LittleEndian(frames.data(), frames.size(), bytes_.data());
    out_.writeAll(bytes_.data(), bytes_.size());
    const auto count = static_cast<int64_t>(frames.size() / channels_);
    totalFrames_ += count;
    if (!didLogFirstChunk_) {
        didLogFirstChunk_ = true;
        transcript_.firstPcmChunk(count, source.frameLength, source.sampleRate);
    }
}

void PcmStreamSink::finish() {
    // The loss is reported in bytes; with two channels a frame takes 4, so 40 lost bytes take 10
    // frames off.
    const auto dropped = static_cast<int64_t>(out_.settle(kSettleLimit) / (2 * channels_));
    totalFrames_ = std::max<int64_t>(0, totalFrames_ - dropped);
}

void PcmStreamSink::restart() {
    totalFrames_ = 0;
    didLogFirstChunk_ = false;
}

}  // namespace marrowfen
