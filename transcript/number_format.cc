/*
 * Turns sample rates and elapsed seconds into the decimal text used in status lines.
 */
#include "transcript/number_format.h"

#include <array>
#include <charconv>
#include <cstdio>

namespace marrowfen {

std::string formatRate(double rate) {
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), rate);
    std::string text(buffer.data(), result.ptr);
    // 48000 arrives as "48000" and gains ".0"; 22050.5 and exponent forms such as 1e+20 stay as
    // they are.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";  // n: inf, nan
    return text;
}

std::string formatSeconds(double seconds) {
    std::array<char, 64> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%.3f", seconds);
    return buffer.data();
}

}  // namespace marrowfen
