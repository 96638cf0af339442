#include <cmath>
#include <cstring>
#include <limits>

#include <cstdint>

#include "session/audio_recorder.h"

namespace marrowfen {

namespace {

// The layout a block of this description has, or none when no PCM buffer can
// be made for it.
struct PcmLayout {
    uint32_t bufferCount;     // one per channel, or one for interleaved data
    uint32_t bytesPerBuffer;  // for the block's frame count
    bool isFloatChannels;     // native 32-bit float, one array per channel
};

std::optional<PcmLayout> layoutFor(const StreamBasicDescription& d, int64_t frames) {
    if (d.formatID != kAudioFormatLinearPCM || d.channelsPerFrame == 0 || d.bytesPerFrame == 0 ||
        d.bitsPerChannel == 0 || !std::isfinite(d.sampleRate) || !(d.sampleRate > 0)) {
        return std::nullopt;
    }
    const bool nonInterleaved = (d.formatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
    const uint64_t bytes = static_cast<uint64_t>(frames) * d.bytesPerFrame;
    if (bytes > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    const bool isFloat = (d.formatFlags & kAudioFormatFlagIsFloat) != 0 &&
                         (d.formatFlags & kAudioFormatFlagIsBigEndian) == 0 &&
                         d.bitsPerChannel == 32 && d.bytesPerFrame == 4;
    return PcmLayout{nonInterleaved ? d.channelsPerFrame : 1u, static_cast<uint32_t>(bytes),
                     isFloat && nonInterleaved};
}

}  // namespace

// Every failure here drops the block silently and leaves the recorder as it
// was: a capture hiccup must never stop or disturb a recording.
void AudioRecorder::streamDidOutputSampleBuffer(CaptureStream&, const SampleBuffer& buffer,
                                                StreamOutputType type) {
    if (type != StreamOutputType::audio) return;
    if (!buffer.dataIsReady()) return;
    if (!isRecording_.load(std::memory_order_acquire)) return;
    if (!buffer.hasFormatDescription()) return;

    const auto description = buffer.streamBasicDescription();
    if (!description) return;
    const int64_t frames = buffer.numSamples();
    if (frames < 1 || frames > std::numeric_limits<uint32_t>::max()) return;
    const auto layout = layoutFor(*description, frames);
    if (!layout) return;

    const auto source = buffer.audioBufferList();
    if (source.empty()) return;

    if (!layout->isFloatChannels) return;

    // Complete, aligned channel buffers are read where they lie: the capture
    // backend already copied the block once, out of the server's memory. A
    // short or missing buffer is read as zeros from a copy of its own.
    const uint32_t channelCount = layout->bufferCount;
    bool inPlace = source.size() >= channelCount;
    for (uint32_t c = 0; inPlace && c < channelCount; ++c) {
        inPlace = source[c].data != nullptr && source[c].dataByteSize >= layout->bytesPerBuffer &&
                  reinterpret_cast<uintptr_t>(source[c].data) % alignof(float) == 0;
    }
    std::vector<float> storage;
    std::vector<const float*> channels(channelCount);
    if (inPlace) {
        for (uint32_t c = 0; c < channelCount; ++c)
            channels[c] = static_cast<const float*>(source[c].data);
    } else {
        const size_t words = static_cast<size_t>(frames);
        storage.assign(words * channelCount, 0.0f);
        const size_t k = std::min<size_t>(source.size(), channelCount);
        for (size_t i = 0; i < k; ++i) {
            if (source[i].data == nullptr) continue;
            const uint32_t bytes = std::min(source[i].dataByteSize, layout->bytesPerBuffer);
            if (bytes != 0) std::memcpy(storage.data() + i * words, source[i].data, bytes);
        }
        for (uint32_t c = 0; c < channelCount; ++c) channels[c] = storage.data() + c * words;
    }
    const InputBlock block{channels.data(), description->channelsPerFrame,
                           static_cast<uint32_t>(frames), description->sampleRate};

    std::lock_guard lock(sinkMutex_);
    // A block that passed the gate just before a stop must not touch, or
    // re-create, the output that the stop has taken.
    if (!isRecording_.load(std::memory_order_acquire) || !sink_) return;
    sink_->write(resampler_->process(block), block);
}

void AudioRecorder::streamDidEndBatch(CaptureStream&) {
    std::lock_guard lock(sinkMutex_);
    if (sink_) sink_->endOfBatch();
}

}  // namespace marrowfen
