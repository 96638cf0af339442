#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace marrowfen {

// Sums the audio of several streams onto one timeline, each stream through
// a small buffer of its own. A stream's audio arrives in bursts; the mix
// takes it at the steady pace of the clock. A stream is mixed once it holds
// primeFrames, so a burst that comes a little late leaves no hole; one that
// runs dry is silent until it has that much again. A stream that ended
// plays out what it holds, then goes.
//
// Interleaved float frames of a fixed channel count. Not thread-safe: one
// owner calls everything.
class ApplicationMixer {
  public:
    ApplicationMixer(uint32_t channels, size_t primeFrames, size_t maxFrames);

    void add(uint32_t id);
    bool has(uint32_t id) const { return inputs_.count(id) != 0; }
    // frames of audio for id; data null means silence. Beyond maxFrames
    // held, the oldest frames go: a stream that runs ahead of the clock
    // must not grow without bound.
    void push(uint32_t id, const float* data, size_t frames);
    // Plays out what id holds, then forgets it.
    void end(uint32_t id);
    size_t inputCount() const { return inputs_.size(); }
    void clear() { inputs_.clear(); }

    // The next frames of the mix, into out (resized, interleaved).
    void mix(size_t frames, std::vector<float>& out);

  private:
    struct Input {
        std::vector<float> samples;  // interleaved, oldest first
        bool primed = false;
        bool ended = false;
    };

    const uint32_t channels_;
    const size_t primeFrames_;
    const size_t maxFrames_;
    std::map<uint32_t, Input> inputs_;
};

}  // namespace marrowfen
