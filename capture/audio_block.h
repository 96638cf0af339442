#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace marrowfen {

// A captured block as the capture hands it over: one float array per channel,
// each `frames` samples long, at sampleRate. The block owns its arrays; the
// receiver reads them for the length of one call. A block a backend got
// wrong (no channels, a rate that is zero or not finite, an array shorter
// than frames) is the receiver's to drop or to read as ending in zeros.
struct AudioBlock {
    double sampleRate = 0;
    uint32_t frames = 0;
    std::vector<std::vector<float>> channels;
    // When the block's last frame was captured at the latest (when it
    // reached the capture, or earlier by the server's account), in seconds
    // on the steady clock, as near as the backend can tell; 0 when it
    // cannot. Two sources recorded together are put on one timeline by it.
    double capturedAt = 0;

    // Channels of equal length.
    static AudioBlock fromChannels(double rate, std::vector<std::vector<float>> channels) {
        AudioBlock block;
        block.sampleRate = rate;
        block.frames = channels.empty() ? 0 : static_cast<uint32_t>(channels.front().size());
        block.channels = std::move(channels);
        return block;
    }
};

}  // namespace marrowfen
