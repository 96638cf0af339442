/*
 * Evens out bursts of audio by queueing each stream separately and summing the queues whenever mix
 * is called. A stream must be added before its pushes count, since audio for an unknown id is
 * dropped. Ending a stream that still holds audio only marks it; mix drains the queue and then
 * removes the entry.
 */
#include "capture/application_mixer.h"

#include <algorithm>

namespace marrowfen {

// The cap is raised to at least primeFrames: with a cushion of 4 and a cap of 3, push would trim
// the stream before it could ever be primed.
ApplicationMixer::ApplicationMixer(uint32_t channels, size_t primeFrames, size_t maxFrames)
    : channels_(channels),
      primeFrames_(primeFrames),
      maxFrames_(std::max(maxFrames, primeFrames)) {}

void ApplicationMixer::add(uint32_t id) {
    Input& input = inputs_[id];
    // Adding an id that is still playing out revives it with its held samples.
    input.ended = false;
}

void ApplicationMixer::push(uint32_t id, const float* data, size_t frames) {
    auto found = inputs_.find(id);
    if (found == inputs_.end()) return;
    std::vector<float>& samples = found->second.samples;
    if (data != nullptr) {
        samples.insert(samples.end(), data, data + frames * channels_);
    } else {
        samples.resize(samples.size() + frames * channels_, 0.0f);
    }
    const size_t held = samples.size() / channels_;
    if (held > maxFrames_) {
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(
                                                             (held - maxFrames_) * channels_));
    }
}

void ApplicationMixer::end(uint32_t id) {
    auto found = inputs_.find(id);
    if (found == inputs_.end()) return;
    found->second.ended = true;
    if (found->second.samples.empty()) inputs_.erase(found);
}

void ApplicationMixer::mix(size_t frames, std::vector<float>& out) {
    out.assign(frames * channels_, 0.0f);
    for (auto it = inputs_.begin(); it != inputs_.end();) {
        Input& input = it->second;
        const size_t held = input.samples.size() / channels_;
        // An ended stream gets no more audio to fill its cushion, so it plays whatever it has.
        if (!input.primed && (held >= primeFrames_ || input.ended)) input.primed = true;
        if (input.primed) {
            const size_t taken = std::min(frames, held);
            for (size_t i = 0; i < taken * channels_; ++i) out[i] += input.samples[i];
            input.samples.erase(
                input.samples.begin(),
                input.samples.begin() + static_cast<std::ptrdiff_t>(taken * channels_));
            // Ran dry: wait for a cushion again rather than stutter.
            if (input.samples.empty()) input.primed = false;
        }
        if (input.ended && input.samples.empty()) {
            it = inputs_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace marrowfen
