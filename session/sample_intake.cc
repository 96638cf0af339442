#include <cmath>
#include <cstring>
#include <limits>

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

    // The block's own copy, zero-filled, in its own format.
    const size_t wordsPerBuffer = (layout->bytesPerBuffer + sizeof(float) - 1) / sizeof(float);
    std::vector<float> storage(wordsPerBuffer * layout->bufferCount);
    const size_t k = std::min<size_t>(source.size(), layout->bufferCount);
    for (size_t i = 0; i < k; ++i) {
        if (source[i].data == nullptr) continue;
        const uint32_t bytes = std::min(source[i].dataByteSize, layout->bytesPerBuffer);
        if (bytes == 0) continue;
        std::memcpy(storage.data() + i * wordsPerBuffer, source[i].data, bytes);
    }
    if (!layout->isFloatChannels) return;

    std::vector<const float*> channels(layout->bufferCount);
    for (uint32_t c = 0; c < layout->bufferCount; ++c)
        channels[c] = storage.data() + c * wordsPerBuffer;
    const InputBlock block{channels.data(), description->channelsPerFrame,
                           static_cast<uint32_t>(frames), description->sampleRate};

    if (streamPCMMode_.load(std::memory_order_acquire)) {
        streamBlock(block);
    } else {
        recordBlock(block);
    }
}

}  // namespace marrowfen
