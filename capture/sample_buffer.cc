/*
 * Describes per-channel PCM layouts and keeps a block's samples as raw bytes that it lends out as
 * views. fromChannels copies float channels into byte buffers and pairs them with a matching
 * float32 description, which audioBufferList later reads to say how many channels each view holds.
 * The views point into the buffers the object owns, so nothing is copied on reading.
 */
#include "capture/sample_buffer.h"

#include <cstring>

namespace marrowfen {

StreamBasicDescription StreamBasicDescription::float32NonInterleaved(double rate,
                                                                     uint32_t channels) {
    StreamBasicDescription d;
    d.sampleRate = rate;
    d.formatID = kAudioFormatLinearPCM;
    d.formatFlags =
        kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
    // Each channel has a buffer of its own, so sizes count one sample whatever channels is: a
    // stereo frame takes 4 bytes in each of two buffers.
    d.bytesPerPacket = 4;
    d.framesPerPacket = 1;
    d.bytesPerFrame = 4;
    d.channelsPerFrame = channels;
    d.bitsPerChannel = 32;
    return d;
}

StreamBasicDescription StreamBasicDescription::int16NonInterleaved(double rate, uint32_t channels) {
    StreamBasicDescription d;
    d.sampleRate = rate;
    d.formatID = kAudioFormatLinearPCM;
    d.formatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked |
                    kAudioFormatFlagIsNonInterleaved;
    d.bytesPerPacket = 2;
    d.framesPerPacket = 1;
    d.bytesPerFrame = 2;
    d.channelsPerFrame = channels;
    d.bitsPerChannel = 16;
    return d;
}

OwnedSampleBuffer::OwnedSampleBuffer(StreamBasicDescription desc, int64_t numSamples,
                                     std::vector<std::vector<uint8_t>> buffers)
    : desc_(desc), numSamples_(numSamples), buffers_(std::move(buffers)) {}

OwnedSampleBuffer OwnedSampleBuffer::fromChannels(double rate,
                                                  const std::vector<std::vector<float>>& channels) {
    std::vector<std::vector<uint8_t>> buffers;
    // The first channel alone sets the frame count, so callers must pass channels of equal length;
    // no channels means zero frames.
    const size_t frames = channels.empty() ? 0 : channels[0].size();
    for (const auto& ch : channels) {
        std::vector<uint8_t> bytes(ch.size() * sizeof(float));
        // data() of an empty vector may be null, which memcpy does not allow even for zero bytes.
        if (!bytes.empty()) std::memcpy(bytes.data(), ch.data(), bytes.size());
        buffers.push_back(std::move(bytes));
    }
    return OwnedSampleBuffer(
        StreamBasicDescription::float32NonInterleaved(rate, static_cast<uint32_t>(channels.size())),
        static_cast<int64_t>(frames), std::move(buffers));
}

std::optional<StreamBasicDescription> OwnedSampleBuffer::streamBasicDescription() const {
    // The flag hides the description from callers only; audioBufferList still reads desc_.
    if (!hasStreamDescription_) return std::nullopt;
    return desc_;
}

std::vector<AudioBufferView> OwnedSampleBuffer::audioBufferList() const {
    std::vector<AudioBufferView> views;
    const bool interleaved = (desc_.formatFlags & kAudioFormatFlagIsNonInterleaved) == 0;
    for (const auto& b : buffers_) {
        // Two non-interleaved channels of 480 floats give two views of one channel and 1920 bytes
        // each. An empty buffer keeps its place in the list, with null data and size 0.
        views.push_back(AudioBufferView{interleaved ? desc_.channelsPerFrame : 1u,
                                        static_cast<uint32_t>(b.size()),
                                        b.empty() ? nullptr : b.data()});
    }
    return views;
}

}  // namespace marrowfen
