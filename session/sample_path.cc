#include "session/sample_path.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "dsp/input_block.h"

namespace marrowfen {

SamplePath::SamplePath(ResamplerChoice resampling, SinkMaker makeSink)
    : resampling_(resampling), makeSink_(std::move(makeSink)) {}

void SamplePath::begin() {
    std::lock_guard lock(mutex_);
    if (!sink_) {
        sink_ = makeSink_();
        resampler_ = makeResampler(resampling_, sink_->sampleRate());
    }
    sink_->restart();
    resampler_->reset();
}

// Every failure here drops the block silently and leaves the path as it was:
// a capture hiccup must never stop or disturb a recording.
void SamplePath::write(const AudioBlock& block, const std::atomic<bool>& gate) {
    if (!gate.load(std::memory_order_acquire)) return;
    if (block.frames == 0 || block.channels.empty()) return;
    if (!std::isfinite(block.sampleRate) || !(block.sampleRate > 0)) return;

    // Whole channels are read where they lie; a short one from a copy of its
    // own that ends in zeros.
    const size_t frames = block.frames;
    const auto channelCount = static_cast<uint32_t>(block.channels.size());
    std::vector<std::vector<float>> padded;
    padded.reserve(channelCount);
    std::vector<const float*> channels(channelCount);
    for (uint32_t c = 0; c < channelCount; ++c) {
        const std::vector<float>& channel = block.channels[c];
        if (channel.size() >= frames) {
            channels[c] = channel.data();
            continue;
        }
        auto& copy = padded.emplace_back(frames, 0.0f);
        std::copy(channel.begin(), channel.end(), copy.begin());
        channels[c] = copy.data();
    }
    const InputBlock input{channels.data(), channelCount, block.frames, block.sampleRate};

    std::lock_guard lock(mutex_);
    if (!gate.load(std::memory_order_acquire) || !sink_) return;
    sink_->write(resampler_->process(input), input);
}

void SamplePath::endOfBatch() {
    std::lock_guard lock(mutex_);
    if (sink_) sink_->endOfBatch();
}

std::unique_ptr<Sink> SamplePath::take() {
    std::lock_guard lock(mutex_);
    // What the resampler still holds belongs at the recording's end.
    if (sink_ && resampler_) {
        if (const auto tail = resampler_->drain(); !tail.empty()) sink_->write(tail, {});
    }
    return std::move(sink_);
}

void SamplePath::settle(int64_t frames, bool failed) {
    std::lock_guard lock(mutex_);
    finalFrames_ = frames;
    failed_ = failed;
}

int64_t SamplePath::totalFrames() const {
    std::lock_guard lock(mutex_);
    return sink_ ? sink_->totalFrames() : finalFrames_;
}

bool SamplePath::holdsOutput() const {
    std::lock_guard lock(mutex_);
    return sink_ != nullptr && sink_->holdsOutput();
}

bool SamplePath::failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

}  // namespace marrowfen
