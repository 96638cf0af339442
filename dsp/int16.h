#pragma once

#include <cstddef>
#include <cstdint>

namespace marrowfen {

// A float sample as a 16-bit one: scaled by 32767 and truncated toward zero.
// Values beyond the 16-bit range saturate and NaN becomes 0, so a stray
// sample can never wrap around.
// Written as selects, in an operand order where a NaN picks the bound as the
// vector min and max instructions do, so that loops over it vectorise.
inline int16_t floatToInt16(float sample) {
    const float scaled = sample * 32767.0f;
    const float low = scaled > -32768.0f ? scaled : -32768.0f;
    const float clamped = low < 32767.0f ? low : 32767.0f;
    const float kept = scaled == scaled ? clamped : 0.0f;  // NaN becomes 0
    return static_cast<int16_t>(static_cast<int32_t>(kept));
}

// floatToInt16 of in[0, n) as 2n bytes at out, low byte first, whatever the
// host's byte order.
void toInt16LittleEndian(const float* in, size_t n, uint8_t* out);

}  // namespace marrowfen
