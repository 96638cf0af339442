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

    // One 10 ms frame: the reference analysed, then the microphone's frame
    // cancelled in place. False when the library refused it.
    bool process(float* reference, float* microphone) {
        const float* source = reference;
        // Its output is the same samples: the reverse stream is only analysed.
        processing->ProcessReverseStream(&source, stream, stream, &reference);
        // Both channels are on one timeline: the echo's lag is the room's
        // and the devices', which the delay estimate finds.
        processing->set_stream_delay_ms(0);
        return processing->ProcessStream(&microphone, stream, stream, &microphone) ==
               webrtc::AudioProcessing::kNoError;
    }
};

EchoCanceller::EchoCanceller(double rate)
    : frameLength_(static_cast<size_t>(std::lround(rate / 100))),
      delay_(measureDelay(rate)),
      library_(std::make_unique<Library>(static_cast<int>(std::lround(rate)))),
      skip_(delay_) {
    lifted_.resize(frameLength_);
    cancelled_.resize(frameLength_);
    output_.reserve(frameLength_);
    microphone_.reserve(frameLength_);
}

EchoCanceller::~EchoCanceller() = default;

// A click into a library of its own with nothing played: where the loudest
// sample comes out is the delay. The library's blocks and filters fix it
// for a rate; the echo's own lag it finds on the reference's side.
size_t EchoCanceller::measureDelay(double rate) {
    Library library(static_cast<int>(std::lround(rate)));
    if (!library.usable) return 0;
    const auto length = static_cast<size_t>(std::lround(rate / 100));
    constexpr size_t kFrames = 8;   // 80 ms: longer than the delay at any rate
    constexpr size_t kClickAt = 2;  // after the library's first frames
    std::vector<float> silence(length, 0.0f), frame(length);
    size_t loudest = 0;
    float peak = 0;
    for (size_t f = 0; f < kFrames; ++f) {
        std::fill(frame.begin(), frame.end(), 0.0f);
        if (f == kClickAt) frame[0] = 0.5f;
        library.process(silence.data(), frame.data());
        for (size_t j = 0; j < length; ++j) {
            if (std::abs(frame[j]) > peak) {
                peak = std::abs(frame[j]);
                loudest = f * length + j;
            }
        }
    }
    const size_t click = kClickAt * length;
    return peak > 0 && loudest >= click ? loudest - click : 0;
}

bool EchoCanceller::usable() const {
    return library_->usable;
}

void EchoCanceller::reset() {
    output_.clear();
    microphone_.clear();
    waiting_.clear();
    ready_.clear();
    skip_ = delay_;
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
    pair();
    return Frames{outOutput_, outMicrophone_};
}

// The frames held, and the library's delay after them, pushed through with
// silence: every frame that came in goes out, beside its own.
EchoCanceller::Frames EchoCanceller::flush() {
    outOutput_.clear();
    outMicrophone_.clear();
    const size_t real = waiting_.size() + output_.size();
    while (ready_.size() < real) {
        output_.resize(frameLength_, 0.0f);
        microphone_.resize(frameLength_, 0.0f);
        processFrame();
    }
    waiting_.resize(real);
    ready_.resize(real);
    pair();
    return Frames{outOutput_, outMicrophone_};
}

void EchoCanceller::pair() {
    const size_t count = std::min(waiting_.size(), ready_.size());
    if (count == 0) return;
    outOutput_.insert(outOutput_.end(), waiting_.begin(), waiting_.begin() + count);
    outMicrophone_.insert(outMicrophone_.end(), ready_.begin(), ready_.begin() + count);
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(count));
    ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(count));
}

void EchoCanceller::processFrame() {
    Library& library = *library_;
    std::copy(microphone_.begin(), microphone_.end(), cancelled_.begin());
    if (library.usable) {
        for (size_t j = 0; j < frameLength_; ++j) {
            lifted_[j] = output_[j] * kLift;
            cancelled_[j] *= kLift;
        }
        const bool done = library.process(lifted_.data(), cancelled_.data());
        for (size_t j = 0; j < frameLength_; ++j) {
            cancelled_[j] = done ? cancelled_[j] / kLift : microphone_[j];
        }
        measure(output_.data(), microphone_.data(), cancelled_.data());
    }
    waiting_.insert(waiting_.end(), output_.begin(), output_.end());
    // Unusable, the microphone goes through as it came, with no delay.
    const size_t skipped = library.usable ? std::min(skip_, frameLength_) : 0;
    skip_ -= skipped;
    ready_.insert(ready_.end(), cancelled_.begin() + static_cast<std::ptrdiff_t>(skipped),
                  cancelled_.end());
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
