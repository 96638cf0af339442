#pragma once

#include <string>

namespace marrowfen {

// A sample rate as the shortest decimal that reads back as the same double,
// always with a fractional part: 48000.0, 44100.0, 22050.5.
std::string formatRate(double rate);

// Elapsed seconds with three decimals: 0.042.
std::string formatSeconds(double seconds);

}  // namespace marrowfen
