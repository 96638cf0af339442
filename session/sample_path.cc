#include "session/sample_path.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include "dsp/input_block.h"

namespace marrowfen {

SamplePath::SamplePath(ResamplerChoice resampling, SinkMaker makeSink, EventLog* events)
    : resampling_(resampling), makeSink_(std::move(makeSink)), events_(events) {}

namespace {

// When the block's last frame reached the capture: as the backend tells it,
// else now.
double arrival(const AudioBlock& block) {
    if (block.capturedAt > 0) return block.capturedAt;
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whole channels are read where they lie; a short one from a copy of its own
// that ends in zeros. Filled in place, as it points into itself; the usual
// few channels cost no allocation.
struct CheckedBlock {
    static constexpr uint32_t kInlineChannels = 8;
    std::vector<std::vector<float>> padded;
    std::array<const float*, kInlineChannels> inlineChannels{};
    std::vector<const float*> manyChannels;
    InputBlock input;
};

// False for a block a backend got wrong.
bool check(const AudioBlock& block, CheckedBlock& checked) {
    if (block.frames == 0 || block.channels.empty()) return false;
    if (!std::isfinite(block.sampleRate) || !(block.sampleRate > 0)) return false;
    const size_t frames = block.frames;
    const auto channelCount = static_cast<uint32_t>(block.channels.size());
    const float** channels = checked.inlineChannels.data();
    if (channelCount > CheckedBlock::kInlineChannels) {
        checked.manyChannels.resize(channelCount);
        channels = checked.manyChannels.data();
    }
    for (uint32_t c = 0; c < channelCount; ++c) {
        const std::vector<float>& channel = block.channels[c];
        if (channel.size() >= frames) {
            channels[c] = channel.data();
            continue;
        }
        // Moving the outer array moves no channel's samples: the pointers stay good.
        auto& copy = checked.padded.emplace_back(frames, 0.0f);
        std::copy(channel.begin(), channel.end(), copy.begin());
        channels[c] = copy.data();
    }
    checked.input = InputBlock{channels, channelCount, block.frames, block.sampleRate};
    return true;
}

}  // namespace

void SamplePath::prepare(double timelineRate) {
    std::lock_guard lock(mutex_);
    if (resampling_.microphone == MicrophoneUse::none || aligned_) return;
    aligned_ = std::make_unique<AlignedSources>(resampling_, timelineRate);
}

void SamplePath::begin(const std::function<void()>& lines, std::optional<std::string> eventPath) {
    std::lock_guard lock(mutex_);
    if (sink_) sink_->endOfBatch();
    if (lines) lines();
    if (!sink_) {
        sink_ = makeSink_();
        ResamplerChoice choice = resampling_;
        choice.bandLimited = choice.bandLimited || sink_->wantsBandLimited();
        if (choice.microphone == MicrophoneUse::none) {
            resampler_ = makeResampler(choice, sink_->sampleRate());
        } else if (!aligned_ || aligned_->timelineRate() != sink_->sampleRate() ||
                   choice.bandLimited != resampling_.bandLimited) {
            // What a waiting recorder prepared serves only the sink it was
            // prepared for.
            aligned_ = std::make_unique<AlignedSources>(choice, sink_->sampleRate());
        }
    }
    sink_->restart();
    events_.begin(sink_->sampleRate(), sink_->channels(), std::move(eventPath));
    if (resampler_) resampler_->reset();
    if (aligned_) aligned_->reset();
}

// Every failure here drops the block silently and leaves the path as it was:
// a capture hiccup must never stop or disturb a recording.
void SamplePath::write(const AudioBlock& block, const std::atomic<bool>& gate) {
    if (!gate.load(std::memory_order_acquire)) {
        observe(block, false);
        return;
    }
    CheckedBlock checked;
    if (!check(block, checked)) return;
    const InputBlock& input = checked.input;

    std::lock_guard lock(mutex_);
    if (!gate.load(std::memory_order_acquire) || !sink_) return;
    if (events_.enabled())
        events_.outputBlock(arrival(block) - input.frameLength / input.sampleRate);
    if (aligned_) {
        lastOutput_ = BlockCounts{input.frameLength, input.sampleRate};
        writeFrames(aligned_->addOutput(input, arrival(block)), input);
        return;
    }
    hand(resampler_->process(input), input);
}

void SamplePath::writeMicrophone(const AudioBlock& block, const std::atomic<bool>& gate) {
    if (!gate.load(std::memory_order_acquire)) {
        observe(block, true);
        return;
    }
    CheckedBlock checked;
    if (!check(block, checked)) return;

    std::lock_guard lock(mutex_);
    if (!gate.load(std::memory_order_acquire) || !sink_ || !aligned_) return;
    writeFrames(aligned_->addMicrophone(checked.input, arrival(block)),
                InputBlock{nullptr, 0, lastOutput_.frames, lastOutput_.sampleRate});
}

// Only before the first recording: once a recording has been, its stop
// took the sink, and the path is not started again.
void SamplePath::observe(const AudioBlock& block, bool microphone) {
    if (resampling_.microphone == MicrophoneUse::none) return;
    CheckedBlock checked;
    if (!check(block, checked)) return;
    std::lock_guard lock(mutex_);
    if (!aligned_ || sink_ || finished_) return;
    if (microphone) {
        aligned_->observeMicrophone(checked.input, arrival(block));
    } else {
        aligned_->observeOutput(checked.input, arrival(block));
    }
}

void SamplePath::microphoneLost(const std::atomic<bool>& gate) {
    std::lock_guard lock(mutex_);
    if (!aligned_) return;
    // Even with the gate shut: a later start must not wait for the lost input.
    const std::span<const float> frames = aligned_->microphoneLost();
    if (!gate.load(std::memory_order_acquire) || !sink_) return;
    writeFrames(frames, InputBlock{nullptr, 0, lastOutput_.frames, lastOutput_.sampleRate});
}

// The aligned sources release frames when both sides have them: a call may
// release none, and the sink opens its file only for frames.
void SamplePath::writeFrames(std::span<const float> frames, const InputBlock& source) {
    if (!frames.empty()) hand(frames, source);
}

// Linear resampling makes each block's frames from that block alone. The
// band-limited resampler and the aligned sources hand over frames of several
// blocks at once: the first-block line then names the captured frames
// behind the frames written, from the two rates.
void SamplePath::hand(std::span<const float> frames, const InputBlock& source) {
    if ((aligned_ || resampling_.bandLimited) && source.sampleRate > 0) {
        const double written = static_cast<double>(frames.size() / sink_->channels());
        const double behind = std::round(written * source.sampleRate / sink_->sampleRate());
        sink_->write(frames,
                     InputBlock{nullptr, 0, static_cast<uint32_t>(behind), source.sampleRate});
    } else {
        sink_->write(frames, source);
    }
    if (events_.enabled()) events_.written(frames, !events_.path() || sink_->holdsOutput());
}

void SamplePath::endOfBatch() {
    std::lock_guard lock(mutex_);
    if (sink_) sink_->endOfBatch();
}

std::unique_ptr<Sink> SamplePath::take() {
    std::lock_guard lock(mutex_);
    // What the resampler still holds belongs at the recording's end.
    if (sink_ && resampler_) {
        if (const auto tail = resampler_->drain(); !tail.empty()) hand(tail, {});
    }
    if (sink_ && aligned_) {
        writeFrames(aligned_->drain(),
                    InputBlock{nullptr, 0, lastOutput_.frames, lastOutput_.sampleRate});
    }
    if (sink_) finished_ = true;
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

int64_t SamplePath::gapStart(double seconds, uint32_t channel) const {
    std::lock_guard lock(mutex_);
    return events_.gapStart(seconds, channel);
}

bool SamplePath::holdsOutput() const {
    std::lock_guard lock(mutex_);
    return sink_ != nullptr && sink_->holdsOutput();
}

std::optional<EchoCanceller::Reduction> SamplePath::echoReduction() const {
    std::lock_guard lock(mutex_);
    if (!aligned_) return std::nullopt;
    return aligned_->echoReduction();
}

bool SamplePath::failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

}  // namespace marrowfen
