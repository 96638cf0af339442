#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace marrowfen {

// Sample formats, as a stream description names them.
inline constexpr uint32_t kAudioFormatLinearPCM = 0x6c70636d;  // 'lpcm'
inline constexpr uint32_t kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr uint32_t kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr uint32_t kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

// How a block's samples are laid out. For non-interleaved data bytesPerFrame
// counts one channel's sample; for interleaved data, all channels of a frame.
struct StreamBasicDescription {
    double sampleRate = 0;
    uint32_t formatID = 0;
    uint32_t formatFlags = 0;
    uint32_t bytesPerPacket = 0;
    uint32_t framesPerPacket = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;
    uint32_t reserved = 0;

    // 32-bit native float, one buffer per channel: the layout capture delivers.
    static StreamBasicDescription float32NonInterleaved(double rate, uint32_t channels);
    static StreamBasicDescription int16NonInterleaved(double rate, uint32_t channels);
};

// One buffer of a block's buffer list: a channel's samples for non-interleaved
// data, or all samples for interleaved data.
struct AudioBufferView {
    uint32_t numberChannels = 1;
    uint32_t dataByteSize = 0;
    const void* data = nullptr;
};

// A captured block of audio as the capture service hands it over. The views it
// returns stay valid while the sample buffer lives.
class SampleBuffer {
  public:
    virtual ~SampleBuffer() = default;

    virtual bool dataIsReady() const = 0;
    virtual bool hasFormatDescription() const = 0;
    // None when the format description carries no stream description.
    virtual std::optional<StreamBasicDescription> streamBasicDescription() const = 0;
    // Sample frames in the block; the service counts them in 64 bits.
    virtual int64_t numSamples() const = 0;
    // The block's buffer list; empty when the service cannot describe it.
    virtual std::vector<AudioBufferView> audioBufferList() const = 0;
};

// A sample buffer that owns plain channel arrays: what the capture backends
// build and what tests feed.
class OwnedSampleBuffer final : public SampleBuffer {
  public:
    // One vector of bytes per buffer, laid out as desc says.
    OwnedSampleBuffer(StreamBasicDescription desc, int64_t numSamples,
                      std::vector<std::vector<uint8_t>> buffers);
    // Non-interleaved float32 channels of equal length.
    static OwnedSampleBuffer fromChannels(double rate,
                                          const std::vector<std::vector<float>>& channels);

    bool dataIsReady() const override { return ready_; }
    bool hasFormatDescription() const override { return hasFormat_; }
    std::optional<StreamBasicDescription> streamBasicDescription() const override;
    int64_t numSamples() const override { return numSamples_; }
    std::vector<AudioBufferView> audioBufferList() const override;

    // For tests that need a buffer the service would not normally deliver.
    void setDataReady(bool ready) { ready_ = ready; }
    void setHasFormatDescription(bool has) { hasFormat_ = has; }
    void setHasStreamDescription(bool has) { hasStreamDescription_ = has; }
    void setNumSamples(int64_t n) { numSamples_ = n; }

  private:
    StreamBasicDescription desc_;
    int64_t numSamples_;
    std::vector<std::vector<uint8_t>> buffers_;
    bool ready_ = true;
    bool hasFormat_ = true;
    bool hasStreamDescription_ = true;
};

}  // namespace marrowfen
