#include "capture/pulse/server_position.h"

#include <algorithm>
#include <cmath>

namespace marrowfen {

void ServerPosition::report(double seconds, int64_t writeIndex, int64_t readIndex,
                            int64_t ourFrames) {
    // Only a read index ahead of ours tells of frames the server dropped.
    report_ = Report{seconds, writeIndex, std::max<int64_t>(0, readIndex - ourFrames)};
}

void ServerPosition::restart() {
    report_.reset();
    firstAsked_.reset();
}

bool ServerPosition::wantsReport(double seconds) {
    if (!firstAsked_) firstAsked_ = seconds;
    if (seconds - *firstAsked_ >= kEveryReadSeconds && seconds - lastAsked_ < kSparseSeconds) {
        return false;
    }
    lastAsked_ = seconds;
    return true;
}

double ServerPosition::readEnd(double arrivedAt, int64_t ourFrames) {
    if (!report_ || !(rate_ > 0)) return arrivedAt;
    const Report reported = *report_;
    report_.reset();
    const double age = arrivedAt - reported.seconds;
    if (age > kMaxAgeSeconds || age < -kMaxAgeSeconds) return arrivedAt;
    // Frames the server had written but we had not read when it reported;
    // negative when the read went past what the report knew of.
    const double held =
        static_cast<double>(reported.writeIndex - (ourFrames + reported.offset)) / rate_;
    if (held > kMaxHeldSeconds || -held > kMaxAheadSeconds) return arrivedAt;
    return std::min(arrivedAt, reported.seconds - held);
}

}  // namespace marrowfen
