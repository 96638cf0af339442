#include "dsp/aligned_sources.h"

#include <algorithm>
#include <cmath>

#include "dsp/vector_shaping.h"
#include "dsp/vectorise.h"

namespace marrowfen {

namespace {

// The gain, knee and clamp of each source into two interleaved channels, or
// of their sum into one: plain loops over arrays, which vectorise.
MARROWFEN_VECTORISE void shapeEach(const float* __restrict output,
                                   const float* __restrict microphone, size_t count, float gain,
                                   float* __restrict to) {
    for (size_t j = 0; j < count; ++j) {
        to[2 * j] = vector_shaping::amplify(output[j], gain);
        to[2 * j + 1] = vector_shaping::amplify(microphone[j], gain);
    }
}

MARROWFEN_VECTORISE void shapeSum(const float* __restrict output,
                                  const float* __restrict microphone, size_t count, float gain,
                                  float* __restrict to) {
    for (size_t j = 0; j < count; ++j)
        to[j] = vector_shaping::amplify(output[j] + microphone[j], gain);
}

// microphoneAt for positions that all read frames held: no edge to test.
MARROWFEN_VECTORISE void readHeld(const float* __restrict means, int64_t meansStart,
                                  double position, double step, size_t count,
                                  float* __restrict to) {
    for (size_t j = 0; j < count; ++j) {
        const double p = position + static_cast<double>(j) * step;
        const auto i = static_cast<int64_t>(p);
        const auto f = static_cast<float>(p - static_cast<double>(i));
        const int64_t local = i - meansStart;
        to[j] = vector_shaping::interpolate(means[local], means[local + 1], f);
    }
}

}  // namespace

AlignedSources::AlignedSources(const ResamplerChoice& choice, double timelineRate)
    : choice_(choice),
      timelineRate_(timelineRate),
      output_(makeResampler(choice, timelineRate, Shaping::deferred)),
      follower_(DriftFollower::Settings{.timelineRate = timelineRate}) {
    if (choice.echoCancel) canceller_ = std::make_unique<EchoCanceller>(timelineRate);
}

void AlignedSources::reset() {
    output_->reset();
    origin_ = outputSeen_;
    pendingOutput_.clear();
    positioned_ = false;
    step_ = 0;
    given_ = 0;
    if (canceller_) canceller_->reset();
}

void AlignedSources::observeOutput(const InputBlock& block, double seconds) {
    if (block.frameLength == 0 || !(block.sampleRate > 0)) return;
    outputSeen_ += static_cast<double>(block.frameLength) * timelineRate_ / block.sampleRate;
    follower_.observeOutput(seconds, outputSeen_);
}

void AlignedSources::observeMicrophone(const InputBlock& block, double seconds) {
    if (!takeMicrophone(block, seconds)) return;
    const auto keep = static_cast<int64_t>(kHoldSeconds * microphoneRate_);
    const int64_t drop = static_cast<int64_t>(means_.size()) - 2 * keep;
    // Dropped in large steps: the erase moves what is kept.
    if (drop < keep) return;
    means_.erase(means_.begin(), means_.begin() + static_cast<std::ptrdiff_t>(drop));
    meansStart_ += drop;
}

std::optional<EchoCanceller::Reduction> AlignedSources::echoReduction() const {
    if (!canceller_) return std::nullopt;
    return canceller_->reduction();
}

std::span<const float> AlignedSources::addOutput(const InputBlock& block, double seconds) {
    const std::span<const float> frames = output_->process(block);
    if (block.frameLength == 0 || !(block.sampleRate > 0)) return {};
    pendingOutput_.insert(pendingOutput_.end(), frames.begin(), frames.end());
    outputSeen_ += static_cast<double>(block.frameLength) * timelineRate_ / block.sampleRate;
    follower_.observeOutput(seconds, outputSeen_);
    return release(false);
}

std::span<const float> AlignedSources::addMicrophone(const InputBlock& block, double seconds) {
    if (!takeMicrophone(block, seconds)) return {};
    return release(false);
}

bool AlignedSources::takeMicrophone(const InputBlock& block, double seconds) {
    if (block.channelCount == 0 || block.channels == nullptr || block.frameLength == 0 ||
        !std::isfinite(block.sampleRate) || !(block.sampleRate > 0)) {
        return false;
    }
    // Another device, or the first after a loss: a count of its own.
    if (microphone_ != Microphone::live || block.sampleRate != microphoneRate_) {
        microphone_ = Microphone::live;
        microphoneRate_ = block.sampleRate;
        follower_.restartMicrophone(block.sampleRate);
        means_.clear();
        meansStart_ = 0;
        received_ = 0;
        positioned_ = false;
        step_ = 0;
    }
    scratch_.resize(block.frameLength);
    vector_shaping::channelMeans(block, scratch_.data());
    means_.insert(means_.end(), scratch_.begin(), scratch_.end());
    received_ += block.frameLength;
    follower_.observeMicrophone(seconds, static_cast<double>(received_));
    return true;
}

std::span<const float> AlignedSources::microphoneLost() {
    microphone_ = Microphone::lost;
    positioned_ = false;
    return release(false);
}

std::span<const float> AlignedSources::drain() {
    const std::span<const float> tail = output_->drain();
    pendingOutput_.insert(pendingOutput_.end(), tail.begin(), tail.end());
    release(true);
    if (canceller_) {
        const EchoCanceller::Frames held = canceller_->flush();
        shape(held.output.data(), held.microphone.data(), held.output.size());
    }
    const std::span<const float> frames = out_;
    // The next block starts a new recording, with clocks of its own.
    follower_.restart();
    outputSeen_ = 0;
    origin_ = 0;
    given_ = 0;
    positioned_ = false;
    means_.clear();
    meansStart_ = 0;
    received_ = 0;
    if (microphone_ == Microphone::live) microphone_ = Microphone::awaited;
    return frames;
}

std::span<const float> AlignedSources::release(bool everything) {
    out_.clear();
    if (microphone_ == Microphone::live && follower_.ready() && !pendingOutput_.empty()) {
        if (!positioned_) {
            position_ = follower_.target(followed());
            step_ = 0;
            positioned_ = true;
        }
        const size_t waiting = pendingOutput_.size();
        const double step = follower_.step(followed(), position_, waiting, step_);
        // Frame j reads the microphone's frames floor(p) and floor(p) + 1,
        // p = position_ + j × step: those that have arrived.
        const double last = static_cast<double>(received_ - 1);
        size_t ready = 0;
        if (last > position_) {
            ready = std::min(waiting, static_cast<size_t>((last - position_) / step) + 1);
            while (ready > 0 && position_ + static_cast<double>(ready - 1) * step >= last) {
                --ready;
            }
        }
        if (everything) ready = waiting;
        emit(ready, step, false);
    }
    // What has waited too long, or everything when the microphone is lost
    // or the recording ends, goes out with silence on its side.
    const auto hold = static_cast<size_t>(kHoldSeconds * timelineRate_);
    size_t silent = pendingOutput_.size();
    if (!everything && microphone_ != Microphone::lost) silent = silent > hold ? silent - hold : 0;
    if (silent > 0) emit(silent, step_ > 0 ? step_ : 0, true);
    // A placed microphone that fell a whole hold behind has a count that no
    // longer tells its time (its capture reopened the input and left the
    // stretch unfilled, say): left as it is, every frame it sends would lie
    // behind the frames given out, and its channel would stay silent. Its
    // next block starts a count of its own, placed by its arrival.
    if (silent > 0 && !everything && microphone_ == Microphone::live && positioned_) {
        microphone_ = Microphone::awaited;
        positioned_ = false;
    }
    return out_;
}

void AlignedSources::emit(size_t count, double step, bool silent) {
    if (count == 0) return;
    // The microphone's readings first, in a loop of their own, so that the
    // shaping below runs over plain arrays and vectorises.
    readings_.resize(count);
    if (silent || !positioned_) {
        std::fill(readings_.begin(), readings_.end(), 0.0f);
    } else {
        readMicrophone(count, step);
    }
    if (canceller_) {
        const EchoCanceller::Frames cancelled =
            canceller_->add(pendingOutput_.data(), readings_.data(), count);
        shape(cancelled.output.data(), cancelled.microphone.data(), cancelled.output.size());
    } else {
        shape(pendingOutput_.data(), readings_.data(), count);
    }
    pendingOutput_.erase(pendingOutput_.begin(),
                         pendingOutput_.begin() + static_cast<std::ptrdiff_t>(count));
    given_ += static_cast<int64_t>(count);
    if (positioned_) {
        position_ += static_cast<double>(count) * step;
        if (!silent) step_ = step;
        forgetMicrophoneBefore(position_);
    }
}

void AlignedSources::shape(const float* output, const float* microphone, size_t count) {
    if (count == 0) return;
    const float gain = choice_.gain;
    const size_t start = out_.size();
    out_.resize(start + count * channels());
    float* to = out_.data() + start;
    if (channels() == 2) {
        shapeEach(output, microphone, count, gain, to);
    } else {
        shapeSum(output, microphone, count, gain, to);
    }
}

// readings_[j] = the microphone at position_ + j × step, as microphoneAt
// gives it. The frames read lie among those held but at the edges (before
// its first frame, past its last), so the check is made for the ends.
void AlignedSources::readMicrophone(size_t count, double step) {
    const auto held = static_cast<int64_t>(means_.size());
    const auto inside = [&](double position) {
        return position >= 0 && static_cast<int64_t>(position) - meansStart_ >= 0 &&
               static_cast<int64_t>(position) - meansStart_ + 1 < held;
    };
    const double last = position_ + static_cast<double>(count - 1) * step;
    if (step > 0 && inside(position_) && inside(last)) {
        readHeld(means_.data(), meansStart_, position_, step, count, readings_.data());
        return;
    }
    for (size_t j = 0; j < count; ++j) {
        readings_[j] = microphoneAt(position_ + static_cast<double>(j) * step);
    }
}

float AlignedSources::microphoneAt(double position) const {
    if (position < 0) return 0.0f;  // before the microphone's first frame
    const auto i = static_cast<int64_t>(position);
    const auto f = static_cast<float>(position - static_cast<double>(i));
    const auto at = [this](int64_t index) {
        const int64_t local = index - meansStart_;
        if (local < 0 || local >= static_cast<int64_t>(means_.size())) return 0.0f;
        return means_[static_cast<size_t>(local)];
    };
    return vector_shaping::interpolate(at(i), at(i + 1), f);
}

void AlignedSources::forgetMicrophoneBefore(double position) {
    const auto keepFrom = static_cast<int64_t>(std::floor(position)) - 1;
    const int64_t drop =
        std::min<int64_t>(keepFrom - meansStart_, static_cast<int64_t>(means_.size()));
    // Dropped in large steps: the erase moves what is kept.
    if (drop < 4096) return;
    means_.erase(means_.begin(), means_.begin() + static_cast<std::ptrdiff_t>(drop));
    meansStart_ += drop;
}

}  // namespace marrowfen
