#include "dsp/source_clock.h"

#include <algorithm>
#include <cmath>

namespace marrowfen {

namespace {

// Real clocks differ by tens of ppm; a slope beyond this is the jitter of a
// few bursts, not the clock.
constexpr double kMaxDeviation = 0.01;

}  // namespace

SourceClock::SourceClock(Settings settings) : settings_(settings), rate_(settings.nominalRate) {}

void SourceClock::restart() {
    *this = SourceClock(settings_);
}

void SourceClock::observe(double seconds, double frames) {
    if (count_ == 0) firstSeconds_ = lastSeconds_ = seconds;
    // Move the origin to this arrival, fading what came before.
    const double dx = std::max(0.0, seconds - lastSeconds_);
    const double dy = frames - lastFrames_;
    const double fade = std::exp(-dx / settings_.memorySeconds);
    if (count_ == 0) {
        w_ = x_ = y_ = xx_ = xy_ = 0;
    } else {
        xx_ = xx_ - 2 * dx * x_ + dx * dx * w_;
        xy_ = xy_ - dx * y_ - dy * x_ + dx * dy * w_;
        x_ -= dx * w_;
        y_ -= dy * w_;
        w_ *= fade;
        x_ *= fade;
        y_ *= fade;
        xx_ *= fade;
        xy_ *= fade;
    }
    lastSeconds_ = std::max(lastSeconds_, seconds);
    lastFrames_ = frames;
    ++count_;
    // This arrival, at the origin.
    w_ += 1;
    fit();
    recent_.emplace_back(seconds, frames);
    while (recent_.front().first < lastSeconds_ - settings_.envelopeSeconds) recent_.pop_front();
    placeOnEarliest();
}

// Each recent arrival, carried along the fitted slope, tells when the source
// reached lastFrames_ at the latest; the earliest of them is the nearest.
void SourceClock::placeOnEarliest() {
    reachedLast_ = lastSeconds_;
    for (const auto& [seconds, frames] : recent_) {
        reachedLast_ = std::min(reachedLast_, seconds + (lastFrames_ - frames) / rate_);
    }
}

void SourceClock::fit() {
    const double meanX = x_ / w_;
    const double meanY = y_ / w_;
    const double spread = xx_ - x_ * meanX;
    const double together = xy_ - x_ * meanY;
    const double nominal = settings_.nominalRate;
    const double slope =
        (together + settings_.nominalWeight * nominal) / (spread + settings_.nominalWeight);
    rate_ = std::clamp(slope, nominal * (1 - kMaxDeviation), nominal * (1 + kMaxDeviation));
}

double SourceClock::positionAt(double seconds) const {
    return lastFrames_ + rate_ * (seconds - reachedLast_);
}

double SourceClock::timeOf(double frames) const {
    return reachedLast_ + (frames - lastFrames_) / rate_;
}

}  // namespace marrowfen
