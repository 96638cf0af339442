/*
 * Turns float samples into bytes chunk by chunk: floatToInt16 fills a stack array, which then goes
 * out low byte first, copied whole on a little-endian host and split byte by byte on others.
 */
#include "dsp/int16.h"

#include <bit>
#include <cstring>

#include "platform/vectorise.h"

namespace marrowfen {

namespace {

// Converted this many at a time on the stack, then copied out whole.
constexpr size_t kChunk = 512;

}  // namespace

MARROWFEN_VECTORISE void toInt16LittleEndian(const float* __restrict in, size_t n,
                                             uint8_t* __restrict out) {
    int16_t converted[kChunk];
    for (size_t start = 0; start < n; start += kChunk) {
        // The last chunk may be short: 513 samples go as 512 and then 1, so nothing past byte 2n
        // is written.
        const size_t m = n - start < kChunk ? n - start : kChunk;
        for (size_t i = 0; i < m; ++i) converted[i] = floatToInt16(in[start + i]);
        uint8_t* to = out + 2 * start;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(to, converted, 2 * m);
        } else {
            for (size_t i = 0; i < m; ++i) {
                // The bit pattern as unsigned, so the shift brings in zeros: -32767 is 0x8001 and
                // goes out as 0x01, 0x80.
                const auto u = static_cast<uint16_t>(converted[i]);
                to[2 * i] = static_cast<uint8_t>(u & 0xff);
                to[2 * i + 1] = static_cast<uint8_t>(u >> 8);
            }
        }
    }
}

}  // namespace marrowfen
