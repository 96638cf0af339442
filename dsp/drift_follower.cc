/*
 * Works out how far the microphone's reading position moves per timeline frame, from two clocks
 * fed with arrival times and frame counts. target() turns a timeline frame into an instant and
 * that into a microphone position; step() steers towards it gradually.
 */
#include "dsp/drift_follower.h"

#include <algorithm>

namespace marrowfen {

DriftFollower::DriftFollower(Settings settings)
    : settings_(settings),
      output_(SourceClock::Settings{.nominalRate = settings.timelineRate}),
      microphone_(SourceClock::Settings{.nominalRate = settings.microphoneRate}) {}

void DriftFollower::observeOutput(double seconds, double timelineFrames) {
    output_.observe(seconds, timelineFrames);
}

void DriftFollower::observeMicrophone(double seconds, double frames) {
    microphone_.observe(seconds, frames);
}

void DriftFollower::restartMicrophone(double microphoneRate) {
    settings_.microphoneRate = microphoneRate;
    microphone_ = SourceClock(SourceClock::Settings{.nominalRate = microphoneRate});
}

void DriftFollower::restart() {
    output_.restart();
    microphone_.restart();
}

double DriftFollower::target(double k) const {
    return microphone_.positionAt(output_.timeOf(k));
}

double DriftFollower::step(double k, double position, size_t count, double previous) const {
    // Microphone frames per timeline frame: 48000 against 44100 gives about 1.088.
    const double ratio = microphone_.rate() / output_.rate();
    const double distance = target(k) - position;
    // Spreads the distance over correctionSeconds of timeline frames, bounded to a fraction of the
    // ratio.
    const double bend =
        std::clamp(distance / (settings_.correctionSeconds * settings_.timelineRate),
                   -settings_.maxBend * ratio, settings_.maxBend * ratio);
    const double wanted = ratio + bend;
    // With no earlier step there is nothing to slew from.
    if (!(previous > 0)) return wanted;
    // The allowed change grows with the time count frames last, so block length does not set the
    // pace.
    const double slew =
        settings_.maxSlewPerSecond * ratio * static_cast<double>(count) / settings_.timelineRate;
    return std::clamp(wanted, previous - slew, previous + slew);
}

}  // namespace marrowfen
