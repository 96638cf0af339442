#include "dsp/echo_canceller.h"

#include <algorithm>
#include <cmath>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace marrowfen {

namespace {

// A 10 ms frame in which the output's level stays below this (-60 dBFS
// before the gain) is not counted as the output playing.
constexpr double kPlayingEnergy = 1e-6;

// The library leaves a residue at a fixed level of its own scale (about
// -50 dBFS), whatever the echo's level; our sources, before the gain, are
// quiet. So it takes them 24 dB louder (its floats are not clipped) and
// gives them back at their own level: the residue falls by as much.
constexpr float kLift = 16;

double energy(const float* samples, size_t count) {
    double sum = 0;
    for (size_t j = 0; j < count; ++j) sum += static_cast<double>(samples[j]) * samples[j];
    return sum;
}

}  // namespace

struct EchoCanceller::Library {
    std::unique_ptr<webrtc::AudioProcessing> processing;
    webrtc::StreamConfig stream;
    bool usable = false;

    explicit Library(int rate) : stream(rate, 1) {
        webrtc::Config config;
        config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
        config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
        processing.reset(webrtc::AudioProcessing::Create(config));
        if (!processing) return;
        setUp();
    }

    void setUp() {
        const webrtc::ProcessingConfig layout{{stream, stream, stream, stream}};
        usable = processing->Initialize(layout) == webrtc::AudioProcessing::kNoError;
        webrtc::EchoCancellation* echo = processing->echo_cancellation();
        usable = usable && echo->Enable(true) == webrtc::AudioProcessing::kNoError &&
                 echo->set_suppression_level(webrtc::EchoCancellation::kLowSuppression) ==
                     webrtc::AudioProcessing::kNoError;
        processing->high_pass_filter()->Enable(false);
        processing->noise_suppression()->Enable(false);
        processing->gain_control()->Enable(false);
    }
};

EchoCanceller::EchoCanceller(double rate)
    : frameLength_(static_cast<size_t>(std::lround(rate / 100))),
      library_(std::make_unique<Library>(static_cast<int>(std::lround(rate)))) {
    lifted_.resize(frameLength_);
    cancelled_.resize(frameLength_);
    output_.reserve(frameLength_);
    microphone_.reserve(frameLength_);
}

EchoCanceller::~EchoCanceller() = default;

bool EchoCanceller::usable() const {
    return library_->usable;
}

void EchoCanceller::reset() {
    output_.clear();
    microphone_.clear();
    library_->setUp();
    before_ = after_ = 0;
    playedFrames_ = 0;
}

EchoCanceller::Frames EchoCanceller::add(const float* output, const float* microphone,
                                         size_t count) {
    outOutput_.clear();
    outMicrophone_.clear();
    while (count > 0) {
        const size_t take = std::min(count, frameLength_ - output_.size());
        output_.insert(output_.end(), output, output + take);
        microphone_.insert(microphone_.end(), microphone, microphone + take);
        output += take;
        microphone += take;
        count -= take;
        if (output_.size() == frameLength_) processFrame();
    }
    return Frames{outOutput_, outMicrophone_};
}

EchoCanceller::Frames EchoCanceller::flush() {
    outOutput_.clear();
    outMicrophone_.clear();
    const size_t held = output_.size();
    if (held > 0) {
        output_.resize(frameLength_, 0.0f);
        microphone_.resize(frameLength_, 0.0f);
        processFrame();
        outOutput_.resize(held);
        outMicrophone_.resize(held);
    }
    return Frames{outOutput_, outMicrophone_};
}

void EchoCanceller::processFrame() {
    Library& library = *library_;
    std::copy(microphone_.begin(), microphone_.end(), cancelled_.begin());
    if (library.usable) {
        for (size_t j = 0; j < frameLength_; ++j) {
            lifted_[j] = output_[j] * kLift;
            cancelled_[j] *= kLift;
        }
        const float* reference = lifted_.data();
        float* reversed = lifted_.data();
        // Its output is the same samples: the reverse stream is only analysed.
        library.processing->ProcessReverseStream(&reference, library.stream, library.stream,
                                                 &reversed);
        // Both channels are on one timeline: the echo's lag is the room's
        // and the devices', which the delay estimate finds.
        library.processing->set_stream_delay_ms(0);
        float* cancelled = cancelled_.data();
        const bool done =
            library.processing->ProcessStream(&cancelled, library.stream, library.stream,
                                              &cancelled) == webrtc::AudioProcessing::kNoError;
        for (size_t j = 0; j < frameLength_; ++j) {
            cancelled_[j] = done ? cancelled_[j] / kLift : microphone_[j];
        }
    }
    measure(output_.data(), microphone_.data(), cancelled_.data());
    outOutput_.insert(outOutput_.end(), output_.begin(), output_.end());
    outMicrophone_.insert(outMicrophone_.end(), cancelled_.begin(), cancelled_.end());
    output_.clear();
    microphone_.clear();
}

void EchoCanceller::measure(const float* output, const float* before, const float* after) {
    if (energy(output, frameLength_) < kPlayingEnergy * static_cast<double>(frameLength_)) return;
    before_ += energy(before, frameLength_);
    after_ += energy(after, frameLength_);
    ++playedFrames_;
}

EchoCanceller::Reduction EchoCanceller::reduction() const {
    if (playedFrames_ == 0 || !(before_ > 0)) return {};
    // A result of digital silence is as quiet as 16-bit samples can tell.
    const double floor = before_ * 1e-10;
    return Reduction{true, 10 * std::log10(before_ / std::max(after_, floor))};
}

}  // namespace marrowfen
